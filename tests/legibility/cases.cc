/*
 * Builds a repeatable set of Office packages, each holding one picture whose display size and,
 * where it has text, true wording are known beforehand. Text blocks and two metafiles go through a
 * single RenderBlocks call, and the resulting page rasters are turned into scans, phone
 * photographs, screenshots and crops by pixel functions with fixed seeds. Drawn shapes such as the
 * seal and the signature first collect coverage in a plane of floats, which is then blended in as
 * ink. The encoded bytes are wrapped in a docx or pptx written out as XML text, and Builder ties
 * package, relationship, size and wording together as a case. Rendering has to come first, because
 * the building steps look up pages and blocks by name.
 */
#include "legibility/cases.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "legibility/metafile.h"
#include "legibility/pages.h"

namespace legibility {
namespace {

namespace fs = std::filesystem;
using testing_util::Entries;

// The quotient is a whole number, so a whole count of pixels converts to EMU exactly: 96 px × 9525
// = 914400, one inch.
constexpr double kEmuPerPx = 9525;  // 914400 EMU per inch / 96 px per inch
constexpr char kImageRel[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// ---- the text pages
// ----------------------------------------------------------

// A4 at 300 per inch is 2480 × 3508 pixels.
constexpr double kA4W = 2480.0 / 300, kA4H = 3508.0 / 300;

// Returns the text pages in a fixed list. The names are lookup keys for Find and Builder::Page, so
// renaming a block means changing its users too. The same paragraphs are both rendered and used as
// the expected text, so an edit here changes picture and truth together. Sizes are in inches, type
// sizes in points.
std::vector<Block> Blocks() {
  std::vector<Block> b;
  b.push_back({.name = "certificate",
               .width_in = 5.6,
               .height_in = 3.4,
               .margin_in = 0.3,
               .paragraphs = {
                   {"职业技能等级证书", 15, true, true, 6},
                   {"证书编号：ZJ3301202311080457", 9},
                   {"姓名：王建国　性别：男　出生日期：1986年4月23日", 9},
                   {"身份证号码：330106198604231518", 9},
                   {"职业名称：电工　技能等级：三级（高级工）", 9},
                   {"本证书表明持证人已通过评价机构依据国家职业技能标准组织的考"
                    "核，成绩合格，"
                    "准予颁发职业技能等级证书。",
                    9},
                   {"Certificate of Vocational Skill Level, Level III, valid "
                    "nationwide.",
                    9},
                   {"评价机构：杭州市职业技能鉴定指导中心", 9},
                   {"发证日期：2023年11月08日", 9},
               }});
  b.push_back(
      {.name = "contract8",
       .width_in = 5.2,
       .height_in = 3.5,
       .margin_in = 0.3,
       .paragraphs = {
           {"建设工程施工合同（节选）", 11, true, true, 4},
           {"第一条 "
            "发包人将位于本市西湖区文三路258号的办公楼外墙维修工程交由承包人施"
            "工。",
            8},
           {"第二条 "
            "合同总价为人民币三十二万五千元整（325000."
            "00元），该价格已包含全部税费。",
            8},
           {"第三条 "
            "承包人应于2024年3月15日前进场，自开工之日起60日内完成全部工程。",
            8},
           {"第四条 "
            "合同签订后7日内支付30%，竣工验收合格后支付65%，其余5%"
            "作为质量保证金，"
            "保修期满后一次付清。",
            8},
           {"Contract No. HT-2024-0317, signed in Hangzhou on 2 March 2024 by "
            "both parties.",
            8},
           {"第五条 "
            "任何一方违约给对方造成损失的，应当承担赔偿责任；争议由合同签订地人"
            "民法院"
            "管辖。",
            8},
           {"第六条 "
            "本合同经双方签字盖章后生效，合同附件与本合同具有同等法律效力。",
            8},
       }});
  b.push_back(
      {.name = "contract7",
       .width_in = 4.8,
       .height_in = 3.2,
       .margin_in = 0.25,
       .paragraphs = {
           {"房屋租赁合同", 10, true, true, 3},
           {"出租方（甲方）：张丽华　身份证号：320102197905164426", 7},
           {"承租方（乙方）：刘志强　联系电话：13905718842", 7},
           {"第一条 "
            "甲方将其所有的位于南京市鼓楼区中山北路106号3单元502室的住房出租给"
            "乙方"
            "居住使用，建筑面积86平方米。",
            7},
           {"第二条 租赁期限自2024年5月1日起至2025年4月30日止，共计十二个月。",
            7},
           {"第三条 "
            "月租金为人民币4200元，按季度支付，每季度首月5日前付清；押金为一个"
            "月租金。",
            7},
           {"第四条 "
            "租赁期间，水、电、燃气及物业管理费由乙方承担，房屋及附属设施的自然"
            "损坏"
            "由甲方负责维修。",
            7},
           {"第五条 "
            "乙方不得擅自转租或改变房屋用途，否则甲方有权解除合同并要求赔偿损失"
            "。",
            7},
           {"Lease Agreement, Nanjing, reference ZL-2024-0501.", 7},
       }});
  // SealedContract finds the signature lines by counting text lines from the end of this page. The
  // last five paragraphs must each stay on one line, in this order: first party, its signature,
  // second party, its signature, date. Adding a paragraph at the end or letting one of these wrap
  // would move the seal and the pen strokes to other lines.
  b.push_back(
      {.name = "signing",
       .width_in = 5.6,
       .height_in = 3.6,
       .margin_in = 0.3,
       .paragraphs = {
           {"第九条 "
            "本合同一式两份，甲乙双方各执一份，自双方签字盖章之日起生效。",
            8, false, false, 3},
           {"第十条 "
            "本合同未尽事宜由双方另行协商，并签订补充协议，补充协议与本合同具有"
            "同等"
            "效力。",
            8, false, false, 10},
           {"甲方（盖章）：杭州远景科技有限公司", 8, false, false, 10},
           {"法定代表人或委托代理人（签字）：", 8, false, false, 16},
           {"乙方（盖章）：浙江华安建设工程有限公司", 8, false, false, 10},
           {"法定代表人或委托代理人（签字）：", 8, false, false, 16},
           {"签订日期：2024年3月2日", 8},
       }});
  // 11-pixel interface text: 8.25 pt at 96 per inch.
  b.push_back({.name = "settings",
               .width_in = 560.0 / 96,
               .height_in = 300.0 / 96,
               .margin_in = 0.15,
               .paragraphs =
                   {
                       {"系统设置 / 账户与安全", 9, false, false, 6},
                       {"用户名：zhangwei2024 登录邮箱：zhangwei@example.com",
                        8.25, false, false, 4},
                       {"上次登录：2024-05-18 09:42 登录地点：上海市浦东新区",
                        8.25, false, false, 4},
                       {"两步验证：已开启，验证码将发送至尾号6621的手机", 8.25,
                        false, false, 4},
                       {"密码强度：中等，建议每90天更换一次密码", 8.25, false,
                        false, 4},
                       {"设备管理：当前账号已在3台设备上登录，可在此处移除不再"
                        "使用的设备。",
                        8.25, false, false, 4},
                       {"通知设置：订单状态变更、账户安全提醒、系统维护公告",
                        8.25, false, false, 4},
                   },
               .dpi = 96});
  // 560 / 96 inches rendered at 96 per inch gives a text area 560 pixels wide and 250 high.
  // Writing the sizes as pixel counts over 96 keeps the rendering at whole pixels.
  b.push_back(
      {.name = "filelist",
       .width_in = 560.0 / 96,
       .height_in = 250.0 / 96,
       .margin_in = 0.15,
       .paragraphs =
           {
               {"文件管理 > 项目资料 > 2024年度", 9, false, false, 6},
               {"季度销售报告.xlsx 2024-04-02 15:31 245 KB", 8.25, false, false,
                4},
               {"客户拜访记录.docx 2024-04-08 10:12 88 KB", 8.25, false, false,
                4},
               {"产品宣传册终稿.pdf 2024-04-11 17:46 3.2 MB", 8.25, false,
                false, 4},
               {"合同扫描件（已盖章）.jpg 2024-04-15 09:05 1.6 MB", 8.25, false,
                false, 4},
               {"已选择2项，共1.7 MB 下载 删除 共享", 8.25, false, false, 4},
           },
       .dpi = 96});
  // The margin of 1.2 inches is 360 pixels at 300 per inch. That leaves the outer band of the page
  // free for the red frame UsedTwice draws 110 and 150 pixels in from the edge.
  b.push_back({.name = "honour",
               .width_in = kA4W,
               .height_in = kA4H,
               .margin_in = 1.2,
               .paragraphs = {
                   {"荣誉证书", 30, true, true, 36},
                   {"证书编号：AQ-2024-00318", 11, false, false, 24},
                   {"李晓明 同志：", 16, false, false, 12},
                   {"在2023年度全市安全生产工作中表现突出，成绩显著，被评为安全"
                    "生产先进个人。",
                    16, false, false, 12},
                   {"特发此证，以资鼓励。", 16, false, false, 30},
                   {"This certificate is awarded for outstanding work in 2023.",
                    14, false, false, 40},
                   {"杭州市应急管理局", 16, false, true, 8},
                   {"2024年1月15日", 16, false, true, 40},
                   {"本证书可在杭州市应急管理局网站查询验证，复印无效。", 11},
               }});
  // This size is tied to the filler block: 2.4 × 2.5 = 6 inches and 1.56 × 2.5 = 3.9 inches,
  // exactly the filler's width and height. CropCanvas enlarges the block by 2.5, so one filler
  // page covers its whole canvas.
  b.push_back({.name = "equipment",
               .width_in = 2.4,
               .height_in = 1.56,
               .margin_in = 0.15,
               .paragraphs = {
                   {"附件二：设备清单", 9, true},
                   {"1. 激光打印机2台，型号LP-2200", 8},
                   {"2. 投影仪1台，含安装支架", 8},
                   {"3. 会议电话3部，配备用电池", 8},
                   {"4. 无线路由器4台，千兆端口", 8},
                   {"以上设备由乙方负责安装调试。", 8},
               }});
  b.push_back({.name = "quarter",
               .width_in = 2.4,
               .height_in = 1.56,
               .margin_in = 0.15,
               .paragraphs = {
                   {"第三季度工作要点", 9, true},
                   {"一、完成华东区域渠道整合", 8},
                   {"二、新品上市首月销量达到5万台", 8},
                   {"三、客户满意度提升至95%以上", 8},
                   {"四、研发投入同比增长18%", 8},
                   {"五、组织两次内部培训考核", 8},
               }});
  // Text that surrounds the cropped blocks. It should never appear in a crop that is applied
  // correctly, so its wording is in no case's truth.
  Block filler{
      .name = "filler", .width_in = 6, .height_in = 3.9, .margin_in = 0.1};
  // One long paragraph repeated six times fills the sheet with lines, so that text lies on the
  // sides of whatever block is pasted over the middle.
  for (int i = 0; i < 6; ++i) {
    filler.paragraphs.push_back(
        {"会议纪要：各部门负责人汇报了上半年重点项目进展，财务部通报了预算执行"
         "情况，"
         "人力资源部说明了招聘计划，信息中心介绍了系统升级安排，与会人员就存在"
         "的问题进行了讨论。",
         8});
  }
  b.push_back(filler);
  b.push_back({.name = "notice",
               .width_in = 4,
               .height_in = 2.6,
               .margin_in = 0.25,
               .paragraphs = {
                   {"关于调整办公时间的通知", 12, true, true, 4},
                   {"各部门：", 10.5},
                   {"自2024年6月1日起，公司夏季办公时间调整为上午8:30至12:"
                    "00，下午13:30至17:30。",
                    10.5},
                   {"请各部门做好工作安排，确保对外服务不受影响。", 10.5},
                   {"行政管理部 2024年5月20日", 10.5},
               }});
  return b;
}

// Linear search by name. The name must be in the list, because the iterator is dereferenced
// without comparing it with end(). The returned reference points into `blocks` and stays valid
// only while that vector is neither changed nor destroyed.
const Block& Find(const std::vector<Block>& blocks, std::string_view name) {
  return *std::find_if(blocks.begin(), blocks.end(),
                       [&](const Block& b) { return b.name == name; });
}

// ---- metafiles
// -----------------------------------------------------------------

MetaPicture AuditEmf() {
  // This picture is built afresh by both BuildSet, which has it rendered, and Builder::Metafiles,
  // which embeds it. It uses only constants, so the two calls describe the same drawing; anything
  // random added here would make the embedded file and its rendered view differ.
  MetaPicture m{
      .width = 600, .height = 260, .font = "WenQuanYi Zen Hei", .font_px = 18};
  const char* lines[] = {
      "质量管理体系审核流程说明",
      "一、审核准备：确定审核范围、准则和日程安排。",
      "二、现场审核：收集审核证据并记录不符合项。",
      "三、审核报告：汇总审核发现，提出纠正措施。",
      "Audit procedure QP-07, revision 3, approved 2024-01-10.",
  };
  // Lines start 24 pixels from the left and 44 apart, at y = 24, 68, 112, 156 and 200. The last
  // one, 18 pixels high, still ends above the picture's height of 260. The literal 5 has to follow
  // the length of the array.
  for (int i = 0; i < 5; ++i) m.lines.push_back({24, 24 + i * 44, lines[i]});
  // A small coloured mark in the top-right corner: the bitmap beside the text.
  m.bitmap = Raster::Make(64, 64, {255, 255, 255});
  // Pixels are tested against a disc of radius 28 about (31.5, 31.5), the exact centre of a
  // 64-pixel square. The rest stays white like the page. The largest channel values are 30 + 3 ×
  // 63 = 219 and 110 + 63 = 173, so the casts to a byte cannot wrap.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double d = std::hypot(x - 31.5, y - 31.5);
      if (d < 28) {
        uint8_t* p = m.bitmap.At(x, y);
        p[0] = static_cast<uint8_t>(30 + 3 * x);
        p[1] = static_cast<uint8_t>(110 + y);
        p[2] = 200;
      }
    }
  }
  // The mark spans x from 520 to 584 and y from 12 to 76, inside the 600 × 260 picture.
  m.bitmap_x = 520;
  m.bitmap_y = 12;
  return m;
}

// Counterpart of AuditEmf for the other metafile format, without a bitmap. It too is called twice,
// once for rendering and once for embedding, and must give the same result both times.
MetaPicture InspectionWmf() {
  MetaPicture m{
      .width = 600, .height = 200, .font = "WenQuanYi Zen Hei", .font_px = 18};
  const char* lines[] = {
      "设备巡检记录表（第二季度）",
      "巡检人员：陈立新　检查结果：运行正常",
      "下次检修日期：2024年7月1日",
      "Inspection log for pump station 4, Hangzhou.",
  };
  // The four lines start at y = 20, 62, 104 and 146 within a height of 200.
  for (int i = 0; i < 4; ++i) m.lines.push_back({24, 20 + i * 42, lines[i]});
  return m;
}

// Expected text of a metafile: the same strings that are drawn, in drawing order, each ended by a
// newline. Metafile cases use this instead of Builder::Truth, since their blocks carry a picture
// and no paragraphs.
std::string MetaTruth(const MetaPicture& m) {
  std::string t;
  for (const MetaText& l : m.lines) t += l.utf8 + "\n";
  return t;
}

// ---- looks
// -------------------------------------------------------------------------

// Text on paper: white of the page becomes `paper`, black becomes `ink`.
Raster Paperize(const Raster& page, Rgb paper, Rgb ink) {
  // Works on a copy, so the shared rendered page can serve several cases. The copy also carries
  // the alpha bytes over, since the loop writes only the three colour bytes of each pixel.
  Raster r = page;
  for (size_t i = 0; i < r.px.size(); i += 4) {
    // The green byte gives the share of paper, and it is read before the writes below replace it.
    // Each channel is then mixed on its own: gray 128 gives t = 0.502, so with paper 250 and ink
    // 30 the result is 125.5 + 14.9, rounded to 140. Paper and ink within 0 to 255 keep the result
    // in a byte's range.
    const double t = r.px[i + 1] / 255.0;  // gray pages: every channel equal
    r.px[i] = static_cast<uint8_t>(std::lround(paper.r * t + ink.r * (1 - t)));
    r.px[i + 1] =
        static_cast<uint8_t>(std::lround(paper.g * t + ink.g * (1 - t)));
    r.px[i + 2] =
        static_cast<uint8_t>(std::lround(paper.b * t + ink.b * (1 - t)));
  }
  return r;
}

// The page turned by `degrees` about its centre, as a sheet lying slightly
// askew on the glass; the uncovered corners show `paper`.
Raster Tilt(const Raster& page, double degrees, Rgb paper) {
  const double a = degrees * M_PI / 180, cx = page.width / 2.0,
               cy = page.height / 2.0;
  // Rotation about the centre. Image rows grow downwards, so a positive angle turns the sheet
  // clockwise on screen.
  auto turn = [&](double x, double y) {
    return Point{cx + (x - cx) * std::cos(a) - (y - cy) * std::sin(a),
                 cy + (x - cx) * std::sin(a) + (y - cy) * std::cos(a)};
  };
  // Only the four corners are turned; Warp fills in what lies between. They go in the order top
  // left, top right, bottom right, bottom left, and another order would mirror or twist the page.
  // On a page 1680 pixels wide, 0.3 degrees shifts the side edges vertically by about 840 × sin
  // 0.3° = 4.4 pixels.
  return Warp(page,
              {turn(0, 0), turn(page.width, 0), turn(page.width, page.height),
               turn(0, page.height)},
              Raster::Make(page.width, page.height, paper));
}

// Settings for one scan. Callers set just the fields they want to change with designated
// initialisers, which C++ requires in declaration order, so reordering these fields breaks the
// calls. The seed fixes the noise, which keeps a case the same from run to run.
struct ScanLook {
  Rgb paper{252, 252, 252};
  Rgb ink{30, 30, 34};
  double tilt_deg = 0.3;
  double noise = 3.5;
  double chroma = 0;
  uint32_t seed = 1;
};

// A flatbed scan at the page's own resolution: paper and ink colours, a
// slight tilt, the scanner's softness and its noise.
Raster Scan(const Raster& page, const ScanLook& look) {
  // Colouring comes before the turn, so the corners uncovered by the tilt get the same paper
  // colour as the sheet and show no edge.
  Raster r =
      Tilt(Paperize(page, look.paper, look.ink), look.tilt_deg, look.paper);
  // Blur goes before the noise. The other way round it would smooth the grain as well and leave
  // the scan cleaner than `noise` asks for.
  Blur(r);
  AddNoise(r, look.noise, look.chroma, look.seed);
  return r;
}

// A phone photograph of the page lying on a desk: the page in perspective
// filling most of a 4:3 frame, warm light falling off across the page, the
// soft shadow of the phone over one corner, lens softness, sensor noise.
Raster PhonePhoto(const Raster& page, int frame_w, uint32_t seed) {
  // Callers derive the display height as width × 3 / 4, so this ratio must stay the same in both
  // places. A width of 2016 gives a height of 1512.
  const int frame_h = frame_w * 3 / 4;
  NormalSource n(seed);
  // The desk: dark wood-brown with slow variation.
  Raster desk = Raster::Make(frame_w, frame_h, {96, 74, 58});
  Light(desk, [&](int x, int y) {
    // The factor stays between 0.8 and 1.0, because the product of the two sines lies within ±1.
    const double v =
        0.9 + 0.1 * std::sin(x * 0.004 + y * 0.011) * std::sin(y * 0.003);
    return Rgb{v, v, v};
  });
  const Raster paper = Paperize(page, {246, 244, 238}, {28, 28, 32});
  // The page spans about 86 % of the frame width, wider at the bottom (the
  // phone tilted towards the reader) and turned by a degree.
  const double pw = frame_w * 0.86;
  // The page keeps its own proportions, so it must be clearly wider than tall to fit the frame. At
  // 2016 pixels the width is 1734, and a page of 5.6 × 3.4 inches becomes 1053 high, inside the
  // 1512 rows. A page about as tall as wide would run off the frame.
  const double ph = pw * page.height / page.width;
  const double cx = frame_w / 2.0, cy = frame_h / 2.0;
  const double top = 0.955, bottom = 1.0;
  // Corners in the order Warp is given everywhere here: top left, top right, bottom right, bottom
  // left. The top edge is 95.5 % as long as the bottom one, and this difference alone makes the
  // perspective.
  std::array<Point, 4> quad = {Point{cx - pw * top / 2, cy - ph / 2},
                               Point{cx + pw * top / 2, cy - ph / 2},
                               Point{cx + pw * bottom / 2, cy + ph / 2},
                               Point{cx - pw * bottom / 2, cy + ph / 2}};
  const double a = 1.1 * M_PI / 180;
  for (Point& p : quad) {
    const double x = p.x - cx, y = p.y - cy;
    p = {cx + x * std::cos(a) - y * std::sin(a),
         cy + x * std::sin(a) + y * std::cos(a)};
  }
  // The desk serves as the background, so it shows wherever the quad does not reach. Light, blur
  // and noise follow on the combined picture and so affect page and desk alike.
  Raster r = Warp(paper, quad, desk);
  // Warm light from the upper left, falling to 80 % at the lower right, and
  // a soft shadow over the lower-right corner.
  Light(r, [&](int x, int y) {
    const double t =
        (static_cast<double>(x) / frame_w + static_cast<double>(y) / frame_h) /
        2;
    // t is 0 at the upper left and 1 at the lower right, so the factor falls from 1.04 to 0.80.
    double v = 1.04 - 0.24 * t;
    // The weights 0.8 and 0.6 form a vector of length one, which makes d a distance in pixels from
    // a slanting line. The line passes through the point 78 % across and 72 % down, and d is
    // positive on the side of the lower-right corner.
    const double d = (x - frame_w * 0.78) * 0.8 +
                     (y - frame_h * 0.72) * 0.6;  // signed distance
    // A logistic step gives the shadow its soft border. Well outside, at d = -200, the factor is
    // about 0.998; on the line it is 0.84; deep inside it approaches 0.68. Dividing by 40 sets the
    // width of the change, and a smaller number would harden the edge.
    v *= 1 - 0.32 / (1 + std::exp(-d / 40));
    // Red is kept while green and blue are reduced, which makes the light warm.
    return Rgb{v * 1.0, v * 0.95, v * 0.84};
  });
  Blur(r);
  AddNoise(r, 4, 3, seed + 1);
  return r;
}

// Coverage of a filled polygon, 4 × 4 samples per pixel.
void PolygonCoverage(std::vector<float>& cov, int w, int h,
                     const std::vector<Point>& poly) {
  // The bounding box starts inverted, so the first point sets all four sides. An empty polygon
  // leaves it inverted, the loops below do not run, and `cov` stays as it was.
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const Point& p : poly) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  // Even-odd test: a ray to the right flips the answer at every edge it crosses. The comparison of
  // the two y values is true only when the ends lie on different sides of the ray, which skips
  // horizontal edges and so avoids dividing by zero. It also counts a vertex shared by two edges
  // properly.
  auto inside = [&](double x, double y) {
    bool in = false;
    for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
      if ((poly[i].y > y) != (poly[j].y > y) &&
          x < (poly[j].x - poly[i].x) * (y - poly[i].y) /
                      (poly[j].y - poly[i].y) +
                  poly[i].x) {
        in = !in;
      }
    }
    return in;
  };
  // The box is cut to the raster, so a shape that reaches over the border is clipped instead of
  // writing outside `cov`, which must hold w × h values row by row.
  for (int y = std::max(0, static_cast<int>(y0));
       y <= std::min(h - 1, static_cast<int>(y1)); ++y) {
    for (int x = std::max(0, static_cast<int>(x0));
         x <= std::min(w - 1, static_cast<int>(x1)); ++x) {
      int hits = 0;
      // Sample k sits in column k % 4 and row k / 4, at the middle of its sixteenth of the pixel.
      // For k = 6 that is x + 0.625, y + 0.375. Coverage thus comes in steps of 1/16.
      for (int k = 0; k < 16; ++k)
        hits += inside(x + (k % 4 + 0.5) / 4, y + (k / 4 + 0.5) / 4);
      float& slot = cov[static_cast<size_t>(y) * w + x];
      // Taking the maximum instead of the sum keeps coverage at 1 or below where shapes overlap,
      // and lets several shapes share one plane.
      slot = std::max(slot, hits / 16.0f);
    }
  }
}

