#include "imgproc/quality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imgproc/image.h"
#include "testing/testing.h"

namespace imgproc {
namespace {

// A gray picture painted pixel by pixel.
Image Gray(int w, int h, const std::function<int(int, int)>& at) {
  Image img = Image::Make(Image::Kind::kGray8, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.pix[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(at(x, y));
    }
  }
  return img;
}

// Luminance of an opaque gray value as MeasureQuality computes it.
double GrayY(int v) {
  const double c = v * 257.0;
  return 0.299 * c / 65535 + 0.587 * c / 65535 + 0.114 * c / 65535;
}

TEST(RiskLevelTest, TextForms) {
  using base::Lang;
  EXPECT_EQ(String(RiskLevel::kOk, Lang::kZh), "✅ 正常");
  EXPECT_EQ(String(RiskLevel::kWarn, Lang::kZh), "⚠️ 建议检查");
  EXPECT_EQ(String(RiskLevel::kWarn, Lang::kZh), "\u26a0\ufe0f 建议检查");
  EXPECT_EQ(String(RiskLevel::kDanger, Lang::kZh), "🔴 有风险");
  EXPECT_EQ(String(static_cast<RiskLevel>(3), Lang::kZh), "?");
  EXPECT_EQ(String(static_cast<RiskLevel>(-1), Lang::kZh), "?");
  EXPECT_EQ(String(RiskLevel::kOk, Lang::kEn), "✅ OK");
  EXPECT_EQ(String(RiskLevel::kWarn, Lang::kEn), "\u26a0\ufe0f Check");
  EXPECT_EQ(String(RiskLevel::kDanger, Lang::kEn), "🔴 At risk");
  EXPECT_EQ(String(static_cast<RiskLevel>(3), Lang::kEn), "?");
}

TEST(MeasureQualityTest, FlatPicturesMeasureZero) {
  // Every gray level and a few colours, transparent included: the Laplacian
  // and the steps vanish (rounding must not leave a negative variance).
  std::vector<Image> pictures;
  for (int v = 0; v < 256; v += 5) {
    pictures.push_back(Gray(300, 200, [v](int, int) { return v; }));
  }
  for (std::array<uint8_t, 4> rgba : {std::array<uint8_t, 4>{200, 30, 90, 255},
                                      {13, 200, 77, 128},
                                      {255, 255, 255, 0}}) {
    Image img = Image::Make(Image::Kind::kNRGBA8, 900, 500);
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      std::copy(rgba.begin(), rgba.end(), img.pix.begin() + i);
    }
    pictures.push_back(std::move(img));
  }
  for (const Image& img : pictures) {
    QualityMetrics m = MeasureQuality(img, 0);
    EXPECT_EQ(m.sharpness, 0) << img.width << " " << int(img.pix[0]);
    EXPECT_EQ(m.blockiness, 0) << img.width << " " << int(img.pix[0]);
    EXPECT_EQ(m.effective_dpi, 0);
    EXPECT_TRUE(m.resolution_ok);
  }
}

TEST(MeasureQualityTest, LaplacianVarianceOfKnownPatterns) {
  const double y1 = GrayY(255);  // white; black is 0
  struct Case {
    const char* name;
    Image img;
    double want;
  };
  const Case cases[] = {
      // Interior samples alternate L = +4Y and -4Y in equal numbers (every
      // interior row has an even count): variance 16 Y^2.
      {"checkerboard_300x200",
       Gray(300, 200, [](int x, int y) { return (x + y) % 2 ? 255 : 0; }),
       16 * y1 * y1},
      // Columns alternate: L = +2Y on white columns, -2Y on black ones,
      // 298 interior columns: variance 4 Y^2.
      {"vertical_stripes_300x200",
       Gray(300, 200, [](int x, int) { return x % 2 ? 255 : 0; }), 4 * y1 * y1},
      // One white dot in the middle of 5 x 5 black: over the 3 x 3 interior
      // L is 4Y at the dot, -Y at its four neighbours, 0 at the corners:
      // mean 0, variance (16 + 4) Y^2 / 9.
      {"single_dot_5x5",
       Gray(5, 5, [](int x, int y) { return x == 2 && y == 2 ? 255 : 0; }),
       20 * y1 * y1 / 9},
      // Too small for an interior sample.
      {"2x2_has_no_interior",
       Gray(2, 2, [](int x, int y) { return (x + y) % 2 ? 255 : 0; }), 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(MeasureQuality(c.img, 0).sharpness, c.want, 1e-12) << c.name;
  }
}

TEST(MeasureQualityTest, WidePictureIsSampledEveryTenthPixel) {
  // 4000 x 3000: a 400 x 300 grid with steps of 10. Only the grid pixels
  // carry a checkerboard; everything between them is mid gray, so the
  // checkerboard's variance appears only if exactly those pixels are read.
  Image img = Gray(4000, 3000, [](int x, int y) {
    if (x % 10 || y % 10) return 128;
    return (x / 10 + y / 10) % 2 ? 255 : 0;
  });
  const double y1 = GrayY(255);
  EXPECT_NEAR(MeasureQuality(img, 0).sharpness, 16 * y1 * y1, 1e-12);

  // 300 x 200 is read at every pixel: the same one-pixel checkerboard.
  Image small =
      Gray(300, 200, [](int x, int y) { return (x + y) % 2 ? 255 : 0; });
  EXPECT_NEAR(MeasureQuality(small, 0).sharpness, 16 * y1 * y1, 1e-12);
}

TEST(MeasureQualityTest, BlockinessComparesSteps) {
  struct Case {
    const char* name;
    std::function<int(int)> column;  // gray value of column x
    double want;
  };
  const Case cases[] = {
      // Luminance changes only at multiples of 8: inner steps are 0.
      {"flat_8_column_blocks", [](int x) { return x / 8 % 2 ? 150 : 100; }, 1},
      // One gray level at block edges and nothing inside: a grid too faint
      // to see (steps count as at least two levels).
      {"faint_grid", [](int x) { return x / 8 % 2 ? 101 : 100; }, 0},
      // A smooth ramp: boundary steps equal inner steps, ratio 1 < 1.1.
      {"smooth_ramp", [](int x) { return 2 * x; }, 0},
      // Inner steps 2, boundary steps 3: (1.5 - 1.1) / 0.6.
      {"ramp_with_block_steps", [](int x) { return 2 * x + x / 8; },
       (1.5 - 1.1) / 0.6},
      // Inner 4, boundary 5: (1.25 - 1.1) / 0.6.
      {"mild_block_steps", [](int x) { return 4 * x + x / 8; },
       (1.25 - 1.1) / 0.6},
  };
  for (const Case& c : cases) {
    Image img = Gray(50, 20, [&](int x, int) { return c.column(x); });
    EXPECT_NEAR(MeasureQuality(img, 0).blockiness, c.want, 1e-6) << c.name;
  }
  // Without a boundary column (the step into column 8 needs 9 columns) it
  // is 0.
  Image narrow = Gray(8, 20, [](int x, int) { return x * 20; });
  EXPECT_EQ(MeasureQuality(narrow, 0).blockiness, 0);
  // The same blocks down the rows read the same.
  for (const Case& c : cases) {
    Image img = Gray(20, 50, [&](int, int y) { return c.column(y); });
    EXPECT_NEAR(MeasureQuality(img, 0).blockiness, c.want, 1e-6) << c.name;
  }
}

TEST(MeasureQualityTest, BlocksAreFoundAcrossTheWholeWidth) {
  // Pictures 401 to 799 pixels wide used to be measured on their first 400
  // columns only; blocks in the right half must count as much as anywhere.
  for (int w : {401, 640, 799, 1210}) {
    Image img = Gray(w, 64, [&](int x, int) {
      if (x < w / 2) return 128;
      return x / 8 % 2 ? 150 : 100;
    });
    EXPECT_GT(MeasureQuality(img, 0).blockiness, 0.9) << w;
  }
}

TEST(MeasureQualityTest, EffectiveResolution) {
  Image img = Gray(300, 200, [](int x, int y) { return (x * y) % 256; });
  struct Case {
    double display;
    double dpi;
    bool ok;
  };
  const Case cases[] = {
      {200, 144, false},  // 96 * 300 / 200
      {192, 150, true},   // exactly the line
      {100, 288, true},
      // Unknown display width.
      {0, 0, true},
      {-5, 0, true},
  };
  for (const Case& c : cases) {
    QualityMetrics m = MeasureQuality(img, c.display);
    EXPECT_DOUBLE_EQ(m.effective_dpi, c.dpi) << c.display;
    EXPECT_EQ(m.resolution_ok, c.ok) << c.display;
  }
}

TEST(MeasureQualityTest, DegeneratePicturesMeasureNothing) {
  for (auto [w, h] : {std::pair{1, 500}, {500, 1}, {0, 0}, {1, 1}}) {
    Image img = Image::Make(Image::Kind::kGray8, w, h);
    for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = i % 2 ? 255 : 0;
    for (double display : {0.0, 100.0}) {
      QualityMetrics m = MeasureQuality(img, display);
      EXPECT_EQ(m.sharpness, 0) << w << "x" << h;
      EXPECT_EQ(m.blockiness, 0) << w << "x" << h;
      EXPECT_EQ(m.effective_dpi, 0) << w << "x" << h;
      EXPECT_FALSE(m.resolution_ok) << w << "x" << h;
    }
  }
}

// The figures computed the plain way: the whole sample grid in one array,
// blockiness from whole rows and columns.
QualityMetrics Reference(const Image& img) {
  const int w = img.width, h = img.height;
  auto luma = [&](int x, int y) {
    RGBA16 p = img.At(x, y);
    return 0.299 * p.r / 65535 + 0.587 * p.g / 65535 + 0.114 * p.b / 65535;
  };
  double c = std::min(1.0, 400.0 / w);
  int nc = std::max(2, static_cast<int>(c * w));
  int nr = std::max(2, static_cast<int>(c * h));
  std::vector<double> g(static_cast<size_t>(nr) * nc);
  for (int i = 0; i < nr; ++i) {
    for (int j = 0; j < nc; ++j) {
      g[i * nc + j] = luma(static_cast<int>(int64_t{j} * w / nc),
                           static_cast<int>(int64_t{i} * h / nr));
    }
  }
  auto Y = [&](int i, int j) { return g[i * nc + j]; };
  double sl = 0, sl2 = 0;
  int n = 0;
  for (int i = 1; i <= nr - 2; ++i) {
    for (int j = 1; j <= nc - 2; ++j) {
      double l =
          4 * Y(i, j) - Y(i - 1, j) - Y(i + 1, j) - Y(i, j - 1) - Y(i, j + 1);
      sl += l, sl2 += l * l, ++n;
    }
  }
  QualityMetrics m;
  if (n) m.sharpness = sl2 / n - (sl / n) * (sl / n);
  auto figure = [](double sb, int nb, double si, int ni) {
    if (!nb || !ni) return 0.0;
    return std::clamp((sb / nb / (1e-9 + si / ni) - 1.1) / 0.6, 0.0, 1.0);
  };
  double sb = 0, si = 0;
  int nb = 0, ni = 0;
  const int rows = std::min(h, 256);
  for (int i = 0; i < rows; ++i) {
    const int y = static_cast<int>(int64_t{i} * h / rows);
    for (int x = 1; x < w; ++x) {
      double d = std::abs(luma(x, y) - luma(x - 1, y));
      (x % 8 ? si : sb) += d;
      ++(x % 8 ? ni : nb);
    }
  }
  const double across = figure(sb, nb, si, ni);
  sb = si = 0, nb = ni = 0;
  const int cols = std::min(w, 256);
  for (int j = 0; j < cols; ++j) {
    const int x = static_cast<int>(int64_t{j} * w / cols);
    for (int y = 1; y < h; ++y) {
      double d = std::abs(luma(x, y) - luma(x, y - 1));
      (y % 8 ? si : sb) += d;
      ++(y % 8 ? ni : nb);
    }
  }
  m.blockiness = std::max(across, figure(sb, nb, si, ni));
  return m;
}

TEST(MeasureQualityTest, MatchesWholeGridComputation) {
  // Noisy colour pictures of awkward sizes, narrow and tall included, with
  // partial transparency.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto [w, h] :
       {std::pair{1234, 567}, {401, 2000}, {37, 901}, {3000, 40}}) {
    Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
    for (size_t i = 0; i < img.pix.size(); ++i) {
      img.pix[i] = static_cast<uint8_t>(byte(rng) / 2 + (i / 4 % w) / 8 % 128);
    }
    QualityMetrics got = MeasureQuality(img, 0);
    QualityMetrics want = Reference(img);
    EXPECT_DOUBLE_EQ(got.sharpness, want.sharpness) << w << "x" << h;
    EXPECT_NEAR(got.blockiness, want.blockiness, 1e-12) << w << "x" << h;
    EXPECT_GT(got.sharpness, 0) << w << "x" << h;
  }
}

// Assess ------------------------------------------------------------------

const std::string kR1 = "压缩率超97%，请确认内容是否完整";
const std::string kR2a = "分辨率被压缩至显示需求以下，放大查看会模糊";
const std::string kR2b =
    "原图分辨率偏低（未缩小）；如需放大核对建议替换高清源图";
const std::string kR2c = "屏幕清晰；如需打印/放大核对，建议换清晰档";
const std::string kR2d = "分辨率接近显示下限";
const std::string kR3 = "锐度指标下跌明显，建议抽查该图文字清晰度";
const std::string kR4 = "出现可见JPEG块效应";
const std::string kR5 = "块效应严重，文字边缘可能出现马赛克";
const std::string kR6 = "块效应偏高（截图/照片类影响有限，可接受）";
const std::string kR7 = "宽度被压到400px以下，证件文字恐难辨认";
const std::string kR8 = "指标正常，可读性有保障";

struct AssessCase {
  const char* name;
  std::function<void(QualityReportItem&)> set;
  RiskLevel risk;
  std::vector<std::string> reasons;
};

// A document or photo item that fires nothing: halved in bytes, same width,
// unknown display width, unchanged sharpness, no blockiness.
QualityReportItem Base(bool doc) {
  QualityReportItem it;
  it.image_name = "image1.png";
  it.kind = doc ? Class::kDocument : Class::kPhoto;
  it.is_doc = doc;
  it.orig_size = 200000, it.new_size = 100000, it.compress_pct = 50;
  it.orig_w = 1000, it.orig_h = 800, it.new_w = 1000, it.new_h = 800;
  it.orig_metric.sharpness = it.new_metric.sharpness = 0.05;
  return it;
}

TEST(AssessTest, Rules) {
  const AssessCase cases[] = {
      {"nothing_fires_doc", [](auto&) {}, RiskLevel::kOk, {kR8}},
      {"rule1_doc_over_97",
       [](auto& it) { it.compress_pct = 97.5; },
       RiskLevel::kWarn,
       {kR1}},
      {"rule1_exactly_97_is_not_over",
       [](auto& it) { it.compress_pct = 97; },
       RiskLevel::kOk,
       {kR8}},
      {"rule2a_shrunk_below_96dpi",
       [](auto& it) { it.orig_w = 2000, it.new_w = 1000, it.display_w = 1100; },
       RiskLevel::kDanger,
       {kR2a}},
      {"rule2a_and_rule7_2000_to_380_shown_500",
       [](auto& it) { it.orig_w = 2000, it.new_w = 380, it.display_w = 500; },
       RiskLevel::kDanger,
       {kR2a, kR7}},
      {"rule2b_low_but_not_shrunk",
       [](auto& it) { it.orig_w = 300, it.new_w = 300, it.display_w = 400; },
       RiskLevel::kWarn,
       {kR2b}},
      // 850 is not below 0.85 * 1000: not shrunk; 849 is.
      {"rule2b_at_85_percent",
       [](auto& it) { it.orig_w = 1000, it.new_w = 850, it.display_w = 1000; },
       RiskLevel::kWarn,
       {kR2b}},
      {"rule2a_below_85_percent",
       [](auto& it) { it.orig_w = 1000, it.new_w = 849, it.display_w = 1000; },
       RiskLevel::kDanger,
       {kR2a}},
      {"rule2b_unknown_original_width",
       [](auto& it) { it.orig_w = 0, it.new_w = 300, it.display_w = 400; },
       RiskLevel::kWarn,
       {kR2b}},
      {"rule2c_120dpi_after_a_shrink",
       [](auto& it) { it.orig_w = 2000, it.new_w = 1250, it.display_w = 1000; },
       RiskLevel::kWarn,
       {kR2c}},
      // Without a shrink a clearer preset would change nothing: the
      // original's own resolution is named, and nothing is blamed.
      {"120dpi_as_the_original_had",
       [](auto& it) { it.orig_w = 1250, it.new_w = 1250, it.display_w = 1000; },
       RiskLevel::kOk,
       {"原图分辨率仅够屏幕查看（未缩小）；如需打印/放大核对建议替换高清源图",
        kR8}},
      {"rule2c_exactly_96dpi_even_shrunk",
       [](auto& it) { it.orig_w = 3000, it.new_w = 1000, it.display_w = 1000; },
       RiskLevel::kWarn,
       {kR2c}},
      {"rule2_exactly_150dpi_is_fine",
       [](auto& it) { it.orig_w = 1500, it.new_w = 1500, it.display_w = 960; },
       RiskLevel::kOk,
       {kR8}},
      {"rule3_sharpness_drop",
       [](auto& it) {
         it.orig_metric.sharpness = 0.1, it.new_metric.sharpness = 0.039;
       },
       RiskLevel::kWarn,
       {kR3}},
      {"rule3_drop_of_half_is_fine",
       [](auto& it) {
         it.orig_metric.sharpness = 0.1, it.new_metric.sharpness = 0.05;
       },
       RiskLevel::kOk,
       {kR8}},
      {"rule3_original_at_0.01_is_not_judged",
       [](auto& it) {
         it.orig_metric.sharpness = 0.01, it.new_metric.sharpness = 0;
       },
       RiskLevel::kOk,
       {kR8}},
      {"rule3_negative_new_sharpness_is_not_judged",
       [](auto& it) { it.new_metric.sharpness = -1e-20; },
       RiskLevel::kOk,
       {kR8}},
      {"rule4_visible_blocks",
       [](auto& it) { it.new_metric.blockiness = 0.4; },
       RiskLevel::kWarn,
       {kR4}},
      {"rule4_at_0.35_is_fine",
       [](auto& it) { it.new_metric.blockiness = 0.35; },
       RiskLevel::kOk,
       {kR8}},
      {"rule4_and_rule5_severe_blocks",
       [](auto& it) { it.new_metric.blockiness = 0.6; },
       RiskLevel::kDanger,
       {kR4, kR5}},
      {"rule7_below_400_from_over_800",
       [](auto& it) { it.orig_w = 900, it.new_w = 399; },
       RiskLevel::kDanger,
       {kR7}},
      {"rule7_400_is_enough",
       [](auto& it) { it.orig_w = 900, it.new_w = 400; },
       RiskLevel::kOk,
       {kR8}},
      {"rule7_original_800_is_not_over",
       [](auto& it) { it.orig_w = 800, it.new_w = 300; },
       RiskLevel::kOk,
       {kR8}},
      // The replacement did not decode again: no resolution rules, rule 3
      // because the original had sharpness.
      {"undecodable_replacement",
       [](auto& it) {
         it.new_w = it.new_h = 0, it.display_w = 500, it.new_metric = {};
       },
       RiskLevel::kWarn,
       {kR3}},
      // Every document rule at once, in rule order; the level never drops.
      {"all_document_rules_in_order",
       [](auto& it) {
         it.compress_pct = 98, it.orig_w = 2000, it.new_w = 380,
         it.display_w = 500, it.orig_metric.sharpness = 0.1,
         it.new_metric.sharpness = 0.01, it.new_metric.blockiness = 0.9;
       },
       RiskLevel::kDanger,
       {kR1, kR2a, kR3, kR4, kR5, kR7}},
  };
  for (const AssessCase& c : cases) {
    QualityReportItem it = Base(true);
    c.set(it);
    Assessment a = Assess(it);
    EXPECT_EQ(a.risk, c.risk) << c.name;
    EXPECT_EQ(testing_util::Zh(a.reasons), c.reasons) << c.name;
  }
}

TEST(AssessTest, PhotoAndScreenshotRules) {
  const AssessCase cases[] = {
      {"nothing_fires", [](auto&) {}, RiskLevel::kOk, {kR8}},
      {"no_rule1_for_photos",
       [](auto& it) { it.compress_pct = 99; },
       RiskLevel::kOk,
       {kR8}},
      {"rule2d_shrunk_below_90dpi",
       [](auto& it) { it.orig_w = 2000, it.new_w = 800, it.display_w = 1000; },
       RiskLevel::kDanger,
       {kR2d}},
      {"rule2d_needs_shrinking",
       [](auto& it) { it.orig_w = 800, it.new_w = 800, it.display_w = 1000; },
       RiskLevel::kOk,
       {kR8}},
      {"photo_at_92dpi_shrunk_is_fine",
       [](auto& it) { it.orig_w = 2000, it.new_w = 920, it.display_w = 960; },
       RiskLevel::kOk,
       {kR8}},
      {"rule3_applies_to_photos",
       [](auto& it) {
         it.orig_metric.sharpness = 0.2, it.new_metric.sharpness = 0.01;
       },
       RiskLevel::kWarn,
       {kR3}},
      {"rule6_blockiness_0.6_warns_only",
       [](auto& it) { it.new_metric.blockiness = 0.6; },
       RiskLevel::kWarn,
       {kR6}},
      {"rule6_blockiness_1_still_warns_only",
       [](auto& it) { it.new_metric.blockiness = 1; },
       RiskLevel::kWarn,
       {kR6}},
      {"no_rule4_for_photos",
       [](auto& it) { it.new_metric.blockiness = 0.5; },
       RiskLevel::kOk,
       {kR8}},
      {"no_rule7_for_photos",
       [](auto& it) { it.orig_w = 2000, it.new_w = 300; },
       RiskLevel::kOk,
       {kR8}},
  };
  for (const AssessCase& c : cases) {
    QualityReportItem it = Base(false);
    c.set(it);
    Assessment a = Assess(it);
    EXPECT_EQ(a.risk, c.risk) << c.name;
    EXPECT_EQ(testing_util::Zh(a.reasons), c.reasons) << c.name;
  }
  // The flag decides, not the class field.
  QualityReportItem it = Base(false);
  it.kind = Class::kDocument;
  it.new_metric.blockiness = 0.6;
  EXPECT_EQ(testing_util::Zh(Assess(it).reasons),
            std::vector<std::string>{kR6});
}

TEST(AssessTest, LossesAndTheReadingSize) {
  const std::string alpha = "透明背景丢失，图片在页面上会出现实色底";
  const std::string colour = "印章/彩色笔迹的颜色丢失";
  const std::string strokes =
      "按阅读尺寸与原图对比，文字笔画明显受损，可能难以辨认";
  const std::string some = "按阅读尺寸与原图对比，笔画细节有所损失，建议抽查";
  const std::string photo_loss = "按阅读尺寸与原图对比，细节损失明显";
  const std::string inherited = "原图本身已有JPEG块效应，本次压缩未加重";
  auto compared = [](double loss, double detail) {
    return [=](QualityReportItem& it) {
      it.compared = true, it.view_width = 1200, it.view_loss = loss,
      it.view_detail = detail;
      it.view_print = true;
    };
  };
  const struct {
    const char* name;
    Class cls;
    std::function<void(QualityReportItem&)> set;
    RiskLevel risk;
    std::vector<std::string> reasons;
  } cases[] = {
      {"lost_alpha",
       Class::kScreenshot,
       [](auto& it) { it.lost_alpha = true; },
       RiskLevel::kDanger,
       {alpha}},
      {"lost_colour",
       Class::kDocument,
       [](auto& it) { it.lost_color = true; },
       RiskLevel::kDanger,
       {colour}},
      {"clean_doc",
       Class::kDocument,
       compared(0.05, 0.95),
       RiskLevel::kOk,
       {kR8}},
      {"doc_some_loss",
       Class::kDocument,
       compared(kViewLossWarn + 0.01, 0.6),
       RiskLevel::kWarn,
       {some}},
      {"doc_strokes_damaged",
       Class::kDocument,
       compared(kViewLossDanger + 0.01, 0.5),
       RiskLevel::kDanger,
       {strokes}},
      {"screenshot_strokes_damaged",
       Class::kScreenshot,
       compared(kViewLossDanger + 0.01, 0.5),
       RiskLevel::kDanger,
       {strokes}},
      {"photo_loss_only_warns",
       Class::kPhoto,
       compared(0.5, 0.5),
       RiskLevel::kWarn,
       {photo_loss}},
      // No print at the reading size (a photo of a screen with large
      // letters, texture everywhere): a loss of detail, not of print.
      {"no_print_seen",
       Class::kScreenshot,
       [&](auto& it) {
         compared(kViewLossDanger + 0.05, 0.7)(it);
         it.view_print = false;
       },
       RiskLevel::kWarn,
       {photo_loss}},
      {"photo_some_loss_is_fine",
       Class::kPhoto,
       compared(kViewLossWarn + 0.01, 0.6),
       RiskLevel::kOk,
       {kR8}},
      {"soft_at_the_reading_size",
       Class::kPhoto,
       compared(0.1, 0.3),
       RiskLevel::kWarn,
       {kR3}},
      // Compared at one size, a sharpness drop at the pictures' own sizes
      // says nothing: a shrink raises the figure per pixel.
      {"own_size_sharpness_ignored_when_compared",
       Class::kDocument,
       [&](auto& it) {
         compared(0.05, 0.95)(it);
         it.orig_metric.sharpness = 0.2, it.new_metric.sharpness = 0.01;
       },
       RiskLevel::kOk,
       {kR8}},
      {"blocks_the_original_had",
       Class::kDocument,
       [](auto& it) {
         it.orig_metric.blockiness = 0.7, it.new_metric.blockiness = 0.75;
       },
       RiskLevel::kOk,
       {inherited, kR8}},
      // Print 10 pixels high in the result tolerates less damage.
      {"small_print_damaged",
       Class::kDocument,
       [&](auto& it) {
         compared(kViewLossWarn + 0.01, 0.6)(it);
         it.text_height = 20, it.orig_w = 1000, it.new_w = 500;
       },
       RiskLevel::kDanger,
       {"小字在压缩后笔画受损，可能难以辨认"}},
      {"large_print_same_damage",
       Class::kDocument,
       [&](auto& it) {
         compared(kViewLossWarn + 0.01, 0.6)(it);
         it.text_height = 40, it.orig_w = 1000, it.new_w = 500;
       },
       RiskLevel::kWarn,
       {some}},
      {"print_shrunk_below_8_pixels",
       Class::kScreenshot,
       [&](auto& it) {
         compared(0.05, 0.9)(it);
         it.text_height = 11, it.orig_w = 1000, it.new_w = 600;
       },
       RiskLevel::kDanger,
       {"文字被缩得过小（不足8像素高），难以辨认"}},
      {"print_that_was_tiny_already",
       Class::kScreenshot,
       [&](auto& it) {
         compared(0.05, 0.9)(it);
         it.text_height = 7, it.orig_w = 1000, it.new_w = 1000;
       },
       RiskLevel::kOk,
       {kR8}},
      {"blocks_made_worse",
       Class::kDocument,
       [](auto& it) {
         it.orig_metric.blockiness = 0.4, it.new_metric.blockiness = 0.6;
       },
       RiskLevel::kDanger,
       {kR4, kR5}},
      // Compared at the reading size, the figure alone only warns.
      {"blocks_with_a_comparison",
       Class::kDocument,
       [&](auto& it) {
         compared(0.11, 0.7)(it);
         it.new_metric.blockiness = 0.8;
       },
       RiskLevel::kWarn,
       {kR4, kR5}},
  };
  for (const auto& c : cases) {
    QualityReportItem it = Base(c.cls == Class::kDocument);
    it.kind = c.cls;
    c.set(it);
    Assessment a = Assess(it);
    EXPECT_EQ(a.risk, c.risk) << c.name;
    EXPECT_EQ(testing_util::Zh(a.reasons), c.reasons) << c.name;
  }
}

// A page of thin strokes: lines of 1-2 pixel glyph outlines on white.
Image PrintPage(int w, int h) {
  return Gray(w, h, [](int x, int y) {
    const int ly = y % 24, gx = x % 10;
    if (ly < 4 || ly > 16 || x < 20 || x > 100000) return 255;
    return (gx == 0 || gx == 6 || ly == 4 || ly == 10 || ly == 16) &&
                   (x / 10) % 7
               ? 20
               : 255;
  });
}

TEST(CompareAtViewTest, SameSizeAndSameScale) {
  const Image page = PrintPage(1200, 600);
  // Identical: nothing lost.
  ViewComparison v = CompareAtView(page, page, 600);
  EXPECT_EQ(v.view_width, 1200);
  EXPECT_NEAR(v.loss, 0, 1e-12);
  EXPECT_NEAR(v.detail, 1, 1e-12);

  // Shrunk to the view width of a page shown 300 pixels wide (600), the
  // replacement loses nothing the reader sees at that size; shrunk to 300
  // it loses strokes.
  const Image at_view = ResampleCatmullRom(page, 600, 300);
  const Image half = ResampleCatmullRom(page, 300, 150);
  const ViewComparison fits = CompareAtView(page, at_view, 300);
  const ViewComparison lost = CompareAtView(page, half, 300);
  EXPECT_EQ(fits.view_width, 600);
  EXPECT_LT(fits.loss, 0.01);
  EXPECT_GT(lost.loss, kViewLossDanger);
  EXPECT_LT(lost.detail, fits.detail);

  // An original smaller than the view is compared at its own width: its
  // own lack of pixels is not the replacement's fault.
  const Image small = ResampleCatmullRom(page, 400, 200);
  EXPECT_EQ(CompareAtView(small, small, 1000).view_width, 400);
  EXPECT_NEAR(CompareAtView(small, small, 1000).loss, 0, 1e-12);
  // Unknown display width: the original's width, capped.
  EXPECT_EQ(ViewWidthFor(5000, 0), kMaxViewWidth);
  EXPECT_EQ(ViewWidthFor(900, 0), 900);

  // Flat pictures have no edges: nothing to lose. Empty ones lose all.
  const Image flat = Gray(300, 200, [](int, int) { return 128; });
  EXPECT_EQ(CompareAtView(flat, flat, 100).loss, 0);
  EXPECT_EQ(CompareAtView(flat, Image{}, 100).loss, 1);
}

TEST(CompareAtViewTest, TransparentPicturesAreSeenOverWhite) {
  // Black strokes on a transparent background against the same strokes
  // on white: the reader sees the same.
  Image clear = Image::Make(Image::Kind::kNRGBA8, 400, 200);
  Image white = Image::Make(Image::Kind::kNRGBA8, 400, 200);
  const Image page = PrintPage(400, 200);
  for (size_t i = 0; i < page.pix.size(); ++i) {
    const bool ink = page.pix[i] < 128;
    clear.pix[4 * i + 3] = ink ? 255 : 0;
    for (int k = 0; k < 3; ++k) white.pix[4 * i + k] = ink ? 20 : 255;
    white.pix[4 * i + 3] = 255;
    for (int k = 0; k < 3; ++k) clear.pix[4 * i + k] = 20;
  }
  EXPECT_LT(CompareAtView(clear, white, 200).loss, 0.01);
}

}  // namespace
}  // namespace imgproc
