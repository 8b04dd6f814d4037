// Presets and what happens to one picture: the parameter table, the output
// format and width rules, classification and compression of real pictures.
#include "planner/planner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "planner/pictures.h"
#include "testing/testing.h"

namespace planner {
namespace {

using imgproc::Class;
using imgproc::Format;

TEST(PresetTest, NamesAndParameterRows) {
  EXPECT_EQ(String(Preset::kClarity), "方案1-清晰优先");
  EXPECT_EQ(String(Preset::kBalanced), "方案2-均衡推荐");
  EXPECT_EQ(String(Preset::kExtreme), "方案3-极限压缩");
  EXPECT_EQ(String(static_cast<Preset>(3)), "?");
  EXPECT_EQ(String(static_cast<Preset>(-1)), "?");

  struct Row {
    int preset;
    int qd, qp, qs;
    double sd, sp, ss;
    int minw;
  };
  // A cast can produce any number, so 7 and -1 must both land on the row of preset 2 instead of
  // failing.
  const Row rows[] = {
      {0, 92, 82, 88, 2.5, 1.8, 2.0, 900},
      {1, 88, 74, 84, 2.0, 1.4, 1.6, 800},
      {2, 80, 62, 76, 1.5, 1.1, 1.3, 700},
      {7, 80, 62, 76, 1.5, 1.1, 1.3, 700},  // any other value: the extreme row
      {-1, 80, 62, 76, 1.5, 1.1, 1.3, 700},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.preset);
    const PresetParams p = ParamsFor(static_cast<Preset>(r.preset));
    EXPECT_EQ(p.quality_doc, r.qd);
    EXPECT_EQ(p.quality_photo, r.qp);
    EXPECT_EQ(p.quality_screen, r.qs);
    EXPECT_EQ(p.scale_doc, r.sd);
    EXPECT_EQ(p.scale_photo, r.sp);
    EXPECT_EQ(p.scale_screen, r.ss);
    EXPECT_EQ(p.min_doc_width, r.minw);
    EXPECT_TRUE(p.png_to_jpeg);
    EXPECT_FALSE(p.keep_screen_png);
    EXPECT_TRUE(p.grayscale_doc);
    EXPECT_FALSE(p.force_mode);
  }
}

// The table fixes which rule wins. EMF and JPEG sources come out as JPEG even with conversion off;
// GIF and unknown sources keep their format even when forced. For PNG, BMP and TIFF, documents and
// photos turn into JPEG while png_to_jpeg is set. PNG and BMP screenshots end as PNG, and
// force_mode turns the PNG one into JPEG. Transparency, an unknown class or conversion off keeps a
// PNG a PNG, forced or not.
TEST(OutFormatTest, ByOriginalFormatClassTransparencyAndForce) {
  struct Case {
    const char* name;
    imgproc::Format format;
    imgproc::Class cls;
    bool alpha;
    bool png_to_jpeg;
    bool force;
    imgproc::Format want;
  };
  const Case cases[] = {
      {"emf", Format::kEmf, Class::kScreenshot, true, false, false,
       Format::kJpeg},
      {"jpeg", Format::kJpeg, Class::kScreenshot, false, false, false,
       Format::kJpeg},
      {"png document", Format::kPng, Class::kDocument, false, true, false,
       Format::kJpeg},
      {"png photo", Format::kPng, Class::kPhoto, false, true, false,
       Format::kJpeg},
      {"png screenshot", Format::kPng, Class::kScreenshot, false, true, false,
       Format::kPng},
      {"png screenshot forced", Format::kPng, Class::kScreenshot, false, true,
       true, Format::kJpeg},
      {"png with alpha forced", Format::kPng, Class::kPhoto, true, true, true,
       Format::kPng},
      {"png unknown class forced", Format::kPng, Class::kUnknown, false, true,
       true, Format::kPng},
      {"png, conversion off", Format::kPng, Class::kPhoto, false, false, true,
       Format::kPng},
      {"bmp photo", Format::kBmp, Class::kPhoto, false, true, false,
       Format::kJpeg},
      {"bmp screenshot", Format::kBmp, Class::kScreenshot, false, true, false,
       Format::kPng},
      {"tiff document", Format::kTiff, Class::kDocument, false, true, false,
       Format::kJpeg},
      {"gif", Format::kGif, Class::kPhoto, false, true, true, Format::kGif},
      {"unknown", Format::kUnknown, Class::kDocument, false, true, true,
       Format::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img;
    img.format = c.format;
    // The class is written to both places that hold it, as ClassifyImage leaves them equal, so the
    // outcome can't hinge on which of the two is read.
    img.kind = c.cls;
    img.classify.kind = c.cls;
    img.classify.has_alpha = c.alpha;
    PresetParams p = ParamsFor(Preset::kBalanced);
    p.png_to_jpeg = c.png_to_jpeg;
    p.force_mode = c.force;
    EXPECT_EQ(OutFormatFor(img, p), c.want);
  }
}

// The wanted width is the display width times the factor of the class, and for documents at least
// min_doc_width. A photo shown 300 wide under the balanced preset gives 300 * 1.4 = 420; a scan
// shown 500 wide under clarity gives 500 * 2.5 = 1250. A product that reaches or passes the
// original width gives 0: 1300 * 2.5 = 3250 does not fit in 3000.
TEST(TargetSizeTest, DisplayWidthTimesFactorNeverEnlarged) {
  struct Case {
    const char* name;
    imgproc::Class cls;
    int orig_w;
    double display_w;
    Preset preset;
    // 0 means leave the width as it is; it also covers a missing display size and an undecoded
    // original, where there is nothing to scale from.
    int want;
  };
  const Case cases[] = {
      {"scan raised to the minimum width", Class::kDocument, 3000, 400,
       Preset::kBalanced, 800},
      {"scan at 2.5x", Class::kDocument, 3000, 500, Preset::kClarity, 1250},
      {"scan would grow", Class::kDocument, 3000, 1300, Preset::kClarity, 0},
      {"target equals the width", Class::kDocument, 1250, 500, Preset::kClarity,
       0},
      {"no display size", Class::kDocument, 3000, 0, Preset::kBalanced, 0},
      {"not decoded", Class::kDocument, 0, 400, Preset::kBalanced, 0},
      {"photo", Class::kPhoto, 2000, 300, Preset::kBalanced, 420},
      {"photo rounds half up", Class::kPhoto, 2000, 302.5, Preset::kExtreme,
       333},  // 332.75
      {"screenshot", Class::kScreenshot, 2000, 500, Preset::kExtreme, 650},
      {"unknown class uses the screenshot factor", Class::kUnknown, 2000, 500,
       Preset::kBalanced, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img;
    img.kind = c.cls;
    img.orig_w = c.orig_w;
    img.display_w = c.display_w;
    const imgproc::Size s = ComputeTargetSize(img, ParamsFor(c.preset));
    EXPECT_EQ(s.width, c.want);
    // The height is left at 0 so that whoever resizes derives it from the width and keeps the
    // proportions.
    EXPECT_EQ(s.height, 0);
  }
}

// Builds the record as the planner has it before compression. The classification is checked with
// EXPECT because a function that returns a value can't use a gtest ASSERT; on failure the caller
// still gets the record, with an error logged.
DocImage Prepared(std::string bytes, double display_w,
                  const std::string& name = "image1.png") {
  auto info = std::make_shared<ooxml::ImageInfo>();
  info->zip_path = "word/media/" + name;
  info->media_name = name;
  info->caption = "图注";
  info->page = 3;
  DocImage img;
  img.info = info;
  // bytes came in by value, so the move empties only this function's copy and callers can still
  // compare against their own.
  img.orig_bytes = std::move(bytes);
  // Has to be set before ClassifyImage, which measures the effective DPI of the original against
  // it.
  img.display_w = display_w;
  EXPECT_TRUE(ClassifyImage(img)) << name;
  return img;
}

TEST(ClassifyImageTest, FillsTheClassificationOnceOrLeavesTheRecord) {
  using planner_test::Png;
  struct Case {
    const char* name;
    std::string bytes;
    imgproc::Format format;
    imgproc::Class cls;
    bool gray;
  };
  const Case cases[] = {
      {"scan", Png(planner_test::Scan(600, 800)), Format::kPng,
       Class::kDocument, true},
      {"photo", planner_test::Jpeg(planner_test::Photo(640, 480), 90),
       Format::kJpeg, Class::kPhoto, false},
      {"screenshot", Png(planner_test::Screen(800, 500)), Format::kPng,
       Class::kScreenshot, false},
      {"emf bitmap", planner_test::Emf(planner_test::Photo(120, 90)),
       Format::kEmf, Class::kPhoto, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img = Prepared(c.bytes, 200);
    EXPECT_EQ(img.format, c.format);
    EXPECT_EQ(img.kind, c.cls);
    EXPECT_EQ(img.classify.kind, c.cls);
    EXPECT_EQ(img.classify.is_grayscale, c.gray);
    auto decoded = imgproc::Decode(c.bytes);
    ASSERT_TRUE(decoded.image);
    EXPECT_EQ(img.orig_w, decoded.image->width);
    EXPECT_EQ(img.orig_h, decoded.image->height);
    EXPECT_GT(img.orig_metric.effective_dpi, 0);  // measured against display_w
  }

  DocImage broken;
  broken.orig_bytes =
      planner_test::Jpeg(planner_test::Photo(64, 64), 90).substr(0, 300);
  broken.display_w = 100;
  auto st = ClassifyImage(broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("解码失败: "))
      << st.error().message();
  // The format stays unknown although the bytes begin like a JPEG, which marks the picture as one
  // to leave alone. kDocument is just the value the record starts with; the picture was a photo.
  EXPECT_EQ(broken.format, Format::kUnknown);
  EXPECT_EQ(broken.kind, Class::kDocument);
  EXPECT_EQ(broken.orig_w, 0);
}

// Checks that three things agree after a compression: the record img, the bytes it now holds, and
// the report item returned.
TEST(CompressOneTest, RealPicturesUnderThePresets) {
  using namespace planner_test;
  struct Case {
    const char* name;
    std::string bytes;
    double display_w;
    Preset preset;
    bool force;
    bool replaced;
    imgproc::Format new_format;
    int new_w;  // 0: not checked
    bool gray_result;
    bool quantized = false;
  };
  const std::string scan = Png(Scan(1400, 1000));
  // The widths follow from display width times factor: 400 * 2.0 = 800 and 500 * 2.5 = 1250 for
  // the scan, 300 * 1.3 = 390 for the screenshot, 200 * 1.1 = 220 for the transparent photo. With
  // no display size the scan keeps its 1400 pixels and only the encoding changes.
  const Case cases[] = {
      {"scan shown 400 wide, balanced", scan, 400, Preset::kBalanced, false,
       true, Format::kJpeg, 800, true},
      {"scan shown 500 wide, clarity", scan, 500, Preset::kClarity, false, true,
       Format::kJpeg, 1250, true},
      {"scan without display size", scan, 0, Preset::kExtreme, false, true,
       Format::kJpeg, 1400, true},
      {"screenshot png stays png", Png(Screen(1200, 800)), 300,
       Preset::kExtreme, false, true, Format::kPng, 390, false, true},
      {"screenshot png forced", Png(Screen(1200, 800)), 300, Preset::kExtreme,
       true, true, Format::kJpeg, 390, false},
      {"transparent png forced stays png",
       Png(WithTransparency(Photo(900, 600))), 200, Preset::kExtreme, true,
       true, Format::kPng, 220, false},
      {"bmp photo", Bmp(Photo(900, 600)), 300, Preset::kBalanced, false, true,
       Format::kJpeg, 420, false},
      {"bmp screenshot", Bmp(Screen(900, 600)), 300, Preset::kBalanced, false,
       true, Format::kPng, 480, false, true},
      {"emf bitmap", Emf(Photo(400, 300)), 0, Preset::kBalanced, false, true,
       Format::kJpeg, 400, false},
      {"photo already small", Jpeg(Photo(300, 200), 20), 0, Preset::kClarity,
       false, false, Format::kUnknown, 0, false},
      {"gif", TinyGif(), 100, Preset::kExtreme, true, false, Format::kUnknown,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img = Prepared(c.bytes, c.display_w);
    PresetParams p = ParamsFor(c.preset);
    p.force_mode = c.force;
    auto item = img.CompressOne(p);
    ASSERT_EQ(item.has_value(), c.replaced);
    EXPECT_EQ(img.changed, c.replaced);
    if (!c.replaced) {
      // When no item is returned the record must carry no leftover bytes either, or it would
      // contradict itself.
      EXPECT_TRUE(img.new_bytes.empty());
      continue;
    }
    EXPECT_EQ(img.new_format, c.new_format);
    EXPECT_EQ(imgproc::DetectFormat(img.new_bytes), c.new_format);
    EXPECT_LT(img.new_bytes.size(), c.bytes.size());
    auto decoded = imgproc::Decode(img.new_bytes);
    ASSERT_TRUE(decoded.image);
    // Scans must come back with one gray channel, as grayscale_doc is on in these presets; the
    // colour pictures must not lose their colour.
    EXPECT_EQ(decoded.image->kind == imgproc::Image::Kind::kGray8,
              c.gray_result);
    EXPECT_EQ(img.new_w, decoded.image->width);
    EXPECT_EQ(img.new_h, decoded.image->height);
    if (c.new_w > 0) {
      EXPECT_EQ(img.new_w, c.new_w);
    }

    EXPECT_EQ(item->image_name, "image1.png");
    EXPECT_EQ(item->caption, "图注");
    EXPECT_EQ(item->page, 3);
    EXPECT_EQ(item->kind, img.kind);
    EXPECT_EQ(item->is_doc, img.kind == Class::kDocument);
    EXPECT_EQ(item->orig_format, img.format);
    EXPECT_EQ(item->new_format, img.new_format);
    EXPECT_EQ(item->orig_size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(item->new_size, static_cast<int64_t>(img.new_bytes.size()));
    EXPECT_EQ(item->orig_w, img.orig_w);
    EXPECT_EQ(item->new_w, img.new_w);
    EXPECT_EQ(item->display_w, c.display_w);
    // Percent saved, not percent left: 500 bytes shrunk to 300 gives (1 - 0.6) * 100 = 40. The
    // cast keeps the division out of integers, where it would yield 0.
    EXPECT_DOUBLE_EQ(
        item->compress_pct,
        (1 - static_cast<double>(item->new_size) / item->orig_size) * 100);
    EXPECT_EQ(item->new_metric.effective_dpi, img.new_metric.effective_dpi);
    // Rating the finished item again must give the same risk, so the fields the rating reads have
    // to be filled in before CompressOne rates it.
    const imgproc::Assessment a = imgproc::Assess(*item);
    EXPECT_EQ(item->risk, a.risk);
    // A quantised palette says so after the rating's reasons.
    std::vector<std::string> reasons = testing_util::Zh(a.reasons);
    if (item->quantized)
      reasons.emplace_back(base::Say("quality.quantized").in(base::Lang::kZh));
    EXPECT_EQ(testing_util::Zh(item->reasons), reasons);
    EXPECT_EQ(item->quantized, c.quantized);
  }
}

TEST(CompressOneTest, UntouchablePicturesGiveNoItem) {
  DocImage empty;
  EXPECT_FALSE(empty.CompressOne(ParamsFor(Preset::kExtreme)));

  DocImage unknown =
      Prepared(planner_test::Png(planner_test::Scan(600, 400)), 100);
  // The picture itself classified well; only the class is overwritten, so the refusal comes from
  // the class alone.
  unknown.kind = Class::kUnknown;
  EXPECT_FALSE(unknown.CompressOne(ParamsFor(Preset::kExtreme)));

  DocImage undecodable;
  undecodable.orig_bytes = std::string(5000, 'x');
  EXPECT_FALSE(undecodable.CompressOne(ParamsFor(Preset::kExtreme)));
  EXPECT_FALSE(undecodable.changed);
}

// CompressImage is given quality, width and height directly. A height of 0 follows the width, so
// 800 x 600 asked to be 400 wide becomes 400 x 300.
TEST(CompressImageTest, MeasuresTheResultAgainstTheDisplayWidth) {
  DocImage img =
      Prepared(planner_test::Png(planner_test::Photo(800, 600)), 200);
  auto r = CompressImage(img, 70, 400, 0, false, ParamsFor(Preset::kBalanced));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, Format::kJpeg);
  EXPECT_EQ(r->width, 400);
  EXPECT_EQ(r->height, 300);
  // 400 pixels over a display width of 200 is twice the base of 96 DPI, so 192. The value is
  // written to the record passed in.
  EXPECT_DOUBLE_EQ(img.new_metric.effective_dpi, 96.0 * 400 / 200);

  DocImage broken;
  broken.orig_bytes = std::string(100, 'x');
  broken.format = Format::kPng;
  EXPECT_FALSE(
      CompressImage(broken, 70, 0, 0, false, ParamsFor(Preset::kBalanced)));
}

// A JPEG shrunk a lot is decoded at a reduced size: the result and the
// view keep the sizes taken from the original's own size (odd sides here,
// which the decoder rounds up), and the comparison reads as it does from a
// full decode (a record without its size decodes everything).
TEST(CompressImageTest, ReducedJpegDecodeKeepsSizesAndRating) {
  const struct {
    const char* name;
    imgproc::Image picture;
    double display_w;
    int width;  // asked of the result
  } cases[] = {
      {"scan to a quarter", planner_test::Scan(1203, 1701), 100, 250},
      {"photo to a half", planner_test::Photo(1203, 901), 300, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img =
        Prepared(planner_test::Jpeg(c.picture, 90), c.display_w, "image1.jpeg");
    // Copied after classification, so both records share bytes, class and display width and differ
    // only in the size. Zeroing it is what forces the full decode used as the reference.
    DocImage full = img;
    full.orig_w = full.orig_h = 0;
    const PresetParams params = ParamsFor(Preset::kBalanced);
    auto reduced = CompressImage(img, 80, c.width, 0, false, params);
    auto reference = CompressImage(full, 80, c.width, 0, false, params);
    ASSERT_TRUE(reduced && reference);
    ASSERT_TRUE(reduced->compared && reference->compared);
    // Computed from the true size. For the scan, 1701 * 250 / 1203 is 353.49, while a quarter
    // decode of 301 x 426 would give 353.82, enough to round to another height.
    const imgproc::Size want =
        imgproc::TargetSize(c.picture.width, c.picture.height, c.width, 0);
    EXPECT_EQ(reduced->width, want.width);
    EXPECT_EQ(reduced->height, want.height);
    EXPECT_EQ(reduced->view.view_width, reference->view.view_width);
    EXPECT_EQ(reduced->crops.view_height, reference->crops.view_height);
    EXPECT_EQ(reduced->view.print, reference->view.print);
    // The pixels of the two decodes are not identical, so loss and detail may differ a little; the
    // sizes and the print flag may not.
    EXPECT_NEAR(reduced->view.loss, reference->view.loss, 0.02);
    EXPECT_NEAR(reduced->view.detail, reference->view.detail, 0.05);
  }
}

}  // namespace
}  // namespace planner