// Adds a circle line of the given width, centred on `radius`, to the plane. The edge comes from
// the distance to the line, not from samples, and overlaps combine by maximum as in
// PolygonCoverage.
void RingCoverage(std::vector<float>& cov, int w, int h, Point c, double radius,
                  double width) {
  for (int y = std::max(0, static_cast<int>(c.y - radius - width));
       y <= std::min(h - 1, static_cast<int>(c.y + radius + width)); ++y) {
    for (int x = std::max(0, static_cast<int>(c.x - radius - width));
         x <= std::min(w - 1, static_cast<int>(c.x + radius + width)); ++x) {
      const double d =
          std::abs(std::hypot(x + 0.5 - c.x, y + 0.5 - c.y) - radius);
      // Coverage is full up to half a pixel inside the line's edge and reaches zero half a pixel
      // outside it. For a width of 5.8 a pixel at d = 2 gets 1, at d = 3 gets 0.4, and from d =
      // 3.4 on gets 0.
      const float v =
          static_cast<float>(std::clamp(width / 2 + 0.5 - d, 0.0, 1.0));
      float& slot = cov[static_cast<size_t>(y) * w + x];
      slot = std::max(slot, v);
    }
  }
}

// A round company seal: an outer ring, a thin inner ring, a five-pointed
// star and a row of marks along the upper arc where its text would run.
std::vector<float> Seal(int w, int h, Point c, double radius) {
  // The plane holds one value per pixel from 0 for no ink to 1 for full ink. It has no colour,
  // which is chosen when ApplyInk blends it in. All measures below are fractions of `radius`, so
  // the seal scales as a whole.
  std::vector<float> cov(static_cast<size_t>(w) * h, 0.0f);
  RingCoverage(cov, w, h, c, radius, radius * 0.055);
  RingCoverage(cov, w, h, c, radius * 0.85, radius * 0.018);
  std::vector<Point> star;
  // Ten corners 36 degrees apart alternate between tip and notch, at 0.3 and 0.114 of the radius.
  // Starting at -90 degrees points the first tip up, as y grows downwards. For a radius of 105 the
  // tips are 31.5 pixels from the centre and the notches 12.
  for (int k = 0; k < 10; ++k) {
    const double r = (k % 2 ? 0.38 : 1.0) * radius * 0.3;
    const double a = -M_PI / 2 + k * M_PI / 5;
    star.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
  }
  PolygonCoverage(cov, w, h, star);
  // Eleven marks from 1.1π to 1.9π; with y downwards 1.5π is straight up, so k = 5 stands at the
  // top. They reach from 0.56 to 0.74 of the radius, between the star's tips at 0.3 and the inner
  // ring at 0.85.
  for (int k = 0; k < 11; ++k) {
    const double a = M_PI * (1.1 + 0.08 * k);  // from lower left over the top
    const Point in{c.x + radius * 0.56 * std::cos(a),
                   c.y + radius * 0.56 * std::sin(a)};
    const Point out{c.x + radius * 0.74 * std::cos(a),
                    c.y + radius * 0.74 * std::sin(a)};
    StrokeCoverage(cov, w, h, in, out, radius * 0.05);
    // A second, slightly slanted stroke crosses the first: it starts 0.03 radians to one side and
    // ends as far to the other, so each mark is more than a plain line.
    const double b = a + 0.03;
    StrokeCoverage(
        cov, w, h,
        {c.x + radius * 0.6 * std::cos(b), c.y + radius * 0.6 * std::sin(b)},
        {c.x + radius * 0.7 * std::cos(a - 0.03),
         c.y + radius * 0.7 * std::sin(a - 0.03)},
        radius * 0.04);
  }
  return cov;
}

