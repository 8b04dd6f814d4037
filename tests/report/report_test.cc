/*
 * Checks the HTML quality report from its smallest pieces up to the file on disk: table rows and
 * cells, the whole page in Chinese and in English, and the write into a folder. Item and Result
 * build the input, and the tests then overwrite the fields they care about. Expected output is
 * spelled out as literal markup, so a changed wording, column or class name in the report has to
 * be changed here too. RowNames and Count read a finished page back by plain text search and so
 * depend on the exact markup of its cells.
 */
#include "report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "imgproc/detail_crops.h"
#include "imgproc/image.h"
#include "ooxml/package_kinds.h"
#include "planner/planner.h"
#include "testing/testing.h"

namespace report {
namespace {

using imgproc::QualityReportItem;
using imgproc::RiskLevel;

// Section headings of the Chinese page. They serve as anchors for searches, so they only find
// something in pages built with Lang::kZh.
constexpr std::string_view kAttention = "🔍 需要人工关注的图片";
constexpr std::string_view kFullTable = "📋 全部图片明细";
// The tail of the head row. When the table's closing tag follows it at once, the table has no rows
// of its own.
constexpr std::string_view kTableHeadEnd =
    "<th>新锐度</th><th>块效应</th><th>原因</th></tr>";

// Fields not set here keep their defaults, and some tests count on that: InEnglish expects the
// default kind to print as "Document", and items without crops to say that there is no comparison.
QualityReportItem Item(std::string name, RiskLevel risk) {
  QualityReportItem it;
  it.image_name = std::move(name);
  it.risk = risk;
  // A phrase key, not finished text, so the same item gives its reason in whichever language the
  // page is built.
  it.reasons = {base::Say("quality.ok")};
  return it;
}

// The sizes give a reduction of 75%, which InEnglish expects. total_images stays at its default,
// printed as 0 by NoItems, so a test that checks "optimised / total" with items has to set it.
planner::PlanResult Result(std::vector<QualityReportItem> items) {
  planner::PlanResult r;
  r.source_name = "合同.docx";
  r.orig_doc_size = 2'000'000;
  r.new_doc_size = 500'000;
  // Count before the move below, which leaves `items` with nothing to count.
  for (const auto& it : items) r.risk_count[it.risk]++;
  r.items = std::move(items);
  return r;
}

// The row names of the table that follows `heading`, in order.
std::vector<std::string> RowNames(const std::string& html,
                                  std::string_view heading) {
  // A missing heading gives an empty list, so the caller's comparison fails with a readable
  // difference.
  size_t start = html.find(heading);
  if (start == std::string::npos) return {};
  size_t end = html.find("</table>", start);
  std::vector<std::string> names;
  const std::string open = "<td class=\"mono\">";
  // The attention table and the full table use the same name cell. Stopping at the first closing
  // table tag after the heading keeps the two apart.
  for (size_t p = html.find(open, start); p != std::string::npos && p < end;
       p = html.find(open, p + 1)) {
    size_t b = p + open.size();
    // The name ends at the first tag, be it the end of the cell or the div of a caption, so notes
    // are left out. A name with markup in it would come back in its escaped form.
    size_t e = html.find_first_of("<", b);
    names.push_back(html.substr(b, e - b));
  }
  return names;
}

// Reads bytes unchanged, for exact comparison. A file that can't be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ItemRowTest, PrintsEveryFieldWithItsFormat) {
  QualityReportItem it = Item("image1.png", imgproc::RiskLevel::kWarn);
  it.kind = imgproc::Class::kPhoto;
  it.compress_pct = 62.5;  // printf rounds the exact value half to even: 62
  // Sizes are divided by 1000, not 1024: 123'456 bytes print as 123KB, where 1024 would give 120
  // or 121.
  it.orig_size = 123'456;
  it.new_size = 2'500;  // 2.5 KB -> "2KB"
  it.orig_w = 4000;
  it.orig_h = 3000;
  it.new_w = 1600;
  it.new_h = 1200;
  it.orig_metric.sharpness = 0.015625;  // exact in binary
  it.new_metric.sharpness = 0.0078125;
  // Two decimals put 0.125 exactly halfway between 0.12 and 0.13, and half to even picks 0.12. The
  // sharpness values have four decimals and are no ties.
  it.new_metric.blockiness = 0.125;
  // Two reasons show the separator, a full-width semicolon in Chinese, and the "<" shows that
  // reasons are escaped.
  it.reasons = {base::Phrase::Same("锐度下降"),
                base::Phrase::Same("分辨率偏低 <150dpi")};
  // Without a third argument the row carries no id attribute; InEnglish covers the form with one.
  EXPECT_EQ(
      ItemRow(it, base::Lang::kZh),
      "<tr class=\"risk-c\"><td class=\"mono\">image1.png</td>"
      "<td class=\"detail\">无对比图</td><td>照片</td><td><span class=\"tag "
      "tag-c\">⚠️建议检查</span></td>"
      "<td><b>62%</b></td><td>123KB</td><td>2KB</td>"
      "<td>4000×3000 → 1600×1200</td><td>0.0156</td><td>0.0078</td>"
      "<td>0.12</td>"
      "<td class=\"detail\">锐度下降；分辨率偏低 &lt;150dpi</td></tr>");
}

TEST(ItemRowTest, LabelsByClassAndRisk) {
  // The risk is a plain int so that the table can hold values outside the enum. 7 and -1 both come
  // out as danger and class 9 as unknown: a value the report doesn't know is shown as the worst
  // case, not as fine.
  struct Case {
    imgproc::Class cls;
    int risk;
    std::string_view label, row_class, tag;
  } cases[] = {
      {imgproc::Class::kDocument, 0, "<td>文档/证件</td>", "<tr class=\"\">",
       "<span class=\"tag tag-ok\">✅正常</span>"},
      {imgproc::Class::kPhoto, 1, "<td>照片</td>", "<tr class=\"risk-c\">",
       "<span class=\"tag tag-c\">⚠️建议检查</span>"},
      {imgproc::Class::kScreenshot, 2, "<td>截图/图形</td>",
       "<tr class=\"risk-d\">", "<span class=\"tag tag-d\">🔴有风险</span>"},
      {imgproc::Class::kUnknown, 7, "<td>未知</td>", "<tr class=\"risk-d\">",
       "<span class=\"tag tag-d\">🔴有风险</span>"},
      {static_cast<imgproc::Class>(9), -1, "<td>未知</td>",
       "<tr class=\"risk-d\">", "<span class=\"tag tag-d\">🔴有风险</span>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.risk);
    QualityReportItem it = Item("x.png", static_cast<RiskLevel>(c.risk));
    it.kind = c.cls;
    std::string row = ItemRow(it, base::Lang::kZh);
    // The class stands in the opening tag, hence starts_with. An OK row still writes the
    // attribute, with an empty value.
    EXPECT_TRUE(row.starts_with(c.row_class)) << row;
    EXPECT_NE(row.find(c.label), std::string::npos) << row;
    EXPECT_NE(row.find(c.tag), std::string::npos) << row;
  }
}

// The note under the name appears only for a page above zero or a caption. With both, the page
// comes first and a middle dot joins them. Line breaks in a caption turn into spaces, which keeps
// the note on one line.
TEST(ImageCellTest, NotesEscapingAndLineBreaks) {
  struct Case {
    const char* name;
    std::string image;
    std::string caption;
    int64_t page;
    std::string want;
  } cases[] = {
      {"bare", "image1.png", "", 0, "<td class=\"mono\">image1.png</td>"},
      {"negative page is no estimate", "a.png", "", -2,
       "<td class=\"mono\">a.png</td>"},
      {"page only", "a.png", "", 3,
       "<td class=\"mono\">a.png<div class=\"cap\">约第3页</div></td>"},
      {"page and caption on one line", "a.png", "图1\n营业执照\n副本", 3,
       "<td class=\"mono\">a.png<div class=\"cap\">约第3页 · 图1 营业执照 "
       "副本</div></td>"},
      {"markup shows as text", "<b>x&y</b>.png", "<b>'A' & \"B\"</b>", 0,
       "<td class=\"mono\">&lt;b&gt;x&amp;y&lt;/b&gt;.png<div class=\"cap\">"
       "&lt;b&gt;&#39;A&#39; &amp; &#34;B&#34;&lt;/b&gt;</div></td>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityReportItem it = Item(c.image, imgproc::RiskLevel::kOk);
    it.caption = c.caption;
    it.page = c.page;
    EXPECT_EQ(ImageCell(it, base::Lang::kZh), c.want);
  }
}

// The match ignores case and looks at the last extension of the last path element only: "a.b.XLS"
// is Excel, while "deck.pptx/file" has no extension. Whatever is not recognised, "deck.ppsx"
// included, falls back to Word.
TEST(OfficeAppNameTest, ByExtension) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"报告.PPTX", "PowerPoint"},
      {"old.ppt", "PowerPoint"},
      {"表.xlsx", "Excel"},
      {"a.b.XLS", "Excel"},
      {"合同.docx", "Word"},
      {"noext", "Word"},
      {"", "Word"},
      {"deck.pptx/file", "Word"},
      {"dir.x/deck.pptx", "PowerPoint"},
      {"deck.pptm", "PowerPoint"},
      {"表.XLTM", "Excel"},
      {"deck.ppsx", "Word"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OfficeAppName(c.name), c.want) << c.name;
  }
  // Every kind of package, under its own, its variants' and its legacy
  // extension.
  for (const ooxml::PackageKind& k : ooxml::kPackageKinds) {
    std::vector<std::string_view> exts = {k.ext, k.legacy_ext};
    for (const ooxml::PackageVariant& v : k.variants) exts.push_back(v.ext);
    for (std::string_view ext : exts) {
      // An empty extension would leave the bare name, which reads as Word whatever the kind, so it
      // is skipped.
      if (!ext.empty()) {
        EXPECT_EQ(OfficeAppName("文件" + std::string(ext)), k.app_name) << ext;
      }
    }
  }
}

