// Presets and what happens to one picture: the parameter table, the output
// format and width rules, classification and compression of real pictures.
#include "planner/planner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "planner/pictures.h"

namespace planner {
namespace {

using imgproc::ClassDocument;
using imgproc::ClassPhoto;
using imgproc::ClassScreenshot;
using imgproc::ClassUnknown;
using imgproc::FormatBMP;
using imgproc::FormatEMF;
using imgproc::FormatGIF;
using imgproc::FormatJPEG;
using imgproc::FormatPNG;
using imgproc::FormatTIFF;
using imgproc::FormatUnknown;

TEST(PresetTest, NamesAndParameterRows) {
  EXPECT_EQ(String(PresetClarity), "方案1-清晰优先");
  EXPECT_EQ(String(PresetBalanced), "方案2-均衡推荐");
  EXPECT_EQ(String(PresetExtreme), "方案3-极限压缩");
  EXPECT_EQ(String(static_cast<Preset>(3)), "?");
  EXPECT_EQ(String(static_cast<Preset>(-1)), "?");

  struct Row {
    int preset;
    int qd, qp, qs;
    double sd, sp, ss;
    int minw;
  };
  const Row rows[] = {
      {0, 92, 82, 88, 2.5, 1.8, 2.0, 900},
      {1, 88, 74, 84, 2.0, 1.4, 1.6, 800},
      {2, 80, 62, 76, 1.5, 1.1, 1.3, 700},
      {7, 80, 62, 76, 1.5, 1.1, 1.3, 700},  // any other value: the extreme row
      {-1, 80, 62, 76, 1.5, 1.1, 1.3, 700},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.preset);
    const presetParams p = paramsFor(static_cast<Preset>(r.preset));
    EXPECT_EQ(p.qualityDoc, r.qd);
    EXPECT_EQ(p.qualityPhoto, r.qp);
    EXPECT_EQ(p.qualityScreen, r.qs);
    EXPECT_EQ(p.scaleDoc, r.sd);
    EXPECT_EQ(p.scalePhoto, r.sp);
    EXPECT_EQ(p.scaleScreen, r.ss);
    EXPECT_EQ(p.minDocWidth, r.minw);
    EXPECT_TRUE(p.pngToJPEG);
    EXPECT_FALSE(p.keepScreenPNG);
    EXPECT_TRUE(p.grayscaleDoc);
    EXPECT_FALSE(p.forceMode);
  }
}

TEST(OutFormatTest, ByOriginalFormatClassTransparencyAndForce) {
  struct Case {
    const char* name;
    imgproc::Format format;
    imgproc::Class cls;
    bool alpha;
    bool pngToJPEG;
    bool force;
    imgproc::Format want;
  };
  const Case cases[] = {
      {"emf", FormatEMF, ClassScreenshot, true, false, false, FormatJPEG},
      {"jpeg", FormatJPEG, ClassScreenshot, false, false, false, FormatJPEG},
      {"png document", FormatPNG, ClassDocument, false, true, false,
       FormatJPEG},
      {"png photo", FormatPNG, ClassPhoto, false, true, false, FormatJPEG},
      {"png screenshot", FormatPNG, ClassScreenshot, false, true, false,
       FormatPNG},
      {"png screenshot forced", FormatPNG, ClassScreenshot, false, true, true,
       FormatJPEG},
      {"png with alpha forced", FormatPNG, ClassPhoto, true, true, true,
       FormatPNG},
      {"png unknown class forced", FormatPNG, ClassUnknown, false, true, true,
       FormatPNG},
      {"png, conversion off", FormatPNG, ClassPhoto, false, false, true,
       FormatPNG},
      {"bmp photo", FormatBMP, ClassPhoto, false, true, false, FormatJPEG},
      {"bmp screenshot", FormatBMP, ClassScreenshot, false, true, false,
       FormatPNG},
      {"tiff document", FormatTIFF, ClassDocument, false, true, false,
       FormatJPEG},
      {"gif", FormatGIF, ClassPhoto, false, true, true, FormatGIF},
      {"unknown", FormatUnknown, ClassDocument, false, true, true,
       FormatUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img;
    img.Format = c.format;
    img.Class = c.cls;
    img.Classify.Class = c.cls;
    img.Classify.HasAlpha = c.alpha;
    presetParams p = paramsFor(PresetBalanced);
    p.pngToJPEG = c.pngToJPEG;
    p.forceMode = c.force;
    EXPECT_EQ(outFormatFor(img, p), c.want);
  }
}

TEST(TargetSizeTest, DisplayWidthTimesFactorNeverEnlarged) {
  struct Case {
    const char* name;
    imgproc::Class cls;
    int origW;
    double displayW;
    Preset preset;
    int want;
  };
  const Case cases[] = {
      {"scan raised to the minimum width", ClassDocument, 3000, 400,
       PresetBalanced, 800},
      {"scan at 2.5x", ClassDocument, 3000, 500, PresetClarity, 1250},
      {"scan would grow", ClassDocument, 3000, 1300, PresetClarity, 0},
      {"target equals the width", ClassDocument, 1250, 500, PresetClarity, 0},
      {"no display size", ClassDocument, 3000, 0, PresetBalanced, 0},
      {"not decoded", ClassDocument, 0, 400, PresetBalanced, 0},
      {"photo", ClassPhoto, 2000, 300, PresetBalanced, 420},
      {"photo rounds half up", ClassPhoto, 2000, 302.5, PresetExtreme,
       333},  // 332.75
      {"screenshot", ClassScreenshot, 2000, 500, PresetExtreme, 650},
      {"unknown class uses the screenshot factor", ClassUnknown, 2000, 500,
       PresetBalanced, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img;
    img.Class = c.cls;
    img.origW = c.origW;
    img.DisplayW = c.displayW;
    const imgproc::Size s = computeTargetSize(img, paramsFor(c.preset));
    EXPECT_EQ(s.width, c.want);
    EXPECT_EQ(s.height, 0);
  }
}

DocImage Prepared(std::string bytes, double displayW,
                  const std::string& name = "image1.png") {
  auto info = std::make_shared<ooxml::ImageInfo>();
  info->ZipPath = "word/media/" + name;
  info->MediaName = name;
  info->Caption = "图注";
  info->Page = 3;
  DocImage img;
  img.Info = info;
  img.OrigBytes = std::move(bytes);
  img.DisplayW = displayW;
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
      {"scan", Png(planner_test::Scan(600, 800)), FormatPNG, ClassDocument,
       true},
      {"photo", planner_test::Jpeg(planner_test::Photo(640, 480), 90),
       FormatJPEG, ClassPhoto, false},
      {"screenshot", Png(planner_test::Screen(800, 500)), FormatPNG,
       ClassScreenshot, false},
      {"emf bitmap", planner_test::Emf(planner_test::Photo(120, 90)), FormatEMF,
       ClassPhoto, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img = Prepared(c.bytes, 200);
    EXPECT_EQ(img.Format, c.format);
    EXPECT_EQ(img.Class, c.cls);
    EXPECT_EQ(img.Classify.Class, c.cls);
    EXPECT_EQ(img.Classify.IsGrayscale, c.gray);
    auto decoded = imgproc::Decode(c.bytes);
    ASSERT_TRUE(decoded.image);
    EXPECT_EQ(img.origW, decoded.image->width);
    EXPECT_EQ(img.origH, decoded.image->height);
    EXPECT_GT(img.OrigMetric.EffectiveDPI, 0);  // measured against DisplayW
  }

  DocImage broken;
  broken.OrigBytes =
      planner_test::Jpeg(planner_test::Photo(64, 64), 90).substr(0, 300);
  broken.DisplayW = 100;
  auto st = ClassifyImage(broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("解码失败: "))
      << st.error().message();
  EXPECT_EQ(broken.Format, FormatUnknown);
  EXPECT_EQ(broken.Class, ClassDocument);
  EXPECT_EQ(broken.origW, 0);
}

TEST(CompressOneTest, RealPicturesUnderThePresets) {
  using namespace planner_test;
  struct Case {
    const char* name;
    std::string bytes;
    double displayW;
    Preset preset;
    bool force;
    bool replaced;
    imgproc::Format newFormat;
    int newW;  // 0: not checked
    bool grayResult;
  };
  const std::string scan = Png(Scan(1400, 1000));
  const Case cases[] = {
      {"scan shown 400 wide, balanced", scan, 400, PresetBalanced, false, true,
       FormatJPEG, 800, true},
      {"scan shown 500 wide, clarity", scan, 500, PresetClarity, false, true,
       FormatJPEG, 1250, true},
      {"scan without display size", scan, 0, PresetExtreme, false, true,
       FormatJPEG, 1400, true},
      {"screenshot png stays png", Png(Screen(1200, 800)), 300, PresetExtreme,
       false, true, FormatPNG, 390, false},
      {"screenshot png forced", Png(Screen(1200, 800)), 300, PresetExtreme,
       true, true, FormatJPEG, 390, false},
      {"transparent png forced stays png",
       Png(WithTransparency(Photo(900, 600))), 200, PresetExtreme, true, true,
       FormatPNG, 220, false},
      {"bmp photo", Bmp(Photo(900, 600)), 300, PresetBalanced, false, true,
       FormatJPEG, 420, false},
      {"bmp screenshot", Bmp(Screen(900, 600)), 300, PresetBalanced, false,
       true, FormatPNG, 480, false},
      {"emf bitmap", Emf(Photo(400, 300)), 0, PresetBalanced, false, true,
       FormatJPEG, 400, false},
      {"photo already small", Jpeg(Photo(300, 200), 20), 0, PresetClarity,
       false, false, FormatUnknown, 0, false},
      {"gif", TinyGif(), 100, PresetExtreme, true, false, FormatUnknown, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocImage img = Prepared(c.bytes, c.displayW);
    presetParams p = paramsFor(c.preset);
    p.forceMode = c.force;
    auto item = img.compressOne(p);
    ASSERT_EQ(item.has_value(), c.replaced);
    EXPECT_EQ(img.Changed, c.replaced);
    if (!c.replaced) {
      EXPECT_TRUE(img.NewBytes.empty());
      continue;
    }
    EXPECT_EQ(img.NewFormat, c.newFormat);
    EXPECT_EQ(imgproc::DetectFormat(img.NewBytes), c.newFormat);
    EXPECT_LT(img.NewBytes.size(), c.bytes.size());
    auto decoded = imgproc::Decode(img.NewBytes);
    ASSERT_TRUE(decoded.image);
    EXPECT_EQ(decoded.image->kind == imgproc::Image::Kind::kGray8,
              c.grayResult);
    EXPECT_EQ(img.NewW, decoded.image->width);
    EXPECT_EQ(img.NewH, decoded.image->height);
    if (c.newW > 0) {
      EXPECT_EQ(img.NewW, c.newW);
    }

    EXPECT_EQ(item->ImageName, "image1.png");
    EXPECT_EQ(item->Caption, "图注");
    EXPECT_EQ(item->Page, 3);
    EXPECT_EQ(item->Class, img.Class);
    EXPECT_EQ(item->IsDoc, img.Class == ClassDocument);
    EXPECT_EQ(item->OrigFormat, img.Format);
    EXPECT_EQ(item->NewFormat, img.NewFormat);
    EXPECT_EQ(item->OrigSize, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(item->NewSize, static_cast<int64_t>(img.NewBytes.size()));
    EXPECT_EQ(item->OrigW, img.origW);
    EXPECT_EQ(item->NewW, img.NewW);
    EXPECT_EQ(item->DisplayW, c.displayW);
    EXPECT_DOUBLE_EQ(
        item->CompressPct,
        (1 - static_cast<double>(item->NewSize) / item->OrigSize) * 100);
    EXPECT_EQ(item->NewMetric.EffectiveDPI, img.NewMetric.EffectiveDPI);
    const imgproc::Assessment a = imgproc::Assess(*item);
    EXPECT_EQ(item->Risk, a.Risk);
    EXPECT_EQ(item->Reasons, a.Reasons);
    EXPECT_FALSE(item->Reasons.empty());
  }
}

TEST(CompressOneTest, UntouchablePicturesGiveNoItem) {
  DocImage empty;
  EXPECT_FALSE(empty.compressOne(paramsFor(PresetExtreme)));

  DocImage unknown =
      Prepared(planner_test::Png(planner_test::Scan(600, 400)), 100);
  unknown.Class = ClassUnknown;
  EXPECT_FALSE(unknown.compressOne(paramsFor(PresetExtreme)));

  DocImage undecodable;
  undecodable.OrigBytes = std::string(5000, 'x');
  EXPECT_FALSE(undecodable.compressOne(paramsFor(PresetExtreme)));
  EXPECT_FALSE(undecodable.Changed);
}

TEST(CompressImageTest, MeasuresTheResultAgainstTheDisplayWidth) {
  DocImage img =
      Prepared(planner_test::Png(planner_test::Photo(800, 600)), 200);
  auto r = CompressImage(img, 70, 400, 0, false, paramsFor(PresetBalanced));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, FormatJPEG);
  EXPECT_EQ(r->width, 400);
  EXPECT_EQ(r->height, 300);
  EXPECT_DOUBLE_EQ(img.NewMetric.EffectiveDPI, 96.0 * 400 / 200);

  DocImage broken;
  broken.OrigBytes = std::string(100, 'x');
  broken.Format = FormatPNG;
  EXPECT_FALSE(
      CompressImage(broken, 70, 0, 0, false, paramsFor(PresetBalanced)));
}

}  // namespace
}  // namespace planner