// A handwritten name around (x, y), about w × h pixels: a tall opening
// loop, smaller running loops of varying height, and a flourish drawn back
// underneath. Seeded, smooth.
std::vector<Point> PenPath(double x, double y, double w, double h,
                           uint32_t seed) {
  // The shape depends on the arguments alone, so one seed gives the same signature every run. The
  // points form one unbroken line for DrawPath, first the loops and then the flourish.
  NormalSource n(seed);
  double p[6];
  for (double& v : p) v = n.Uniform();
  std::vector<Point> pts;
  const double loops = 3.5 + 1.5 * p[0];
  for (int i = 0; i <= 700; ++i) {
    const double t = i / 700.0;
    // The factor in t makes the phase run faster towards the end, so the loops get closer together
    // as the name goes on. In total the phase covers 1.25 × `loops` turns.
    const double phase = 2 * M_PI * loops * t * (1 + 0.25 * t);
    // The height sinks from 0.55 h to 0.25 h along the name, and the second factor varies it
    // between 60 and 100 %. For h = 150 a loop rises at most 82.5 pixels, before the slow wave of
    // 12 pixels added below.
    const double height =
        h * (0.55 - 0.3 * t) * (0.8 + 0.2 * std::sin(7 * t + 6 * p[1]));
    pts.push_back(
        {x + w * (0.85 * t + 0.05 * std::cos(phase + p[2])),
         y - height * std::sin(phase) + h * 0.08 * std::sin(3 * M_PI * t)});
  }
  // The flourish starts from the last point of the loops. Its offsets are zero at t = 0, so the
  // pen does not jump, and its loop begins at 1 because that point is already in the list.
  const Point end = pts.back();
  for (int i = 1; i <= 200; ++i) {
    const double t = i / 200.0;
    // The term in t² pulls the pen back to the left. At t = 1 it stands 0.1 w - 0.95 w = -0.85 w
    // from where the loops ended, roughly under the start of the name, and about half of h lower.
    pts.push_back(
        {end.x + w * 0.1 * std::sin(M_PI * t / 2) - w * 0.95 * t * t,
         end.y + h * (0.45 * std::sin(M_PI * t / 2) + 0.1 * t * (0.5 + p[3]))});
  }
  return pts;
}

