// Compression planning: the three presets, what happens to one picture, the
// preparation several presets share, and the plan run that turns a prepared
// document into a smaller one.
//
//   planner::Options opts;
//   opts.InputPath = path;
//   opts.Progress = cb;
//   auto shared = planner::Prepare(opts);
//   auto result = (*shared)->RunOne(out_path, planner::PresetBalanced,
//                                   /*force=*/false, cb, /*targetMB=*/0);
//
// A Shared is read-only once Prepare returns: any number of RunOne calls on
// it may run at once (each works on private copies of the picture records).
#ifndef PAPERTRIM_PLANNER_PLANNER_H_
#define PAPERTRIM_PLANNER_PLANNER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imgproc/classify.h"
#include "imgproc/compress.h"
#include "imgproc/image.h"
#include "imgproc/quality.h"
#include "ooxml/ooxml.h"

namespace planner {

// Stored as these integers in the plan result and the JSON report.
enum Preset : int {
  PresetClarity = 0,
  PresetBalanced = 1,
  PresetExtreme = 2,
};

// "方案1-清晰优先", "方案2-均衡推荐", "方案3-极限压缩"; any other value "?".
std::string_view String(Preset p);

// One preset's numbers, in this order.
struct presetParams {
  int qualityDoc = 0;     // JPEG quality for document scans
  int qualityPhoto = 0;   // JPEG quality for photos
  int qualityScreen = 0;  // JPEG quality for screenshots
  double scaleDoc = 0;    // target width factor × display width
  double scalePhoto = 0;
  double scaleScreen = 0;
  int minDocWidth = 0;     // lowest target width of a document scan, px
  bool pngToJPEG = false;  // PNG/BMP/TIFF without transparency may become JPEG
  bool keepScreenPNG = false;
  bool grayscaleDoc = false;  // gray documents may be stored as gray
  bool forceMode = false;     // clarity protection off

  // True when the target-size search cannot lower these any further.
  bool atFloor(bool force) const;
};

// The row of `p`; values other than 0 and 1 get PresetExtreme's row.
presetParams paramsFor(Preset p);

// The working record of one picture. Info to OrigMetric and the display size
// are filled by the preparation and then only read; NewBytes to Changed are
// written only on a plan run's private copy.
struct DocImage {
  std::shared_ptr<const ooxml::ImageInfo> Info;
  std::string OrigBytes;
  imgproc::Format Format = imgproc::FormatUnknown;
  imgproc::Class Class = imgproc::ClassDocument;
  imgproc::ClassifyResult Classify;
  int origW = 0, origH = 0;
  imgproc::QualityMetrics OrigMetric;
  std::string NewBytes;
  imgproc::Format NewFormat = imgproc::FormatUnknown;
  int NewW = 0, NewH = 0;
  imgproc::QualityMetrics NewMetric;
  bool Changed = false;
  double DisplayW = 0, DisplayH = 0;

