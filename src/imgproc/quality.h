// How legible a recompressed picture is likely to be.
//
// MeasureQuality takes three figures of a picture: sharpness (variance of a
// Laplacian of luminance), JPEG blockiness (how much stronger luminance
// steps are at 8-column boundaries than elsewhere) and the effective
// resolution at the width the document shows it. Assess turns the figures of
// an original and its replacement, with the picture's class and sizes, into
// a risk level and the Chinese reasons the quality report prints. Document
// scans are judged strictly, photos and screenshots loosely.
//
// Pure functions: any number of threads may call them at once.
#ifndef PAPERTRIM_IMGPROC_QUALITY_H_
#define PAPERTRIM_IMGPROC_QUALITY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imgproc/classify.h"
#include "imgproc/image.h"

namespace imgproc {

// Fields in this order (reports write them in declaration order).
struct QualityMetrics {
  // Population variance of the Laplacian of luminance (0..1 scale) over the
  // sample grid; 0 when the grid has no interior sample.
  double Sharpness = 0;
  // 0..1; 0 means no excess of luminance steps at 8-column boundaries.
  double Blockiness = 0;
  // Pixels per inch at the displayed size, 96 * width / display width; 0
  // when the display width is unknown.
  double EffectiveDPI = 0;
  // EffectiveDPI >= 150, or true when the display width is unknown.
  bool ResolutionOK = false;
};

// Stored in reports as these integers.
enum RiskLevel : int {
  RiskOK = 0,
  RiskWarn = 1,
  RiskDanger = 2,
};

// "✅ 正常", "⚠️ 建议检查", "🔴 有风险"; any other value reads
// "?".
std::string_view String(RiskLevel r);

// One row of the quality report: one picture replaced in the output
// document. Fields in this order (the JSON report writes them so).
struct QualityReportItem {
  std::string ImageName;                 // media file name inside the package
  imgproc::Class Class = ClassDocument;  // class of the original
  Format OrigFormat = FormatUnknown;
  Format NewFormat = FormatUnknown;
  int64_t OrigSize = 0;  // bytes
  int64_t NewSize = 0;   // bytes
  int OrigW = 0, OrigH = 0;
  int NewW = 0, NewH = 0;     // both 0 when the replacement did not decode
  double DisplayW = 0;        // 96-per-inch pixels; 0 when unknown
  double CompressPct = 0;     // (1 - NewSize / OrigSize) * 100, never below 0
  QualityMetrics OrigMetric;  // taken against DisplayW
  QualityMetrics NewMetric;   // taken against DisplayW
  RiskLevel Risk = RiskOK;
  std::vector<std::string> Reasons;  // in rule order, never empty
  bool IsDoc = false;                // Class is ClassDocument
  std::string Caption;               // text near the picture, may be empty
  int64_t Page = 0;                  // page or slide; 0 when unknown
};

// Samples a grid of at most about 400 columns (every pixel of a picture up
// to 400 pixels wide; otherwise every (width / 400)-th column and row, the
// same factor both ways) through Image::At and measures it. `displayWidth`
// is the shown width in 96-per-inch pixels, 0 or less when unknown.
// A picture narrower or lower than 2 pixels gives all figures 0 and
// ResolutionOK false. Reads only the sample grid; allocates a few rows.
QualityMetrics MeasureQuality(const Image& img, double displayWidth);

struct Assessment {
  RiskLevel Risk = RiskOK;
  std::vector<std::string> Reasons;  // in rule order, never empty
};

// Rates `item` from its IsDoc flag, CompressPct, widths, DisplayW and
// metrics (its Risk and Reasons are not read). The level starts at RiskOK
// and only rises; every rule that fires adds its text; when none fires the
// one reason is "指标正常，可读性有保障" at RiskOK.
Assessment Assess(const QualityReportItem& item);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_QUALITY_H_
