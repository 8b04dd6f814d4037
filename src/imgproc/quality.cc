#include "imgproc/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace imgproc {
namespace {

// Sample columns across the width; pictures up to this wide are read at
// every pixel, so that 8-column JPEG blocks line up with sample columns.
constexpr double kSampleColumns = 400;
// JPEG block width in sample columns.
constexpr int kBlock = 8;
// Resolution at the displayed size below which print and zoom suffer.
constexpr double kPrintDPI = 150;
constexpr double kPixelsPerInch = 96;

// Luminance of the 16-bit premultiplied colour, 0..1.
double Luma(const Image& img, int x, int y) {
  const RGBA16 c = img.At(x, y);
  return 0.299 * c.r / 65535 + 0.587 * c.g / 65535 + 0.114 * c.b / 65535;
}

void Raise(RiskLevel& level, RiskLevel to) {
  if (level < to) level = to;
}

}  // namespace

std::string_view String(RiskLevel r) {
  switch (r) {
    case RiskOK:
      return "✅ 正常";
    case RiskWarn:
      return "⚠️ 建议检查";
    case RiskDanger:
      return "🔴 有风险";
    default:
      return "?";
  }
}

QualityMetrics MeasureQuality(const Image& img, double displayWidth) {
  QualityMetrics m;
  const int w = img.width;
  const int h = img.height;
  if (w < 2 || h < 2) return m;

  // Only the width sets the factor: a tall picture keeps more rows.
  double c = kSampleColumns / w;
  if (c > 1) c = 1;
  const int nc = std::max(2, static_cast<int>(c * w));
  const int nr = std::max(2, static_cast<int>(c * h));
  const int col_step = std::max(1, w / nc);
  const int row_step = std::max(1, h / nr);

  // The Laplacian needs three sample rows at a time; keep a ring of three
  // instead of the whole grid, visiting interior samples in row order.
  std::vector<double> ring(3 * static_cast<size_t>(nc));
  auto row = [&](int i) {
    return ring.data() + (i % 3) * static_cast<size_t>(nc);
  };

  double sum_l = 0, sum_l2 = 0;
  int64_t n_l = 0;
  double sum_bound = 0, sum_inner = 0;
  int64_t n_bound = 0, n_inner = 0;
  for (int i = 0; i < nr; ++i) {
    double* yr = row(i);
    const int py = i * row_step;
    for (int j = 0; j < nc; ++j) yr[j] = Luma(img, j * col_step, py);
    if (i < 2) continue;
    // Interior row i - 1 now has both neighbours.
    const double* up = row(i - 2);
    const double* mid = row(i - 1);
    const double* down = yr;
    for (int j = 1; j <= nc - 2; ++j) {
      const double l = 4 * mid[j] - up[j] - down[j] - mid[j - 1] - mid[j + 1];
      sum_l += l;
      sum_l2 += l * l;
      ++n_l;
      const double d = std::abs(mid[j] - mid[j - 1]);
      if (j % kBlock == 0) {
        sum_bound += d;
        ++n_bound;
      } else {
        sum_inner += d;
        ++n_inner;
      }
    }
  }

  if (n_l > 0) {
    const double mean = sum_l / n_l;
    // Rounding can leave the difference a hair below zero on flat
    // pictures; a variance is never negative.
    m.Sharpness = std::max(0.0, sum_l2 / n_l - mean * mean);
  }
  if (n_bound > 0 && n_inner > 0) {
    const double mean_bound = sum_bound / n_bound;
    const double mean_inner = sum_inner / n_inner;
    m.Blockiness =
        std::clamp((mean_bound / (1e-9 + mean_inner) - 1.1) / 0.6, 0.0, 1.0);
  }
  if (displayWidth > 0) {
    m.EffectiveDPI = kPixelsPerInch * w / displayWidth;
    m.ResolutionOK = m.EffectiveDPI >= kPrintDPI;
  } else {
    m.EffectiveDPI = 0;
    m.ResolutionOK = true;
  }
  return m;
}

Assessment Assess(const QualityReportItem& item) {
  Assessment a;
  auto fire = [&](const char* text, RiskLevel to) {
    a.Reasons.emplace_back(text);
    Raise(a.Risk, to);
  };
  const bool doc = item.IsDoc;
  const QualityMetrics& orig = item.OrigMetric;
  const QualityMetrics& now = item.NewMetric;

  if (doc && item.CompressPct > 97) {
    fire("压缩率超97%，请确认内容是否完整", RiskWarn);
  }

  if (item.DisplayW > 0 && item.NewW > 0) {
    const double new_dpi = kPixelsPerInch * item.NewW / item.DisplayW;
    const bool shrunk = item.OrigW > 0 && item.NewW < 0.85 * item.OrigW;
    if (doc) {
      if (new_dpi < 96 && shrunk) {
        fire("分辨率被压缩至显示需求以下，放大查看会模糊", RiskDanger);
      } else if (new_dpi < 96) {
        fire("原图分辨率偏低（未缩小）；如需放大核对建议替换高清源图",
             RiskWarn);
      } else if (new_dpi < kPrintDPI) {
        fire("屏幕清晰；如需打印/放大核对，建议换清晰档", RiskWarn);
      }
    } else if (new_dpi < 90 && shrunk) {
      fire("分辨率接近显示下限", RiskDanger);
    }
  }

  if (orig.Sharpness > 0.01 && now.Sharpness >= 0 &&
      1 - now.Sharpness / orig.Sharpness > 0.6) {
    fire("锐度指标下跌明显，建议抽查该图文字清晰度", RiskWarn);
  }

  if (doc && now.Blockiness > 0.35) fire("出现可见JPEG块效应", RiskWarn);
  if (doc && now.Blockiness > 0.55) {
    fire("块效应严重，文字边缘可能出现马赛克", RiskDanger);
  }
  if (!doc && now.Blockiness > 0.55) {
    fire("块效应偏高（截图/照片类影响有限，可接受）", RiskWarn);
  }

  if (doc && item.NewW >= 1 && item.NewW <= 399 && item.OrigW > 800) {
    fire("宽度被压到400px以下，证件文字恐难辨认", RiskDanger);
  }

  if (a.Reasons.empty()) a.Reasons.emplace_back("指标正常，可读性有保障");
  return a;
}

}  // namespace imgproc