  // Compresses a private copy under `params`; an item when the picture was
  // replaced, nothing when it stays as it is.
  std::optional<imgproc::QualityReportItem> compressOne(
      const presetParams& params);
};

// Decodes, classifies and measures the picture once. "解码失败: " + cause.
base::Status ClassifyImage(DocImage& img);
imgproc::Format outFormatFor(const DocImage& img, const presetParams& params);

// A slide is shown full screen: 1.5 times its 96-per-inch size on a
// 1920-pixel screen (a 16:9 slide is 1280 such pixels wide, a 4:3 slide
// 720 high against 1080).
inline constexpr double kFullScreenScale = 1.5;
// The width, in 96-per-inch pixels, at which the reader sees the picture:
// its display width, scaled by kFullScreenScale for a picture stored in the
// folder of a kind shown as slides (ooxml::KindOfPart: "ppt/..."); 0 when
// unknown.
double ReadingWidth(const DocImage& img);

// Width bound for Compress (0: none) from the reading width; the height
// bound is always 0.
imgproc::Size computeTargetSize(const DocImage& img,
                                const presetParams& params);

// Whether a picture may be stored as gray: a document, allowed by the
// preset, whose colours are gray and that holds no colour mark (a seal or
// coloured ink is content).
bool GrayAllowed(const DocImage& img, const presetParams& params);

struct CompressedImage {
  std::string data;
  imgproc::Format format = imgproc::FormatUnknown;
  int width = 0, height = 0;  // 0 when the result did not decode
  // Set when the result is a new encoding that decodes: how it compares
  // with the original at the reading size, and what it lost.
  bool compared = false;
  imgproc::ViewComparison view;
  bool lost_alpha = false;
  bool lost_color = false;
};
// Compresses OrigBytes ("解码失败: " + cause when they do not decode); sets
// img.NewMetric when the result decodes.
base::Result<CompressedImage> CompressImage(DocImage& img, int quality,
                                            int width, int height, bool gray,
                                            const presetParams& params);

// (stage, done, total); called from worker threads at once, so it must be
// safe for concurrent use. Stages: "analyze", "compress", "finalize".
using ProgressFunc =
    std::function<void(std::string_view stage, int done, int total)>;

struct Options {
  std::string InputPath;
  std::string OutputPath;                   // not read by Prepare
  planner::Preset Preset = PresetBalanced;  // not read by Prepare
  int64_t TargetBytes = 0;                  // not read by Prepare
  int Workers = 0;                          // 0 or less: logical processors
  ProgressFunc Progress;                    // may be empty
  bool Force = false;                       // not read by Prepare
};

// The result of one plan run, and the JSON report (keys are these names, in
// this order).
struct PlanResult {
  planner::Preset Preset = PresetBalanced;
  std::string InputPath;
  std::string SourceName;  // filled by the job runner
  std::string OutputPath;
  std::vector<imgproc::QualityReportItem> Items;  // sorted by ImageName
  int64_t OrigDocSize = 0;
  int64_t NewDocSize = 0;
  int64_t OrigMedia = 0;
  int64_t NewMedia = 0;
  std::map<imgproc::RiskLevel, int> RiskCount;  // only levels that occur
  int64_t DurationMS = 0;
  int MaxQuality = 0;
  int MaxWidth = 0;
  std::vector<std::string> Warnings;
  // Pictures the document holds (those the preparation read), replaced or
  // not: the report's "replaced / all".
  int TotalImages = 0;
};

// "文档里没有图片": RunOne's error for a document without pictures; recognise
// it with Error::Is (also when wrapped).
const base::Error& ErrNoImages();

class Shared {
 public:
  // One preset run over the prepared pictures, writing `outputPath`. A
  // target of 0 or less means none; 1 MB is 10^6 bytes.
  //
  // Errors: "没有可压缩的图片（可能图片已是最优）" when no picture shrank,
  // ErrNoImages() when there are no pictures (no package is written in
  // either case), "重组文档失败: " + cause. Any number of calls may run at
  // once on one Shared; `progress` is called from worker threads.
  base::Result<PlanResult> RunOne(const std::string& outputPath, Preset preset,
                                  bool force, const ProgressFunc& progress,
                                  double targetMB) const;
  // The same, filling `result` on every way out: on failure it still holds
  // the sizes, the parameters reached, the warnings and DurationMS (Items
  // stays empty).
  base::Status RunOne(const std::string& outputPath, Preset preset, bool force,
                      const ProgressFunc& progress, double targetMB,
                      PlanResult& result) const;

  std::string inputPath;
  std::vector<DocImage> Preloaded;
  int Workers = 0;
  int64_t origSize = 0;
  int64_t origMedia = 0;
  int64_t origMediaZip = 0;
  std::vector<std::string> WarnFirst;
};

// Reads the inventory and every picture, then decodes, classifies and
// measures them in parallel. Errors: the inventory's, "打开文档失败: " + cause.
base::Result<std::shared_ptr<const Shared>> Prepare(const Options& opts);

// Where results are written, by preset value 0..2: the entry name and log
// label, the folder under the job's "out", and the tag in the file name
// "<base>_<tag>_<YYYYMMDD_HHMMSS><ext>".
inline constexpr std::string_view presetLabels[] = {"清晰优先", "均衡推荐",
                                                    "极限压缩"};
inline constexpr std::string_view presetDirs[] = {"1-清晰优先", "2-均衡推荐",
                                                  "3-极限压缩"};
inline constexpr std::string_view presetTags[] = {"清晰版", "均衡版", "极限版"};

// Writes "quality_report.json" (0644) into `folder`.
base::Status WriteJSONReport(const PlanResult& result,
                             const std::string& folder);

}  // namespace planner

#endif  // PAPERTRIM_PLANNER_PLANNER_H_