// Joins neighbouring points with straight strokes. PenPath sets its points so densely that the
// line looks curved. Fewer than two points draw nothing.
void DrawPath(std::vector<float>& cov, int w, int h,
              const std::vector<Point>& pts, double width) {
  for (size_t i = 1; i < pts.size(); ++i)
    StrokeCoverage(cov, w, h, pts[i - 1], pts[i], width);
}

// ---- packages
// ------------------------------------------------------------------

std::string Emu(double px) {
  // The attributes take whole numbers, so fractions of an EMU are rounded away. For example 172.8
  // px becomes 1645920.
  return std::to_string(static_cast<int64_t>(std::lround(px * kEmuPerPx)));
}

// Gives the crop element that belongs between the blip and the stretch of a picture fill.
// Arguments are fractions cut from the left, top, right and bottom, written in thousandths of a
// percent: 0.3 becomes 30000. Without a crop the result is an empty string, so callers can insert
// it in any case.
std::string SrcRect(double l, double t, double r, double b) {
  if (l == 0 && t == 0 && r == 0 && b == 0) return "";
  auto v = [](double f) {
    return std::to_string(static_cast<int>(std::lround(f * 100000)));
  };
  return "<a:srcRect l=\"" + v(l) + "\" t=\"" + v(t) + "\" r=\"" + v(r) +
         "\" b=\"" + v(b) + "\"/>";
}

// Content types by file extension, shared by both kinds of package. Each picture name used below
// must end in one of these extensions, or the package would not declare the type of its media
// part.
constexpr char kDefaults[] =
    "<Default Extension=\"png\" ContentType=\"image/png\"/>"
    "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
    "<Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
    "<Default Extension=\"emf\" ContentType=\"image/x-emf\"/>"
    "<Default Extension=\"wmf\" ContentType=\"image/x-wmf\"/>";

// One appearance of the picture in a Word document. `rid` becomes a relationship id and must be
// unique within the document, also when several uses show the same media part. `src_rect` takes
// the output of SrcRect, or nothing for an uncropped picture.
struct WordUse {
  std::string rid{};
  double w = 0, h = 0;  // pixels at 96 per inch
  std::string src_rect{};
};

// A Word document showing `bytes` (stored as word/media/<name>) once per
// use, each through its own relationship, after a line of text.
Entries WordPackage(const std::string& name, const std::string& bytes,
                    const std::vector<WordUse>& uses,
                    const std::string& caption) {
  // Body and relationships grow side by side, one picture paragraph and one relationship for each
  // use. Names and captions go into the XML unescaped, so they must contain no markup characters
  // such as & or <.
  std::string body, rels;
  int id = 0;
  for (const WordUse& u : uses) {
    ++id;
    body += "<w:p><w:r><w:t>" + caption + "</w:t></w:r></w:p>";
    // The size appears twice, in the inline extent and in the picture's own transform, and the
    // numbered arguments {0} and {1} keep the two equal. {2} gives every drawing its own id,
    // counted from 1.
    body += fmt::format(
        "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" "
        "distR=\"0\">"
        "<wp:extent cx=\"{0}\" cy=\"{1}\"/><wp:docPr id=\"{2}\" name=\"图片 "
        "{2}\"/>"
        "<a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/"
        "picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"{2}\" "
        "name=\"{3}\"/><pic:cNvPicPr/>"
        "</pic:nvPicPr><pic:blipFill><a:blip "
        "r:embed=\"{4}\"/>{5}<a:stretch><a:fillRect/>"
        "</a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
        "<a:ext cx=\"{0}\" cy=\"{1}\"/></a:xfrm><a:prstGeom "
        "prst=\"rect\"><a:avLst/>"
        "</a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></"
        "wp:inline>"
        "</w:drawing></w:r></w:p>",
        Emu(u.w), Emu(u.h), id, name, u.rid, u.src_rect);
    // All uses target the one media file, so the picture is stored once however often it is shown.
    rels +=
        fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"media/{}\"/>",
                    u.rid, kImageRel, name);
  }
  // A4 with margins of 1.5 cm: 7.1 inches of text width.
  body +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"850\" "
      "w:right=\"850\" w:bottom=\"850\" w:left=\"850\" w:header=\"0\" "
      "w:footer=\"0\" "
      "w:gutter=\"0\"/></w:sectPr>";
  Entries e =
      testing_util::MinimalDocx(body, rels, {{"word/media/" + name, bytes}});
  // The content types part is expected to be the first entry that MinimalDocx returns.
  std::string& types = e.front().second;
  const std::string png =
      "<Default Extension=\"png\" ContentType=\"image/png\"/>";
  // Replaces the single png entry by the whole list instead of appending, since a package may
  // declare an extension only once. The text searched for must match what MinimalDocx writes
  // character by character: if it is not found, replace() throws std::out_of_range.
  types.replace(types.find(png), png.size(), kDefaults);
  return e;
}

// Position and look of the picture on a slide. With `background` set, SlidePackage ignores the
// position, size and crop, as the fill covers the slide. Builder::Slide still takes w and h as the
// display size, so they should then be those of the slide.
struct SlideUse {
  double x = 0, y = 0, w = 0, h = 0;  // pixels at 96 per inch
  std::string src_rect{};
  bool background = false;  // the slide's background fill instead of a picture
};

// A 16:9 slide (1280 × 720 pixels at 96 per inch).
constexpr double kSlideW = 1280, kSlideH = 720;

// Writes a whole relationships part. Each row is id, type and target. The type is only the last
// word, such as "slide", put after a fixed prefix, so types outside that namespace do not fit.
// Targets are relative to the part that owns the relationships, hence the "../" in several of
// them.
std::string RelsXml(const std::vector<std::array<std::string, 3>>& rels) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& [id, type, target] : rels) {
    x += "<Relationship Id=\"" + id +
         "\" Type=\"http://schemas.openxmlformats.org/"
         "officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\"/>";
  }
  return x + "</Relationships>";
}

constexpr char kPresentationNs[] =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// Properties that open every shape tree; master, layout and slide all include them. They take
// shape id 1, which is why the picture on the slide has id 2.
constexpr char kEmptyTree[] =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" "
    "name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
    "<p:grpSpPr/>";