TEST(BuildHTMLTest, PageFrameAndSummary) {
  planner::PlanResult r = Result({Item("a.png", imgproc::RiskLevel::kOk),
                                  Item("b.png", imgproc::RiskLevel::kDanger)});
  // A megabyte is 1'000'000 bytes here: 2'345'678 prints as 2.3 MB. The reduction is 1 - 1'000'000
  // / 2'345'678 = 57.4%, printed as 57%.
  r.orig_doc_size = 2'345'678;
  r.new_doc_size = 1'000'000;
  r.total_images = 3;  // one picture stayed as it was
  std::string html = BuildHTML(r, base::Lang::kZh);
  EXPECT_TRUE(html.starts_with(
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\">\n"
      "<title>压缩质量报告</title><style>"))
      << html.substr(0, 200);
  EXPECT_NE(html.find("</style></head><body><h1>📊 压缩质量报告</h1>"),
            std::string::npos);
  // Matched as one block to fix the order of the figures as well. The count of warnings is printed
  // as 0 even though no item has that risk.
  EXPECT_NE(
      html.find(
          "<h1>📊 压缩质量报告</h1><div class=\"card\"><div class=\"sum\">\n"
          "<div><b>2.3 MB</b>压缩前</div><div><b>1.0 MB</b>压缩后</div>\n"
          "<div><b class=\"ok\">↓ 57%</b>总体缩减</div>"
          "<div><b>2 / 3</b>图片被优化</div>\n"
          "<div><b class=\"ok\">1</b>✅正常</div>"
          "<div><b class=\"warn\">0</b>⚠️建议检查</div>"
          "<div><b class=\"danger\">1</b>🔴有风险</div>\n"
          "</div><div class=\"detail mono\" style=\"margin-top:10px\">"
          "合同.docx</div></div>"),
      std::string::npos)
      << html;
  // The table head: eleven fixed widths and a free last column.
  EXPECT_NE(html.find("<div class=\"tw\"><table class=\"rt\"><colgroup>"
                      "<col style=\"width:150px\"><col style=\"width:290px\">"
                      "<col style=\"width:56px\">"
                      "<col style=\"width:100px\"><col style=\"width:60px\">"
                      "<col style=\"width:70px\"><col style=\"width:70px\">"
                      "<col style=\"width:130px\"><col style=\"width:64px\">"
                      "<col style=\"width:64px\"><col style=\"width:56px\">"
                      "<col></colgroup><tr><th>图片</th>"
                      "<th>原图 → 压缩后（同一局部）</th><th>类别</th>"
                      "<th>风险</th><th>压缩率</th><th>原大小</th>"
                      "<th>现大小</th><th>尺寸变化</th><th>原锐度</th>"
                      "<th>新锐度</th><th>块效应</th><th>原因</th></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"detail\">报告生成时间：本机本地处理，无任何"
                      "图片/文档内容上传。</div>"),
            std::string::npos);
  EXPECT_NE(html.find("Papertrim"), std::string::npos);
  EXPECT_TRUE(html.ends_with("</body></html>"));
  // Static page: nothing to run, nothing fetched.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The bare word is searched for, so even a namespace address or an unused link in the page fails
  // this.
  EXPECT_EQ(html.find("http"), std::string::npos);
  EXPECT_NE(html.find("@media print"), std::string::npos);
  // The leading dot finds the style rules, not the class attributes. The rules are written whether
  // or not a row needs them: no item here is a warning, yet .risk-c must be there.
  for (std::string_view cls :
       {".card", ".sum", ".ok", ".warn", ".danger", ".risk-d", ".risk-c",
        ".tag-ok", ".tag-c", ".tag-d", ".detail", ".mono", ".cap", ".warnbox",
        ".tw", ".rt", "min-width:1250px", ".pair"}) {
    EXPECT_NE(html.find(cls), std::string::npos) << cls;
  }
}

