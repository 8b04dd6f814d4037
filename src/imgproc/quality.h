// How legible a recompressed picture is likely to be.
//
// MeasureQuality takes three figures of a picture: sharpness (variance of a
// Laplacian of luminance), JPEG blockiness (how much stronger luminance
// steps are at 8-pixel block boundaries than elsewhere, steps too faint to
// see counting as visible ones) and the effective
// resolution at the width the document shows it. CompareAtView compares a
// replacement with its original where it matters — at the size the reader
// sees, the same for both — so that what the original already lacked is
// never blamed on the replacement. Assess turns these figures, with the
// picture's class and sizes and what the replacement lost (transparency,
// colour), into a risk level and the Chinese reasons the quality report
// prints. Document scans and screenshots are judged strictly, photos
// loosely.
//
// Pure functions: any number of threads may call them at once.
#ifndef PAPERTRIM_IMGPROC_QUALITY_H_
#define PAPERTRIM_IMGPROC_QUALITY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "imgproc/classify.h"
#include "imgproc/detail_crops.h"
#include "imgproc/image.h"

namespace imgproc {

// Fields in this order (reports write them in declaration order).
struct QualityMetrics {
  // Population variance of the Laplacian of luminance (0..1 scale) over the
  // sample grid; 0 when the grid has no interior sample.
  double sharpness = 0;
  // 0..1; 0 means no excess of luminance steps at 8-column boundaries.
  double blockiness = 0;
  // Pixels per inch at the displayed size, 96 * width / display width; 0
  // when the display width is unknown.
  double effective_dpi = 0;
  // effective_dpi >= 150, or true when the display width is unknown.
  bool resolution_ok = false;
};

// Stored in reports as these integers.
enum class RiskLevel : int {
  kOk = 0,
  kWarn = 1,
  kDanger = 2,
};

// The level's name as the reader sees it in `lang`: in Chinese "✅ 正常",
// "⚠️ 建议检查", "🔴 有风险"; any other value reads "?". Reports
// store the integer, never this name.
std::string String(RiskLevel r, base::Lang lang);

// How a replacement compares with its original at the size the reader sees.
struct ViewComparison {
  // The width both were compared at: twice the display width (the page at
  // 200 % or on a high-density screen), never more than the original's own
  // width; the original's width when the display width is unknown.
  int view_width = 0;
  // 0..1: gradient dissimilarity over the pixels where either picture has
  // an edge, averaged per tile of 32 x 32 view pixels; the 90th percentile
  // of the tiles with edges (0: every stroke as in the original; under
  // 0.05: a clean re-encode; 0.2 and more: strokes blurred, broken or
  // buried in blocks).
  double loss = 0;
  // Gradient energy of the replacement over the original's on those
  // pixels: below 1 when strokes went soft.
  double detail = 1;
  // The original shows print at the view size (at least three tiles look
  // like print): Loss is then taken over those tiles only, so that the
  // texture of a photo or of a screen's pixel grid does not count.
  bool print = false;
};

// The view width for a picture `orig_width` pixels wide shown `display_width`
// 96-per-inch pixels wide (0 or less: unknown), capped at kMaxViewWidth.
int ViewWidthFor(int orig_width, double display_width);
// The widest comparison: beyond it a page's print is larger than any reader
// needs it, and the comparison would cost more than the compression.
inline constexpr int kMaxViewWidth = 2400;

// Scales both pictures to the view width (the height in the original's
// proportion), composites them over white, takes luminance and compares
// their gradients. An empty picture on either side gives Loss 1, Detail 0.
ViewComparison CompareAtView(const Image& orig, const Image& replacement,
                             double display_width);

// One row of the quality report: one picture replaced in the output
// document. Fields in this order (the JSON report writes them so).
struct QualityReportItem {
  std::string image_name;                  // media file name inside the package
  imgproc::Class kind = Class::kDocument;  // class of the original
  Format orig_format = Format::kUnknown;
  Format new_format = Format::kUnknown;
  int64_t orig_size = 0;  // bytes
  int64_t new_size = 0;   // bytes
  int orig_w = 0, orig_h = 0;
  int new_w = 0, new_h = 0;  // both 0 when the replacement did not decode
  double display_w = 0;      // 96-per-inch pixels; 0 when unknown
  double compress_pct = 0;   // (1 - new_size / orig_size) * 100, never below 0
  QualityMetrics orig_metric;  // taken against display_w
  QualityMetrics new_metric;   // taken against display_w
  RiskLevel risk = RiskLevel::kOk;
  std::vector<base::Phrase> reasons;  // in rule order, never empty
  bool is_doc = false;                // kind is Class::kDocument
  std::string caption;                // text near the picture, may be empty
  int64_t page = 0;                   // page or slide; 0 when unknown
  // Added after the fields above; the JSON report writes them last.
  int view_width = 0;       // see ViewComparison; 0 when not compared
  double view_loss = 0;     // ViewComparison::Loss
  double view_detail = 1;   // ViewComparison::Detail
  bool view_print = false;  // ViewComparison::Print
  bool lost_alpha = false;  // the original had transparency, the result not
  bool lost_color = false;  // the original had colour marks, the result is gray
  bool compared = false;    // view_width/view_loss/view_detail were measured
  double text_height = 0;   // print in the original, its pixels; 0: none found
  bool quantized = false;   // written as a palette PNG after quantisation
  // For the HTML report only (the JSON report leaves it out): the region of
  // most detail of original and replacement; empty when not made.
  DetailCrops crops;
};

// Sharpness is measured on a grid of at most about 400 columns spread evenly
// over the whole picture (every pixel of a picture up to 400 pixels wide;
// the same factor both ways). Blockiness is measured at full resolution
// along at most 256 rows and 256 columns spread evenly, so that 8-pixel
// blocks line up whatever the width. `display_width` is the shown width in
// 96-per-inch pixels, 0 or less when unknown. A picture narrower or lower
// than 2 pixels gives all figures 0 and resolution_ok false. Allocates a few
// rows.
QualityMetrics MeasureQuality(const Image& img, double display_width);

struct Assessment {
  RiskLevel risk = RiskLevel::kOk;
  std::vector<base::Phrase> reasons;  // in rule order, never empty
};

// Rates `item` from its class, compress_pct, widths, display_w, metrics,
// view comparison and losses (its Risk and Reasons are not read). The level
// starts at RiskLevel::kOk and only rises; every rule that fires adds its text;
// when none raises the level and none explains a defect of the original,
// the one reason is "指标正常，可读性有保障" at RiskLevel::kOk.
//
// The rules, in order:
//   - transparency or seal/ink colour lost: danger;
//   - a document compressed by more than 97 %: warn;
//   - resolution at the display size (documents: below 96 dpi after a
//     shrink danger, below 96 without one warn, below 150 after a shrink
//     warn, below 150 without one a note that the original has no more;
//     others: below 90 dpi after a shrink danger);
//   - print shrunk below 8 pixels high (documents and screenshots whose
//     print was higher): danger;
//   - at the view size, strokes damaged (documents and screenshots that
//     show print there: Loss above kViewLossDanger danger, above
//     kViewLossWarn warn, and danger already above kViewLossWarn for print
//     under 12 pixels high; others: above kViewLossDanger warn) or
//     softened (Detail below 0.4: warn);
//   - JPEG blockiness (documents: above 0.35 warn, above 0.55 danger, or
//     only warn when compared at the reading size; others: above 0.55
//     warn), unless the comparison at the reading size shows the print as
//     it was, or the original had as much (then only a note that the
//     original had it);
//   - a document shrunk below 400 pixels from more than 800: danger.
Assessment Assess(const QualityReportItem& item);

// Thresholds of the view comparison, chosen against an OCR reading of
// originals and replacements at 200 dpi: above kViewLossDanger print that
// read well in the original reads measurably worse.
inline constexpr double kViewLossWarn = 0.12;
inline constexpr double kViewLossDanger = 0.2;

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_QUALITY_H_