// A minimal theme. The schema asks for all twelve colours in this order and for at least three
// entries in each style list, so the same fill, line and effect are repeated three times each.
std::string Theme() {
  std::string colours;
  const std::pair<const char*, const char*> scheme[] = {
      {"dk1", "000000"},     {"lt1", "FFFFFF"},     {"dk2", "44546A"},
      {"lt2", "E7E6E6"},     {"accent1", "4472C4"}, {"accent2", "ED7D31"},
      {"accent3", "A5A5A5"}, {"accent4", "FFC000"}, {"accent5", "5B9BD5"},
      {"accent6", "70AD47"}, {"hlink", "0563C1"},   {"folHlink", "954F72"}};
  for (const auto& [n, v] : scheme) {
    colours += fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", n, v);
  }
  const std::string fill =
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  const std::string line =
      "<a:ln w=\"6350\"><a:solidFill><a:schemeClr "
      "val=\"phClr\"/></a:solidFill></a:ln>";
  const std::string effect = "<a:effectStyle><a:effectLst/></a:effectStyle>";
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
             "<a:theme "
             "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/"
             "main\" "
             "name=\"Office\"><a:themeElements><a:clrScheme name=\"Office\">") +
         colours +
         "</a:clrScheme><a:fontScheme name=\"Office\"><a:majorFont><a:latin "
         "typeface=\"Arial\"/>"
         "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont><a:minorFont>"
         "<a:latin typeface=\"Arial\"/><a:ea typeface=\"\"/><a:cs "
         "typeface=\"\"/></a:minorFont>"
         "</a:fontScheme><a:fmtScheme name=\"Office\"><a:fillStyleLst>" +
         fill + fill + fill + "</a:fillStyleLst><a:lnStyleLst>" + line + line +
         line + "</a:lnStyleLst><a:effectStyleLst>" + effect + effect + effect +
         "</a:effectStyleLst><a:bgFillStyleLst>" + fill + fill + fill +
         "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
}