TEST(BuildHTMLTest, NoItems) {
  planner::PlanResult r = Result({});
  std::string html = BuildHTML(r, base::Lang::kZh);
  EXPECT_NE(html.find("<b>0 / 0</b>图片被优化"), std::string::npos);
  EXPECT_EQ(html.find(kAttention), std::string::npos);
  // The full table holds its head row and nothing else.
  size_t full = html.find(kFullTable);
  // Stop here if the heading is missing, since `full` is the start position of the next search.
  ASSERT_NE(full, std::string::npos);
  EXPECT_NE(
      html.find(std::string(kTableHeadEnd) + "</table></div></div>", full),
      std::string::npos);
  EXPECT_EQ(html.find("<tr class="), std::string::npos);
  EXPECT_EQ(html.find("处理提示"), std::string::npos);
}

TEST(BuildHTMLTest, AttentionListOnlyForRisksAndDangerFirst) {
  planner::PlanResult ok_only =
      Result({Item("a.png", imgproc::RiskLevel::kOk),
              Item("b.png", imgproc::RiskLevel::kOk)});
  std::string html = BuildHTML(ok_only, base::Lang::kZh);
  EXPECT_EQ(html.find(kAttention), std::string::npos);
  EXPECT_EQ(RowNames(html, kFullTable),
            (std::vector<std::string>{"a.png", "b.png"}));

  planner::PlanResult mixed =
      Result({Item("w1.png", imgproc::RiskLevel::kWarn),
              Item("d1.png", imgproc::RiskLevel::kDanger),
              Item("ok.png", imgproc::RiskLevel::kOk),
              Item("w2.png", imgproc::RiskLevel::kWarn),
              Item("d2.png", imgproc::RiskLevel::kDanger)});
  // An upper-case extension has to reach the advice text as PowerPoint too.
  mixed.source_name = "汇报.PPTX";
  html = BuildHTML(mixed, base::Lang::kZh);
  EXPECT_EQ(RowNames(html, kAttention),
            (std::vector<std::string>{"d1.png", "d2.png", "w1.png", "w2.png"}));
  // The full table too puts danger first, then warnings, each in name
  // order.
  EXPECT_EQ(RowNames(html, kFullTable),
            (std::vector<std::string>{"d1.png", "d2.png", "w1.png", "w2.png",
                                      "ok.png"}));
  // Compares first occurrences: the pictures to check come before the full list.
  EXPECT_LT(html.find(kAttention), html.find(kFullTable));
  EXPECT_NE(
      html.find(
          "<div class=\"card\"><h3>🔍 需要人工关注的图片</h3>\n"
          "<div class=\"detail\" style=\"margin-bottom:6px\">以下图片压缩后"
          "出现可读性风险，建议打开压缩后的PowerPoint文件逐一核对；若确认为"
          "重要证件/合同，可考虑换用「清晰优先」方案，或替换更高清的原始扫描件"
          "后重新压缩。</div><div class=\"tw\">"),
      std::string::npos)
      << html;
  EXPECT_NE(
      html.find("<b class=\"ok\">1</b>✅正常</div><div><b class=\"warn\">"
                "2</b>⚠️建议检查</div><div><b class=\"danger\">2</b>"),
      std::string::npos);
}

TEST(BuildHTMLTest, SizesNamesAndWarnings) {
  // Sizes below 1'000'000 print in KB, with 1 KB as the least, even for 0. An original of zero or
  // less gives 0%, as there is nothing to divide by. Growth changes both class and label:
  // 1'050'000 over 1'000'000 is "变大 5%" with "总体变化" instead of "总体缩减". For the shrunk case, 1 -
  // 40'400 / 900'000 = 95.5%, printed as 96%.
  struct Case {
    const char* name;
    int64_t orig, now;
    std::string_view want;
  } cases[] = {
      {"empty original", 0, 123'456,
       "<b>1 KB</b>压缩前</div><div><b>123 KB</b>压缩后</div>\n"
       "<div><b class=\"ok\">↓ 0%</b>总体缩减"},
      {"negative original", -5, 10, "<b class=\"ok\">↓ 0%</b>总体缩减"},
      {"grown document", 1'000'000, 1'050'000,
       "<b>1.0 MB</b>压缩前</div><div><b>1.1 MB</b>压缩后</div>\n"
       "<div><b class=\"warn\">变大 5%</b>总体变化"},
      {"shrunk below 1 MB", 900'000, 40'400,
       "<b>900 KB</b>压缩前</div><div><b>40 KB</b>压缩后</div>\n"
       "<div><b class=\"ok\">↓ 96%</b>总体缩减"},
      {"unchanged", 7, 7, "<b class=\"ok\">↓ 0%</b>总体缩减"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    planner::PlanResult r = Result({});
    r.orig_doc_size = c.orig;
    r.new_doc_size = c.now;
    EXPECT_NE(BuildHTML(r, base::Lang::kZh).find(c.want), std::string::npos);
  }

  // The source name falls back on the base name of the input; no extension
  // means Word. Warnings are escaped, in order.
  planner::PlanResult r = Result({Item("a.png", imgproc::RiskLevel::kWarn)});
  r.source_name = "";
  r.input_path = "/somewhere/papertrim_cache_1/R&D <draft>";
  r.warnings = {base::Phrase::Same("图片 <b>x</b> 解码失败"),
                base::Phrase::Same("第二条 & 'q'")};
  std::string html = BuildHTML(r, base::Lang::kZh);
  // The match begins at the end of the opening tag, so no part of the folder path may stand before
  // the name.
  EXPECT_NE(html.find("style=\"margin-top:10px\">R&amp;D &lt;draft&gt;</div>"),
            std::string::npos);
  EXPECT_NE(html.find("建议打开压缩后的Word文件"), std::string::npos);
  EXPECT_NE(
      html.find(
          "<div class=\"card\"><h3>⚠️ 处理提示</h3>"
          "<div class=\"warnbox\">图片 &lt;b&gt;x&lt;/b&gt; 解码失败</div>"
          "<div class=\"warnbox\">第二条 &amp; &#39;q&#39;</div></div>"),
      std::string::npos);
  // The positive match above covers one place; this one makes sure that the raw markup shows up
  // nowhere else in the page.
  EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
}

// The report is created like the result beside it: the mode any new file
// gets under the umask, no longer forced to 0644 (the service keeps its job
// folders private itself), and not the mode of the file it replaces.
// A scan-like page: lines of small print on light paper, and the same
// page softened as a shrunk replacement would be.
imgproc::DetailCrops ScanCrops(unsigned seed) {
  // The seed decides the text, so each seed gives its own page and the same one on every run, as
  // the standard fixes the output of mt19937.
  constexpr int kW = 1000, kH = 700;
  imgproc::Image page =
      imgproc::Image::Make(imgproc::Image::Kind::kGray8, kW, kH);
  std::mt19937 random(seed);
  std::fill(page.pix.begin(), page.pix.end(), 240);
  // Characters are 5 x 9 pixels in cells of 7 x 14. The loop limits keep a margin of 60 pixels and
  // give 41 lines of 125 cells; the last character ends at column 932, well inside the row, so the
  // writes below need no bounds check.
  for (int line = 60; line + 9 < kH - 60; line += 14) {
    for (int x = 60; x + 6 < kW - 60; x += 7) {
      // One draw per cell decides the whole character. The left stem is always there; bit 0 adds
      // the right stem, bits 1, 2 and 3 the top, middle and bottom bars. A draw of 10 (binary
      // 1010) gives the left stem with top and bottom bars, much like a C.
      const unsigned shape = random();
      if (shape % 9 == 0) continue;  // a space
      for (int dy = 0; dy < 9; ++dy) {
        for (int dx = 0; dx < 5; ++dx) {
          const bool stem = dx == 0 || (dx == 4 && (shape & 1));
          const bool bar = (dy == 0 && (shape & 2)) ||
                           (dy == 4 && (shape & 4)) || (dy == 8 && (shape & 8));
          if (stem || bar) {
            page.pix[static_cast<size_t>(line + dy) * kW + x + dx] = 40;
          }
        }
      }
    }
  }
  // 600 x 420 is 60% of the page on both sides, so the proportions stay and an area of one picture
  // maps to the other by scale alone.
  const imgproc::Image shrunk = imgproc::ResampleCatmullRom(page, 600, 420);
  return imgproc::MakeDetailCrops(page, shrunk, 500);
}

// How often `needle` occurs in `hay` between `from` and `to`.
int Count(const std::string& hay, std::string_view needle, size_t from = 0,
          size_t to = std::string::npos) {
  // A match counts if it starts before `to`, even if it runs past it. The search moves on by one
  // character, so overlapping matches would count separately.
  int n = 0;
  for (size_t p = hay.find(needle, from); p != std::string::npos && p < to;
       p = hay.find(needle, p + 1)) {
    ++n;
  }
  return n;
}

// Forty scans: every row of the full table shows its own pair once, the
// rows at risk come first and the attention list links to them, and the
// page stays small enough to mail.
TEST(BuildHTMLTest, EachRowShowsItsPairOnce) {
  constexpr int kRows = 40;
  std::vector<QualityReportItem> items;
  for (int i = 0; i < kRows; ++i) {
    // Danger is tested first: 31 meets both conditions and becomes danger. The forty items split
    // into 6 danger, 7 warnings and 27 OK.
    const RiskLevel risk = i % 7 == 3   ? RiskLevel::kDanger
                           : i % 5 == 1 ? RiskLevel::kWarn
                                        : RiskLevel::kOk;
    // Two digits make the order by name the same as the order by number, and no name is a part of
    // another, which the searches below rely on.
    QualityReportItem it = Item(fmt::format("image{:02}.jpeg", i), risk);
    it.crops = ScanCrops(static_cast<unsigned>(i));
    // Without crops the image counts below would fail in a way that hides the cause, so stop here.
    ASSERT_FALSE(it.crops.Empty());
    items.push_back(std::move(it));
  }
  items.push_back(Item("plain.png", RiskLevel::kOk));  // no crops made
  // Passes a copy, because `items` is read again below to look up risks and crops by name.
  const planner::PlanResult r = Result(items);
  const std::string html = BuildHTML(r, base::Lang::kZh);

  // Exactly two images per scan, although the thirteen at risk also stand in the attention list:
  // that list links to the pair and doesn't carry it again.
  EXPECT_EQ(Count(html, "src=\"data:image/"), 2 * kRows);
  // The declared type and the start of the data are searched for together, so an image whose data
  // does not begin as its type requires is missing from the sum.
  EXPECT_EQ(Count(html, "src=\"data:image/jpeg;base64,/9j/") +
                Count(html, "src=\"data:image/png;base64,iVBORw0KGgo"),
            2 * kRows);
  EXPECT_EQ(Count(html, "无对比图"), 1);  // the last row has none
  const std::vector<std::string> names = RowNames(html, kFullTable);
  ASSERT_EQ(names.size(), items.size());
  std::vector<RiskLevel> order;
  for (const std::string& name : names) {
    for (const auto& it : items) {
      if (it.image_name == name) order.push_back(it.risk);
    }
  }
  // The page doesn't give the risk in a form that sorts, so it was looked up by name. Comparing
  // with ">" asks for falling risk and accepts equal neighbours.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [](RiskLevel a, RiskLevel b) { return a > b; }));
  // Row k of the full table holds the pair of its own picture, and each
  // picture at risk is linked from the attention list.
  const size_t full = html.find(kFullTable);
  for (size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    // Row ids count from 1 in the order of the full table, so the first row is pic-1. The search
    // starts at the table's heading.
    const size_t row = html.find(fmt::format("<tr id=\"pic-{}\"", k + 1), full);
    ASSERT_NE(row, std::string::npos);
    const size_t end = html.find("</tr>", row);
    EXPECT_NE(html.find(names[k], row), std::string::npos);
    EXPECT_LT(html.find(names[k], row), end);
    const QualityReportItem* it = nullptr;
    for (const auto& i : items) {
      if (i.image_name == names[k]) it = &i;
    }
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(Count(html, "<img ", row, end), it->crops.Empty() ? 0 : 2);
    // The closing quote belongs to the search text; without it "#pic-1" would also match "#pic-10"
    // to "#pic-19".
    EXPECT_EQ(Count(html, fmt::format("href=\"#pic-{}\"", k + 1)),
              it->risk == RiskLevel::kOk ? 0 : 1);
  }
  // Crops of dense print take about 4.5 KB each (6 KB as base64): forty
  // pairs make a page of about half a megabyte, the most a report of forty
  // pictures of print takes.
  EXPECT_LT(html.size(), 600'000u);
  // Printed on success too, to show how much room is left. Eighty crops at 6 KB make about 480 KB,
  // which leaves some 120 KB for markup and styles.
  std::printf("forty rows of print: %zu KB\n", html.size() / 1000);
}

// The page in English: every word of the program's own is English (the
// reasons and warnings too), while the document's names and captions stay
// as they are.
TEST(BuildHTMLTest, InEnglish) {
  QualityReportItem scan = Item("image1.jpeg", RiskLevel::kWarn);
  scan.caption = "图1\n营业执照";
  scan.page = 3;
  scan.crops = ScanCrops(1);
  ASSERT_FALSE(scan.crops.Empty());
  QualityReportItem photo = Item("image2.png", RiskLevel::kDanger);
  photo.kind = imgproc::Class::kPhoto;
  photo.compress_pct = 80;
  photo.orig_size = 50'000;
  photo.new_size = 10'000;
  photo.orig_w = 800;
  photo.orig_h = 600;
  photo.new_w = 400;
  photo.new_h = 300;
  photo.orig_metric.sharpness = 0.5;
  photo.new_metric.sharpness = 0.25;
  photo.new_metric.blockiness = 1.5;
  photo.reasons = {base::Say("quality.detail_lost"),
                   base::Say("quality.visible_blocks")};
  // Danger sorts first, so the photo becomes pic-1 and the scan pic-2. That is why the jump link
  // expected below points to pic-2.
  planner::PlanResult r =
      Result({scan, photo, Item("image3.png", RiskLevel::kOk)});
  r.source_name = "汇报.pptx";
  r.total_images = 4;
  // The key is translated but its argument is not. The angle brackets show that the argument is
  // escaped as well.
  r.warnings = {base::Say("engine.duplicate_name", "ppt/media/<a>.png")};
  const std::string html = BuildHTML(r, base::Lang::kEn);

  EXPECT_TRUE(html.starts_with(
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">\n"
      "<title>Compression quality report</title><style>"))
      << html.substr(0, 200);
  for (
      std::string_view want : {
          "<h1>📊 Compression quality report</h1><div class=\"card\">"
          "<div class=\"sum\">\n"
          "<div><b>2.0 MB</b>Before</div><div><b>500 KB</b>After</div>\n"
          "<div><b class=\"ok\">↓ 75%</b>Overall reduction</div>"
          "<div><b>3 / 4</b>Pictures compressed</div>\n"
          "<div><b class=\"ok\">1</b>✅ OK</div>"
          "<div><b class=\"warn\">1</b>⚠️ Check</div>"
          "<div><b class=\"danger\">1</b>🔴 At risk</div>\n"
          "</div><div class=\"detail mono\" style=\"margin-top:10px\">"
          "汇报.pptx</div></div>",
          "<div class=\"card\"><h3>⚠️ Notes</h3><div class=\"warnbox\">The "
          "document holds more than one part named ppt/media/&lt;a&gt;.png: "
          "used the first, left out the others</div></div>",
          "<div class=\"card\"><h3>🔍 Pictures to check by eye</h3>\n"
          "<div class=\"detail\" style=\"margin-bottom:6px\">These pictures "
          "may be harder to read after compression. Open the compressed "
          "PowerPoint file and check each one. For important IDs or contracts, "
          "try the Clear preset, or compress again from a sharper scan.</div>",
          "<tr><th>Picture</th><th>Original → compressed (same area)</th>"
          "<th>Type</th><th>Risk</th><th>Saved</th><th>Original size</th>"
          "<th>New size</th><th>Dimensions</th><th>Sharpness before</th>"
          "<th>Sharpness after</th><th>Blockiness</th><th>Reasons</th></tr>",
          "<h3>📋 All pictures</h3>",
          "<td class=\"mono\">image1.jpeg<div class=\"cap\">About page 3 · "
          "图1 营业执照</div></td>",
          "<a class=\"jump\" href=\"#pic-2\">See comparison ↓</a>",
          "<figure><img alt=\"Original\" ",
          "<figcaption>Original</figcaption>",
          "<figcaption>Compressed</figcaption>",
          "<td>Document</td><td><span class=\"tag tag-c\">⚠️ Check</span>",
          "<td class=\"detail\">All measures fine; stays legible</td>",
          "<div class=\"detail\">Processed on this computer; no picture or "
          "document was uploaded.</div><div class=\"detail\" "
          "style=\"margin-top:18px\">Made by Papertrim on this computer</div>"
          "</body></html>",
      }) {
    EXPECT_NE(html.find(want), std::string::npos) << want;
  }
  // Given an id, the row puts it ahead of the class. English joins reasons with "; " where Chinese
  // uses the full-width sign.
  EXPECT_EQ(ItemRow(photo, base::Lang::kEn, "pic-1"),
            "<tr id=\"pic-1\" class=\"risk-d\"><td class=\"mono\">image2.png"
            "</td><td class=\"detail\">No comparison</td><td>Photo</td>"
            "<td><span class=\"tag tag-d\">🔴 At risk</span></td>"
            "<td><b>80%</b></td><td>50KB</td><td>10KB</td>"
            "<td>800×600 → 400×300</td><td>0.5000</td><td>0.2500</td>"
            "<td>1.50</td><td class=\"detail\">At reading size, clearly less "
            "detail than the original; Visible JPEG blocks</td></tr>");

  // Apart from the document's own names, not one Chinese character.
  std::string rest = html;
  // The caption is listed as the page prints it, with a space where the item has a line break.
  for (std::string_view own : {"汇报.pptx", "图1 营业执照"}) {
    for (size_t p = rest.find(own); p != std::string::npos; p = rest.find(own))
      rest.erase(p, own.size());
  }
  // Steps by the size of each decoded character, so `i` stays on a character boundary.
  for (size_t i = 0; i < rest.size();) {
    const base::Rune c = base::DecodeRune(rest, i);
    // The first range holds CJK punctuation and the common ideographs, the second the full-width
    // forms such as "；". The arrows, the multiplication sign, the middle dot and the emoji of the
    // page lie outside both and may stay.
    ASSERT_FALSE((c.value >= 0x3000 && c.value <= 0x9FFF) ||
                 (c.value >= 0xFF00 && c.value <= 0xFFEF))
        << rest.substr(i > 80 ? i - 80 : 0, 160);
    i += c.size;
  }

  // A document that grew says so in English too.
  r.new_doc_size = 2'100'000;
  // 2'100'000 over the 2'000'000 set by Result is growth of 5%.
  EXPECT_NE(BuildHTML(r, base::Lang::kEn)
                .find("<b class=\"warn\">5% larger</b>Overall change"),
            std::string::npos);
}

TEST(WriteHTMLTest, ReplacesWithTheModeOfANewFile) {
  testing_util::ScopedTempDir tmp;
  std::string want_path = tmp.path() + "/压缩质量报告.html";
  {
    std::ofstream old(want_path);
    old << "an older report that is longer than nothing";
  }
  // 0640 is neither of the modes expected below, so a write that kept the old file's mode would
  // fail.
  ASSERT_EQ(::chmod(want_path.c_str(), 0640), 0);

  planner::PlanResult r = Result({Item("a.png", imgproc::RiskLevel::kDanger)});
  // New files ask for 0666, less the umask: 022 leaves 0644 and 077 leaves 0600. The second pass
  // replaces the file of the first, so it too starts from a mode that differs from the one it
  // wants.
  for (const auto& [mask, want] : {std::pair<mode_t, mode_t>{022, 0644},
                                   std::pair<mode_t, mode_t>{077, 0600}}) {
    // The umask belongs to the whole process. It is put back right after the write, before any
    // ASSERT can leave the test.
    const mode_t old_mask = ::umask(mask);
    ReportFile f = WriteHTML(r, tmp.path(), base::Lang::kZh);
    ::umask(old_mask);
    ASSERT_TRUE(f.status.has_value()) << f.status.error().message();
    EXPECT_EQ(f.path, want_path);
    // This needs BuildHTML to give the same text for the same input; a time stamp in the page
    // would break it.
    EXPECT_EQ(Slurp(f.path), BuildHTML(r, base::Lang::kZh));
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, want) << "umask " << mask;
  }
  // Nothing else was left in the folder.
  int files = 0;
  // Counted after both passes, so a temporary file left by either would raise the number above
  // one.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// The folder doesn't exist and must not be created by the attempt. The path is filled in all the
// same, so the caller can name the file that failed.
TEST(WriteHTMLTest, WriteErrorStillGivesThePath) {
  testing_util::ScopedTempDir tmp;
  std::string folder = tmp.path() + "/missing";
  ReportFile f = WriteHTML(Result({}), folder, base::Lang::kZh);
  EXPECT_EQ(f.path, folder + "/压缩质量报告.html");
  ASSERT_FALSE(f.status.has_value());
  EXPECT_TRUE(f.status.error().message().starts_with(
      "写入质量报告失败: " + f.path + ": "))
      << f.status.error().message();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Both reports on a full disk (a file-size limit stands for it): the
// failure says so in a sentence, the reports written before stay whole, and
// no temporary file is left.
TEST(WriteHTMLTest, AFullDiskKeepsTheEarlierReports) {
  testing_util::ScopedTempDir tmp;
  const planner::PlanResult before = Result({});
  ASSERT_TRUE(WriteHTML(before, tmp.path(), base::Lang::kZh).status);
  ASSERT_TRUE(planner::WriteJSONReport(before, tmp.path(), base::Lang::kZh));
  const std::map<std::string, std::string> earlier =
      testing_util::ReadFolder(tmp.path());
  ASSERT_EQ(earlier.size(), 2u);

  // The second result has to differ from the first. Otherwise an overwritten report would look
  // just like one that was kept.
  std::vector<QualityReportItem> items;
  for (int i = 0; i < 20; ++i) {
    items.push_back(
        Item("p" + std::to_string(i) + ".png", imgproc::RiskLevel::kWarn));
  }
  const planner::PlanResult after = Result(items);
  ReportFile html;
  base::Status json;
  {
    // The limit is far below the size of either report and ends with this block, before the checks
    // read the folder. The results are declared outside so that they outlive it.
    testing_util::ScopedFileSizeLimit full(512);
    html = WriteHTML(after, tmp.path(), base::Lang::kZh);
    json = planner::WriteJSONReport(after, tmp.path(), base::Lang::kZh);
  }
  ASSERT_FALSE(html.status);
  EXPECT_EQ(html.status.error().message(),
            "写入质量报告失败: " + html.path + ": 磁盘空间不足");
  EXPECT_EQ(
      html.status.error().message(base::Lang::kEn),
      "Could not write the quality report " + html.path + ": The disk is full");
  EXPECT_EQ(html.status.error().code(), base::ErrorCode::kNoSpace);
  ASSERT_FALSE(json);
  // The JSON writer returns the bare reason, while the HTML writer puts its own sentence and the
  // path in front. Both keep the same error code.
  EXPECT_EQ(json.error().message(), "磁盘空间不足");
  EXPECT_EQ(json.error().code(), base::ErrorCode::kNoSpace);
  // Compares names and contents together, so a damaged report and a leftover file both fail here.
  // A plain truth check keeps whole pages out of the failure output.
  EXPECT_TRUE(testing_util::ReadFolder(tmp.path()) == earlier);
}

}  // namespace
}  // namespace report