// A presentation of one slide showing `bytes` (ppt/media/<name>) once.
Entries SlidePackage(const std::string& name, const std::string& bytes,
                     const SlideUse& use) {
  // Just one of the two strings is filled. The other stays empty and disappears when the slide is
  // put together. Both forms refer to the picture as rId2, the id given to it in the slide's
  // relationships.
  std::string shapes, background;
  if (use.background) {
    background =
        "<p:bg><p:bgPr><a:blipFill dpi=\"0\" rotWithShape=\"1\"><a:blip "
        "r:embed=\"rId2\"/>"
        "<a:srcRect/><a:stretch><a:fillRect/></a:stretch></"
        "a:blipFill><a:effectLst/>"
        "</p:bgPr></p:bg>";
  } else {
    shapes = fmt::format(
        "<p:pic><p:nvPicPr><p:cNvPr id=\"2\" name=\"图片 1\"/><p:cNvPicPr>"
        "<a:picLocks "
        "noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill>"
        "<a:blip "
        "r:embed=\"rId2\"/>{}<a:stretch><a:fillRect/></a:stretch></"
        "p:blipFill><p:spPr>"
        "<a:xfrm><a:off x=\"{}\" y=\"{}\"/><a:ext cx=\"{}\" "
        "cy=\"{}\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>",
        use.src_rect, Emu(use.x), Emu(use.y), Emu(use.w), Emu(use.h));
  }
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // Maps the colour names used on slides to those of the theme. The master carries it, and layout
  // and slide declare that they take over the master's mapping.
  const std::string clr_map =
      "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" "
      "accent1=\"accent1\" "
      "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
      "accent5=\"accent5\" "
      "accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>";
  const std::string ct =
      "application/vnd.openxmlformats-officedocument.presentationml.";
  // The parts form a chain: the package points to the presentation, that to master and slide, the
  // slide to its layout, and the layout to its master. Each r:id in a part has to match the row
  // with that id in the relationships next to it, so renumbering one means changing both. A part
  // also needs its content type above, by extension or by name.
  return {
      {"[Content_Types].xml",
       head +
           "<Types "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/"
           "content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/"
           "vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
           kDefaults +
           "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + ct +
           "presentation.main+xml\"/><Override "
           "PartName=\"/ppt/slides/slide1.xml\" "
           "ContentType=\"" +
           ct +
           "slide+xml\"/><Override "
           "PartName=\"/ppt/slideLayouts/slideLayout1.xml\" "
           "ContentType=\"" +
           ct +
           "slideLayout+xml\"/><Override "
           "PartName=\"/ppt/slideMasters/slideMaster1.xml\" "
           "ContentType=\"" +
           ct +
           "slideMaster+xml\"/><Override PartName=\"/ppt/theme/theme1.xml\" "
           "ContentType=\"application/"
           "vnd.openxmlformats-officedocument.theme+xml\"/></Types>"},
      {"_rels/.rels",
       RelsXml({{"rId1", "officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml",
       head + "<p:presentation " + kPresentationNs +
           "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
           "</p:sldMasterIdLst><p:sldIdLst><p:sldId id=\"256\" "
           "r:id=\"rId2\"/></p:sldIdLst>"
           "<p:sldSz cx=\"" +
           Emu(kSlideW) + "\" cy=\"" + Emu(kSlideH) +
           "\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels",
       RelsXml({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"},
                {"rId2", "slide", "slides/slide1.xml"},
                {"rId3", "theme", "theme/theme1.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml",
       head + "<p:sldMaster " + kPresentationNs + "><p:cSld><p:spTree>" +
           kEmptyTree + "</p:spTree></p:cSld>" + clr_map +
           "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
           "</p:sldLayoutIdLst></p:sldMaster>"},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       RelsXml({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                {"rId2", "theme", "../theme/theme1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml",
       head + "<p:sldLayout " + kPresentationNs +
           " type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>" +
           kEmptyTree +
           "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></"
           "p:clrMapOvr>"
           "</p:sldLayout>"},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       RelsXml({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/theme/theme1.xml", Theme()},
      {"ppt/slides/slide1.xml",
       head + "<p:sld " + kPresentationNs + "><p:cSld>" + background +
           "<p:spTree>" + kEmptyTree + shapes +
           "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></"
           "p:clrMapOvr></p:sld>"},
      {"ppt/slides/_rels/slide1.xml.rels",
       RelsXml({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                {"rId2", "image", "../media/" + name}})},
      {"ppt/media/" + name, bytes},
  };
}

// ---- building the cases
// ------------------------------------------------------------

struct Builder {
  // Blocks, pages and the result set are held by reference and belong to BuildSet, so they must
  // outlive the Builder. BuildSet initialises the members by position, which makes their order
  // significant. Each step below makes its pictures and hands finished cases to Add.
  const std::vector<Block>& blocks;
  const std::map<std::string, Raster>& pages;
  std::vector<std::string> wanted;
  LabelledSet& set;

  // A filter word matches anywhere in a case name: "slide" picks scan_contract_7pt_slide as well
  // as cropped_slide. One match is enough, and without filter words every case is wanted.
  bool Wants(const std::string& name) const {
    if (wanted.empty()) return true;
    return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return name.find(w) != std::string::npos;
    });
  }

  // A case shown once in a Word document at (w, h) pixels.
  Case Word(std::string name, Kind kind, std::string about,
            const std::string& media_name, std::string bytes, double w,
            double h, std::string truth) {
    Case c{.name = std::move(name),
           .kind = kind,
           .about = std::move(about),
           .ext = "docx"};
    // The package takes its copy of the bytes before they are moved into `picture` below; swapping
    // the two would embed an empty file. The id rId101 has to be the same here and in `rel_id`.
    c.package =
        WordPackage(media_name, bytes, {{"rId101", w, h, ""}}, "附图：");
    // This path, the relationships part and the id describe where WordPackage puts the picture,
    // and so must follow any change to its layout.
    c.media = "word/media/" + media_name;
    c.rels_part = "word/_rels/document.xml.rels";
    c.rel_id = "rId101";
    c.picture = std::move(bytes);
    c.display_w = w;
    c.display_h = h;
    c.truth = std::move(truth);
    return c;
  }

  // A case shown on a slide at (w, h) pixels.
  Case Slide(std::string name, Kind kind, std::string about,
             const std::string& media_name, std::string bytes,
             const SlideUse& use, std::string truth) {
    Case c{.name = std::move(name),
           .kind = kind,
           .about = std::move(about),
           .ext = "pptx"};
    // As in Word, the package is built while `bytes` is still filled. The relationship id is fixed
    // at rId2, because SlidePackage writes that id itself.
    c.package = SlidePackage(media_name, bytes, use);
    c.media = "ppt/media/" + media_name;
    c.rels_part = "ppt/slides/_rels/slide1.xml.rels";
    c.rel_id = "rId2";
    c.picture = std::move(bytes);
    c.display_w = use.w;
    c.display_h = use.h;
    c.truth = std::move(truth);
    return c;
  }

  // The filter acts here, after a case has been built. An unwanted case thus costs its full work,
  // and notes written by a step appear even if its case is dropped. Cases are kept in the order in
  // which the steps add them.
  void Add(Case c) {
    if (Wants(c.name)) set.cases.push_back(std::move(c));
  }

  // at() throws std::out_of_range for a name that was not rendered. The map's keys are
  // std::string, so the view has to be converted for the lookup.
  const Raster& Page(std::string_view name) const {
    return pages.at(std::string(name));
  }
  std::string Truth(std::string_view name) const {
    return Find(blocks, name).Truth();
  }
  // The page's own physical size in pixels at 96 per inch.
  std::pair<double, double> Physical(std::string_view name) const {
    const Block& b = Find(blocks, name);
    return {b.width_in * 96, b.height_in * 96};
  }

  // Three scans with different paper, type size and encoding. Each has a seed of its own, so no
  // two share a noise pattern, and filtering or reordering cases does not change any picture.
  void Scans() {
    {
      const Raster scan = Scan(Page("certificate"), {.seed = 11});
      const auto [w, h] = Physical("certificate");
      Add(Word("scan_certificate_gray", Kind::kDocument,
               "证书扫描 300dpi 灰度 PNG，9pt，白纸", "image1.png",
               EncodePng(scan, PngColor::kGray), w, h, Truth("certificate")));
    }
    {
      const Raster scan = Scan(Page("contract8"), {.paper = {250, 246, 234},
                                                   .ink = {36, 34, 40},
                                                   .tilt_deg = -0.4,
                                                   .noise = 3,
                                                   .chroma = 1.5,
                                                   .seed = 12});
      const auto [w, h] = Physical("contract8");
      Add(Word("scan_contract_colour", Kind::kDocument,
               "合同扫描 300dpi 彩色 JPEG q90，8pt，微黄纸", "image1.jpeg",
               EncodeJpeg(scan, 90, false), w, h, Truth("contract8")));
    }
    {
      // Ink and chroma keep their defaults here. The `true` given to EncodeJpeg below goes with a
      // gray file, as the description says, where the colour scans pass `false`.
      const Raster scan = Scan(
          Page("contract7"),
          {.paper = {248, 248, 244}, .tilt_deg = 0.2, .noise = 3, .seed = 13});
      const auto [w, h] = Physical("contract7");
      Add(Slide("scan_contract_7pt_slide", Kind::kDocument,
                "合同扫描 300dpi 灰度 JPEG q88，7pt，放在幻灯片上",
                "image1.jpeg", EncodeJpeg(scan, 88, true),
                {.x = 100, .y = 60, .w = w, .h = h}, Truth("contract7")));
    }
  }

  void Photos() {
    {
      const Raster photo = PhonePhoto(Page("certificate"), 2016, 21);
      // The whole 4:3 frame is shown 6 inches wide, but the page fills just 86 % of it. The
      // certificate, 5.6 inches wide in reality, appears about 5.2 inches wide, so its 9 pt text
      // looks like 8.3 pt.
      const double w = 6 * 96, h = w * 3 / 4;
      Add(Word("photo_certificate", Kind::kDocument,
               "证书手机翻拍：透视、暖光渐变、阴影、噪点，JPEG q85",
               "image1.jpeg", EncodeJpeg(photo, 85, false), w, h,
               Truth("certificate")));
    }
    {
      const Raster photo = PhonePhoto(Page("contract8"), 2016, 22);
      // The frame is 624 × 468 pixels. The x position of 328 below is (1280 - 624) / 2, which
      // centres it on the slide.
      const double w = 6.5 * 96, h = w * 3 / 4;
      Add(Slide("photo_contract_slide", Kind::kDocument,
                "合同手机翻拍，JPEG q85，放在幻灯片上", "image1.jpeg",
                EncodeJpeg(photo, 85, false),
                {.x = 328, .y = 0, .w = w, .h = h}, Truth("contract8")));
    }
  }

  void SealedContract() {
    const Raster& page = Page("signing");
    // Neutral paper: apart from the seal and the ink the page is gray.
    Raster r = Tilt(Paperize(page, {250, 250, 249}, {32, 32, 34}), 0.2,
                    {250, 250, 249});
    // The text lines have to be located before the seal and signature are drawn, as those would
    // count as ink too. Each pair holds the first and last row of a line, ordered from the top.
    const std::vector<std::pair<int, int>> lines = InkBands(r);
    // The code below reaches back to line n - 6 and relies on at least one line for each of the
    // page's seven paragraphs. With fewer, the case is left out and a note says so, while the
    // other cases carry on.
    if (lines.size() < 7) {
      set.notes.push_back(
          "seal_contract: the signing page has fewer lines than expected");
      return;
    }
    const size_t n = lines.size();
    // About 0.4 % of the page's pixels, as a 4 cm seal on an A4 scan.
    const double radius = 105;
    // The seal to the right of the signature lines, clear of the clauses above.
    double cy = (lines[n - 4].first + lines[n - 4].second) / 2.0;
    // Counted from the end, n - 4 is the first signature line and n - 6 the last line of the
    // clauses. The seal is centred on the former, but moved down when its top would come closer
    // than 12 pixels to the latter.
    cy = std::max(cy, lines[n - 6].second + radius + 12);
    // 0.3 × 300 is the page margin in pixels. On the page of 1680 pixels the centre lies at 1680 -
    // 90 - 105 - 10 = 1475, and the seal ends 10 pixels inside the text area.
    const Point centre{r.width - 0.3 * 300 - radius - 10, cy};
    std::vector<float> seal = Seal(r.width, r.height, centre, radius);
    // The signature after the second "（签字）：".
    const int right = InkRight(r, lines[n - 2].first, lines[n - 2].second);
    const double sy = (lines[n - 2].first + lines[n - 2].second) / 2.0;
    std::vector<float> ink(seal.size(), 0.0f);
    // The stroke begins 40 pixels after the last ink of the second signature line, level with its
    // middle. It gets its own plane because it is applied in a different colour.
    DrawPath(ink, r.width, r.height, PenPath(right + 40, sy, 380, 150, 5), 4.5);
    // Ink goes on the flat page first, seal and then signature, so the signature lies on top where
    // they meet. Blur and noise follow and treat print, seal and pen alike.
    ApplyInk(r, seal, {214, 38, 46});
    ApplyInk(r, ink, {28, 48, 160});
    Blur(r);
    AddNoise(r, 3, 0.8, 31);
    size_t seal_px = 0;
    // Counts pixels more than half covered; the comparison adds 0 or 1. The share goes into the
    // notes, where it can be checked after a change of the radius.
    for (float v : seal) seal_px += v > 0.5f;
    set.notes.push_back(
        fmt::format("seal_contract: the seal covers {:.2f} % of the pixels",
                    100.0 * seal_px / seal.size()));
    const auto [w, h] = Physical("signing");
    Case c =
        Word("seal_contract", Kind::kDocument,
             "合同签署页扫描：红色公章（环、星、字）+ 蓝色签名，JPEG q92",
             "image1.jpeg", EncodeJpeg(r, 92, false), w, h, Truth("signing"));
    // Marks the areas that hold colour. The first is the seal's square with 6 pixels to spare on
    // each side, 222 pixels wide for a radius of 105.
    c.colour.push_back({static_cast<int>(centre.x - radius - 6),
                        static_cast<int>(cy - radius - 6),
                        static_cast<int>(2 * radius + 12),
                        static_cast<int>(2 * radius + 12)});
    // Area of the signature. Its loops stay within about 95 pixels of the middle line, 82.5 for
    // the loop and 12 for the wave, so 110 above and below contains them.
    c.colour.push_back({right - 20, static_cast<int>(sy - 110), 480, 220});
    Add(std::move(c));
  }

  // An application window around 11-pixel text rendered at 96 per inch: a
  // light title bar and a coloured navigation bar. No icons: the reader
  // takes small solid shapes for characters, which would blur what it says
  // about the text.
  Raster Window(const Raster& text, Rgb accent) {
    // The extra 80 columns are the bar of 64 plus 8 on either side of the text; the extra 44 rows
    // are 36 above and 8 below. Text of 560 × 300 gives a window of 640 × 344.
    const int w = text.width + 80, h = text.height + 44;
    Raster r = Raster::Make(w, h, {255, 255, 255});
    // Fills a rectangle whose right and bottom limits are not included, cut to the window.
    // Neighbouring bars can therefore share a limit, such as 28 and 29, without overlapping.
    auto fill = [&](int x0, int y0, int x1, int y1, Rgb c) {
      for (int y = std::max(0, y0); y < std::min(h, y1); ++y) {
        for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
          uint8_t* p = r.At(x, y);
          p[0] = static_cast<uint8_t>(c.r);
          p[1] = static_cast<uint8_t>(c.g);
          p[2] = static_cast<uint8_t>(c.b);
        }
      }
    };
    fill(0, 0, w, 28, {236, 239, 244});  // title bar
    fill(0, 28, w, 29, {214, 218, 224});
    fill(0, 29, 64, h, accent);  // navigation bar
    // White paper matches the window, so the pasted text area has no visible border. The text is
    // pasted pixel for pixel, since scaling would spoil the 11-pixel letters this case is about.
    const Raster inked = Paperize(text, {255, 255, 255}, {40, 42, 48});
    Paste(r, inked, 72, 36);
    return r;
  }

  void Screenshots() {
    {
      // Shown at its own pixel size, one picture pixel for each display pixel. The width of 640 is
      // 6.7 inches and fits the 7.1 inches of text width in WordPackage.
      const Raster shot = Window(Page("settings"), {46, 92, 168});
      Add(Word("screenshot_settings", Kind::kScreenshot,
               "设置页截图 PNG，11px 界面文字（96dpi 抗锯齿），原尺寸显示",
               "image1.png", EncodePng(shot, PngColor::kRgb), shot.width,
               shot.height, Truth("settings")));
    }
    {
      const Raster shot = Window(Page("filelist"), {40, 132, 110});
      Add(Slide("screenshot_filelist_slide", Kind::kScreenshot,
                "文件列表截图 PNG，11px 文字，放在幻灯片上原尺寸显示",
                "image1.png", EncodePng(shot, PngColor::kRgb),
                {.x = 300,
                 .y = 120,
                 .w = static_cast<double>(shot.width),
                 .h = static_cast<double>(shot.height)},
                Truth("filelist")));
    }
  }

  void Transparent() {
    {
      const int w = 900, h = 300;
      std::vector<float> cov(static_cast<size_t>(w) * h, 0.0f);
      DrawPath(cov, w, h, PenPath(60, 150, 560, 170, 7), 6);
      DrawPath(cov, w, h, PenPath(600, 170, 240, 110, 8), 5);
      // Every pixel has the ink colour from the start and only alpha varies. Half-covered edges
      // then blend from dark to whatever lies behind, without a fringe of another colour.
      Raster sig = Raster::Make(w, h, {18, 18, 22}, 0);
      for (size_t i = 0; i < cov.size(); ++i) {
        sig.px[i * 4 + 3] = static_cast<uint8_t>(std::lround(cov[i] * 255));
      }
      // The last argument is the true text; it is empty because the strokes spell nothing that
      // could be compared. The other two transparent pictures do the same.
      Add(Word("signature_transparent", Kind::kTransparent,
               "透明签名 PNG：黑色笔画，背景全透明", "image1.png",
               EncodePng(sig, PngColor::kRgba), 1.8 * 96, 0.6 * 96, ""));
    }
    {
      const int s = 600;
      Raster logo = Raster::Make(s, s, {0, 0, 0}, 0);
      for (int y = 0; y < s; ++y) {
        for (int x = 0; x < s; ++x) {
          const double dx = x + 0.5 - s / 2.0, dy = y + 0.5 - s / 2.0,
                       d = std::hypot(dx, dy);
          // Alpha falls across the last 14 pixels of the disc: full up to 236 from the centre, one
          // half at 243, zero from 250 on. Pixels beyond that keep the transparent black they were
          // made with.
          const double edge = std::clamp((250 - d) / 14, 0.0, 1.0);  // soft rim
          if (edge <= 0) continue;
          uint8_t* p = logo.At(x, y);
          // Diagonal gradient, 0.5 at the centre and between about 0.15 and 0.85 within the disc,
          // so the colours stay in range.
          const double t = (dx + dy) / (2 * 250.0) * 0.5 + 0.5;
          double r = 20 + 40 * t, g = 110 + 90 * t, b = 200 + 40 * t;
          // An orange swoosh across the disc.
          const double band = std::abs(dy - 0.0018 * dx * dx + 40);
          if (band < 34) {
            const double k = std::clamp((34 - band) / 6, 0.0, 1.0);
            r = r * (1 - k) + 245 * k;
            g = g * (1 - k) + 150 * k;
            b = b * (1 - k) + 40 * k;
          }
          p[0] = static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
          p[1] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
          p[2] = static_cast<uint8_t>(std::clamp(b, 0.0, 255.0));
          p[3] = static_cast<uint8_t>(std::lround(edge * 255));
        }
      }
      Add(Slide("logo_transparent_slide", Kind::kTransparent,
                "彩色标志 PNG，软边透明，放在幻灯片上", "image1.png",
                EncodePng(logo, PngColor::kRgba),
                {.x = 1040, .y = 40, .w = 150, .h = 150}, ""));
    }
    {
      const int w = 1920, h = 1080;
      Raster bg = Raster::Make(w, h, {0, 0, 0}, 0);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const double t = static_cast<double>(x) / w,
                       u = static_cast<double>(y) / h;
          uint8_t* p = bg.At(x, y);
          p[0] = static_cast<uint8_t>(30 + 90 * t);
          p[1] = static_cast<uint8_t>(90 + 110 * u);
          p[2] = static_cast<uint8_t>(160 + 60 * t);
          // Opaque on the left, fading to the right, with faint diagonal bands.
          const double stripes = 0.5 + 0.5 * std::sin((x + y) * 0.02);
          // Alpha lies between 205 and 235 at the left edge and between about 29 and 59 at the
          // right one. What is behind the fill therefore shows through everywhere, more to the
          // right.
          p[3] = static_cast<uint8_t>(
              std::clamp(235 * (1 - 0.75 * t) - 30 * stripes, 0.0, 255.0));
        }
      }
      Add(Slide(
          "slide_background_alpha", Kind::kTransparent,
          "幻灯片背景填充 PNG，带渐变透明度", "image1.png",
          EncodePng(bg, PngColor::kRgba),
          {.x = 0, .y = 0, .w = kSlideW, .h = kSlideH, .background = true},
          ""));
    }
  }

  void Metafiles() {
    {
      const MetaPicture m = AuditEmf();
      Case c = Word("emf_text_and_bitmap", Kind::kVector,
                    "EMF：EXTTEXTOUTW 矢量文字 + 64px STRETCHDIBITS 小位图",
                    "image1.emf", WriteEmf(m), m.width, m.height, MetaTruth(m));
      // The view is the rendering of the same drawing that BuildSet ordered under this name. A
      // metafile has no pixels of its own, so this raster shows what it looks like.
      c.vector_view = Page("emf");
      Add(std::move(c));
    }
    {
      const MetaPicture m = InspectionWmf();
      Case c = Word("wmf_placeable", Kind::kVector,
                    "可放置 WMF：TEXTOUT 矢量文字（GBK）", "image1.wmf",
                    WriteWmf(m), m.width, m.height, MetaTruth(m));
      c.vector_view = Page("wmf");
      Add(std::move(c));
    }
  }

  void UsedTwice() {
    // A coloured certificate: the page on warm paper inside a red double frame.
    Raster r = Paperize(Page("honour"), {253, 250, 240}, {30, 28, 30});
    std::vector<float> frame(static_cast<size_t>(r.width) * r.height, 0.0f);
    // Two closed rectangles, the outer 14 pixels wide and the inner 5. Comparing the double with
    // 110 is exact, as the value comes straight from the list.
    for (double inset : {110.0, 150.0}) {
      const Point corners[] = {{inset, inset},
                               {r.width - inset, inset},
                               {r.width - inset, r.height - inset},
                               {inset, r.height - inset}};
      // (k + 1) % 4 leads from the fourth corner back to the first and closes the frame.
      for (int k = 0; k < 4; ++k) {
        StrokeCoverage(frame, r.width, r.height, corners[k],
                       corners[(k + 1) % 4], inset == 110 ? 14 : 5);
      }
    }
    ApplyInk(r, frame, {190, 40, 40});
    Blur(r);
    AddNoise(r, 3, 1.5, 41);
    const std::string bytes = EncodeJpeg(r, 90, false);
    const double big_w = 6 * 96, big_h = big_w * r.height / r.width;
    Case c{.name = "certificate_used_twice",
           .kind = Kind::kDocument,
           .about =
               "整页荣誉证书 A4 300dpi JPEG，同一图片两处引用：1 英寸缩略 + 6 "
               "英寸",
           .ext = "docx"};
    // Written out here because Builder::Word makes a single use. Both ids lead to one media file,
    // first 96 pixels wide and then 576, each with the page's own proportions.
    c.package = WordPackage("image1.jpeg", bytes,
                            {{"rId101", 96, 96.0 * r.height / r.width, ""},
                             {"rId102", big_w, big_h, ""}},
                            "证书：");
    c.media = "word/media/image1.jpeg";
    c.rels_part = "word/_rels/document.xml.rels";
    // The case describes the larger use, so id and display size below belong together. At 576
    // pixels wide a page of 2480 has 4.3 picture pixels for each display pixel; at the thumbnail's
    // 96 it would be 25.8.
    c.rel_id = "rId102";
    c.picture = bytes;
    c.display_w = big_w;
    c.display_h = big_h;
    c.truth = Truth("honour");
    Add(std::move(c));
  }

  // A page-sized scan with the block's text in its middle 40 % of each side
  // and other text all around, for a crop that shows only the block.
  Raster CropCanvas(std::string_view block) {
    const Raster& inner = Page(block);
    const Raster& around = Page("filler");
    // The block is 1 / 2.5 = 40 % of the canvas and is pasted 0.75 of its size from the top left,
    // which is 0.75 / 2.5 = 30 % of the canvas. At 300 per inch, a block of 720 × 468 gives a
    // canvas of 1800 × 1170 with the block at (540, 351). These fractions must agree with kCut in
    // Cropped.
    Raster canvas = Raster::Make(inner.width * 5 / 2, inner.height * 5 / 2,
                                 {255, 255, 255});
    // Filler first and the block over it, since the block has to replace the text underneath.
    for (int y = 0; y < canvas.height; y += around.height) {
      for (int x = 0; x < canvas.width; x += around.width)
        Paste(canvas, around, x, y);
    }
    Paste(canvas, inner, inner.width * 3 / 4, inner.height * 3 / 4);
    // No tilt: a turned page would move parts of the block out of the crop and filler text into
    // it.
    return Scan(canvas, {.tilt_deg = 0, .noise = 3, .seed = 51});
  }

  void Cropped() {
    constexpr double kCut = 0.3;  // 40 % of each side stays visible
    const double w = 5 * 96;
    {
      const Raster canvas = CropCanvas("equipment");
      // Cutting the same fraction from all four sides keeps the shape, so the whole canvas gives
      // the right height: 480 × 1170 / 1800 = 312. The 720 visible pixels are spread over 480, or
      // 144 per inch.
      const double h = w * canvas.height /
                       canvas.width;  // the visible part has the same shape
      Case c{.name = "cropped_word",
             .kind = Kind::kDocument,
             .about = "Word 裁剪图片：a:srcRect 只显示中间 40%，显示宽 5 英寸",
             .ext = "docx"};
      const std::string bytes = EncodeJpeg(canvas, 90, true);
      c.package = WordPackage(
          "image1.jpeg", bytes,
          {{"rId101", w, h, SrcRect(kCut, kCut, kCut, kCut)}}, "附件：");
      c.media = "word/media/image1.jpeg";
      c.rels_part = "word/_rels/document.xml.rels";
      c.rel_id = "rId101";
      c.picture = bytes;
      c.display_w = w;
      c.display_h = h;
      // The crop is recorded a second time beside the XML, and both must come from kCut or the
      // case would describe another area than the one shown.
      c.crop_l = c.crop_t = c.crop_r = c.crop_b = kCut;
      c.truth = Truth("equipment");
      Add(std::move(c));
    }
    {
      const Raster canvas = CropCanvas("quarter");
      const double h = w * canvas.height / canvas.width;
      // Slide can be used here, unlike Word above, because SlideUse carries the crop through to
      // the package. Just the crop fields remain to be set.
      Case c = Slide("cropped_slide", Kind::kDocument,
                     "幻灯片裁剪图片：a:srcRect 只显示中间 40%，显示宽 5 英寸",
                     "image1.jpeg", EncodeJpeg(canvas, 90, true),
                     {.x = 400,
                      .y = 200,
                      .w = w,
                      .h = h,
                      .src_rect = SrcRect(kCut, kCut, kCut, kCut)},
                     Truth("quarter"));
      c.crop_l = c.crop_t = c.crop_r = c.crop_b = kCut;
      Add(std::move(c));
    }
  }

  void Photograph(const std::string& corpus) {
    std::string bytes;
    std::string about;
    if (!corpus.empty()) {
      // Takes the first media part that Decode can read, so parts in formats it does not handle
      // are passed over. With no corpus directory the search is skipped altogether.
      for (const auto& [name, data] :
           testing_util::ReadPackage(corpus + "/docx/tika_2pic.docx")) {
        if (name.starts_with("word/media/") && Decode(data)) {
          bytes = data;
          about = "真实照片（语料 docx/tika_2pic.docx 中的 JPEG）";
          break;
        }
      }
    }
    if (bytes.empty()) {
      // A landscape: sky, hills and grass with fine texture.
      set.notes.push_back(
          "photo: the shared corpus is absent; a synthetic photo stands in");
      const int w = 1600, h = 1200;
      Raster r = Raster::Make(w, h, {});
      NormalSource n(61);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          uint8_t* p = r.At(x, y);
          // The skyline waves around 55 % of the height by at most 11 % of it, so it stays between
          // rows 528 and 792. Rows above it get the sky gradient, the rest the textured green.
          const double hill = h * (0.55 + 0.08 * std::sin(x * 0.004) +
                                   0.03 * std::sin(x * 0.017));
          const double t = static_cast<double>(y) / h;
          Rgb c = y < hill
                      ? Rgb{90 + 100 * t, 150 + 70 * t, 235}
                      : Rgb{60 + 40 * std::sin(x * 0.05) * std::sin(y * 0.07),
                            130 - 40 * t, 40};
          p[0] = static_cast<uint8_t>(std::clamp(c.r, 0.0, 255.0));
          p[1] = static_cast<uint8_t>(std::clamp(c.g, 0.0, 255.0));
          p[2] = static_cast<uint8_t>(std::clamp(c.b, 0.0, 255.0));
        }
      }
      AddNoise(r, 6, 4, 62);
      bytes = EncodeJpeg(r, 92, false);
      about = "合成照片（无语料时）";
    }
    // The picture may come from either source, so its proportions are read back from the bytes. It
    // is shown 432 pixels wide; the synthetic one of 1600 × 1200 then becomes 324 high.
    const std::optional<Raster> img = Decode(bytes);
    const double w = 4.5 * 96, h = w * img->height / img->width;
    Add(Word("photo", Kind::kPhoto, about, "image1.jpeg", bytes, w, h, ""));
  }

  void Damaged() {
    const Raster scan = Scan(
        Page("notice"), {.paper = {250, 248, 240}, .noise = 3, .seed = 71});
    // Both versions start from one scan, so they differ only in size and in the compression that
    // follows. From a page 1200 pixels wide, 800 is a reduction to two thirds and 1210 a slight
    // enlargement.
    for (int width : {800, 1210}) {
      // Keeps the proportions to the nearest row: 1200 × 780 becomes 800 × 520. Both are displayed
      // at the paper's size of 384 pixels, giving about 2.1 and 3.2 picture pixels for each
      // display pixel.
      const int height = static_cast<int>(
          std::lround(static_cast<double>(width) * scan.height / scan.width));
      const Raster small = Resample(scan, width, height);
      const auto [w, h] = Physical("notice");
      Add(Word(fmt::format("jpeg_q10_{}px", width), Kind::kDocument,
               fmt::format("已被 JPEG q10 损坏的文字扫描，{} px 宽", width),
               "image1.jpeg", EncodeJpeg(small, 10, false), w, h,
               Truth("notice")));
    }
  }
};

}  // namespace

std::string_view KindName(Kind k) {
  // There is no default branch, so compilers that check switches can report a kind added to the
  // enum but not here. The return after the switch handles values outside the enum's names.
  switch (k) {
    case Kind::kDocument:
      return "document";
    case Kind::kScreenshot:
      return "screenshot";
    case Kind::kPhoto:
      return "photo";
    case Kind::kTransparent:
      return "transparent";
    case Kind::kVector:
      return "vector";
  }
  return "?";
}

// Entry point. `only` is a comma-separated list of name parts, empty for the whole set. If
// rendering fails, the returned set carries the error text and no cases, so callers should look at
// `error` first.
LabelledSet BuildSet(const std::string& dir, const std::string& only) {
  LabelledSet set;
  std::vector<Block> blocks = Blocks();
  // The metafiles as LibreOffice draws them, at their display size.
  const MetaPicture emf = AuditEmf(), wmf = InspectionWmf();
  // The metafiles join the text blocks before rendering, so everything is drawn together. 600
  // pixels are entered as 6.25 inches, the size at which Metafiles displays them, and gray is off
  // to keep the colours of the bitmap.
  blocks.push_back({.name = "emf",
                    .width_in = emf.width / 96.0,
                    .height_in = emf.height / 96.0,
                    .dpi = static_cast<int>(kReadDpi),
                    .gray = false,
                    .picture = WriteEmf(emf),
                    .picture_ext = "emf"});
  blocks.push_back({.name = "wmf",
                    .width_in = wmf.width / 96.0,
                    .height_in = wmf.height / 96.0,
                    .dpi = static_cast<int>(kReadDpi),
                    .gray = false,
                    .picture = WriteWmf(wmf),
                    .picture_ext = "wmf"});
  RenderedBlocks rendered = RenderBlocks(blocks, dir + "/pages");
  if (!rendered.error.empty()) {
    set.error = rendered.error;
    return set;
  }
  set.notes.push_back(rendered.reused
                          ? "pages: PDFs of the previous run reused"
                          : "pages: rendered by LibreOffice in one run");
  // `blocks` must not grow from here on, as the Builder refers to it and to the rendered pages.
  Builder b{blocks, rendered.pages, {}, set};
  // Splits at commas and skips empty pieces; blanks are not trimmed. For "scan,photo" the first
  // comma is at 4, giving "scan", and the next search finds none and is limited to the length 10,
  // giving "photo". An empty string adds nothing, which Wants reads as no filter.
  for (size_t start = 0; start <= only.size();) {
    const size_t comma = std::min(only.find(',', start), only.size());
    if (comma > start) b.wanted.push_back(only.substr(start, comma - start));
    start = comma + 1;
  }
  // The steps do not depend on each other, since each starts from the rendered pages or from
  // constants and uses fixed seeds. Their order decides just the order of cases and notes in the
  // set.
  b.Scans();
  b.Photos();
  b.SealedContract();
  b.Screenshots();
  b.Transparent();
  b.Metafiles();
  b.UsedTwice();
  b.Cropped();
  b.Photograph(testing_util::CorpusDir());
  b.Damaged();
  return set;
}

}  // namespace legibility
