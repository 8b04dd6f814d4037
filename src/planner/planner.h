// Compression planning: the three presets, what happens to one picture, the
// preparation several presets share, and the plan run that turns a prepared
// document into a smaller one.
//
//   planner::Options opts;
//   opts.input_path = path;
//   opts.progress = cb;
//   auto shared = planner::Prepare(opts);
//   auto result = (*shared)->RunOne(out_path, planner::Preset::kBalanced,
//                                   /*force=*/false, cb, /*target_mb=*/0);
//
// A Shared is read-only once Prepare returns: any number of RunOne calls on
// it may run at once (each works on private copies of the picture records).
#ifndef PAPERTRIM_PLANNER_PLANNER_H_
#define PAPERTRIM_PLANNER_PLANNER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/memory.h"
#include "imgproc/classify.h"
#include "imgproc/compress.h"
#include "imgproc/image.h"
#include "imgproc/quality.h"
#include "ooxml/ooxml.h"

namespace planner {

// Stored as these integers in the plan result and the JSON report.
enum class Preset : int {
  kClarity = 0,
  kBalanced = 1,
  kExtreme = 2,
};

// "方案1-清晰优先", "方案2-均衡推荐", "方案3-极限压缩"; any other value "?".
std::string_view String(Preset p);

// One preset's numbers, in this order.
struct PresetParams {
  int quality_doc = 0;     // JPEG quality for document scans
  int quality_photo = 0;   // JPEG quality for photos
  int quality_screen = 0;  // JPEG quality for screenshots
  double scale_doc = 0;    // target width factor × display width
  double scale_photo = 0;
  double scale_screen = 0;
  int min_doc_width = 0;  // lowest target width of a document scan, px
  bool png_to_jpeg =
      false;  // PNG/BMP/TIFF without transparency may become JPEG
  bool keep_screen_png = false;
  bool grayscale_doc = false;  // gray documents may be stored as gray
  bool force_mode = false;     // clarity protection off

  // True when the target-size search cannot lower these any further.
  bool AtFloor(bool force) const;
};

// The row of `p`; values other than 0 and 1 get Preset::kExtreme's row.
PresetParams ParamsFor(Preset p);

// A decoded original several compressions of one picture read at once
// (they never change it), with its copy at the view size made by the first
// that asks for it.
class DecodedOriginal {
 public:
  explicit DecodedOriginal(imgproc::Image image) : image_(std::move(image)) {}
  DecodedOriginal(const DecodedOriginal&) = delete;
  DecodedOriginal& operator=(const DecodedOriginal&) = delete;

  const imgproc::Image& image() const { return image_; }
  // image() scaled to width x height with imgproc::ResampleCatmullRom. The
  // first call makes it, any thread; a later call with another size gets
  // null (the caller then scales on its own).
  std::shared_ptr<const imgproc::Image> View(int width, int height) const;

 private:
  const imgproc::Image image_;
  mutable std::once_flag view_once_;
  mutable std::shared_ptr<const imgproc::Image> view_;
};

// Where CompressImage's decode step takes the original from: called with
// the picture and DecodeOriginal's bounds, it gives what DecodeOriginal
// would (the same pixels) or its error. Empty: CompressImage decodes.
struct DocImage;
using OriginalSource =
    std::function<base::Result<std::shared_ptr<const DecodedOriginal>>(
        const DocImage& img, int min_width, int min_height)>;

// The working record of one picture. Info to orig_metric and the display size
// are filled by the preparation and then only read; new_bytes to Changed are
// written only on a plan run's private copy.
struct DocImage {
  std::shared_ptr<const ooxml::ImageInfo> info;
  // The picture's bytes while a task works on it (see Shared::LoadPicture);
  // the prepared records do not hold them.
  std::string orig_bytes;
  int64_t orig_size = 0;  // bytes of the part
  imgproc::Format format = imgproc::Format::kUnknown;
  imgproc::Class kind = imgproc::Class::kDocument;
  imgproc::ClassifyResult classify;
  int orig_w = 0, orig_h = 0;
  imgproc::QualityMetrics orig_metric;
  std::string new_bytes;
  imgproc::Format new_format = imgproc::Format::kUnknown;
  int new_w = 0, new_h = 0;
  imgproc::QualityMetrics new_metric;
  bool changed = false;
  double display_w = 0, display_h = 0;

  // Compresses a private copy under `params`; an item when the picture was
  // replaced, nothing when it stays as it is. The decoded original comes
  // from `source` when it is set (see CompressImage).
  std::optional<imgproc::QualityReportItem> CompressOne(
      const PresetParams& params, const OriginalSource& source = {});
};

// Decodes, classifies and measures the picture once. "解码失败: " + cause.
base::Status ClassifyImage(DocImage& img);
imgproc::Format OutFormatFor(const DocImage& img, const PresetParams& params);
// Screenshots may be quantised to a palette when that looks the same at
// `reading` (the picture's reading width); other classes keep exact colours.
imgproc::PaletteOptions PaletteFor(const DocImage& img, double reading);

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
imgproc::Size ComputeTargetSize(const DocImage& img,
                                const PresetParams& params);

// Whether a picture may be stored as gray: a document, allowed by the
// preset, whose colours are gray and that holds no colour mark (a seal or
// coloured ink is content).
bool GrayAllowed(const DocImage& img, const PresetParams& params);

// The decode step of CompressImage: a JPEG whose size the preparation
// measured is decoded at the smallest of the decoder's reductions still at
// least min_width x min_height (imgproc::DecodeJPEGAtLeast), every other
// picture at full size; the decoder's error as it is.
base::Result<imgproc::Image> DecodeOriginal(const DocImage& img, int min_width,
                                            int min_height);
// The pixel size DecodeOriginal gives `img` under those bounds; {0, 0} when
// only decoding tells (not a JPEG of measured size, where it is the full
// size the decoder finds).
imgproc::Size DecodedSizeFor(const DocImage& img, int min_width,
                             int min_height);

struct CompressedImage {
  std::string data;
  imgproc::Format format = imgproc::Format::kUnknown;
  int width = 0, height = 0;  // 0 when the result did not decode
  // Set when the result is a new encoding that decodes: how it compares
  // with the original at the reading size, and what it lost.
  bool compared = false;
  imgproc::ViewComparison view;
  bool lost_alpha = false;
  bool lost_color = false;
  bool quantized = false;  // see imgproc::CompressResult::quantized
  // With the comparison: the two pictures' region of most detail.
  imgproc::DetailCrops crops;
};
// Compresses orig_bytes ("解码失败: " + cause when they do not decode); sets
// img.new_metric when the result decodes.
// The original comes from `source` when it is set.
base::Result<CompressedImage> CompressImage(DocImage& img, int quality,
                                            int width, int height, bool gray,
                                            const PresetParams& params,
                                            const OriginalSource& source = {});

// (stage, done, total); called from worker threads at once, so it must be
// safe for concurrent use. Stages: "analyze", "compress", "finalize".
using ProgressFunc =
    std::function<void(std::string_view stage, int done, int total)>;

// What Prepare reads; the preset, target and output of a run are RunOne's
// arguments.
struct Options {
  std::string input_path;
  int workers = 0;        // 0 or less: logical processors
  ProgressFunc progress;  // may be empty
  // When asked for, no further picture is analysed and Prepare fails with
  // ErrCancelled() once the pictures already started have ended.
  std::stop_token stop;
};

// The result of one plan run, and the JSON report (keys are these names, in
// this order).
struct PlanResult {
  planner::Preset preset = Preset::kBalanced;
  std::string input_path;
  std::string source_name;  // filled by the job runner
  std::string output_path;
  std::vector<imgproc::QualityReportItem> items;  // sorted by image_name
  int64_t orig_doc_size = 0;
  int64_t new_doc_size = 0;
  int64_t orig_media = 0;
  int64_t new_media = 0;
  std::map<imgproc::RiskLevel, int> risk_count;  // only levels that occur
  int64_t duration_ms = 0;
  int max_quality = 0;
  int max_width = 0;
  std::vector<base::Phrase> warnings;
  // Pictures the document holds (those the preparation read), replaced or
  // not: the report's "replaced / all".
  int total_images = 0;
};

// "文档里没有图片": RunOne's error for a document without pictures; recognise
// it with Error::Is (also when wrapped).
const base::Error& ErrNoImages();
// "已取消" with ErrorCode::kCancelled: RunOne's error when its stop was
// asked for.
const base::Error& ErrCancelled();

class OriginalShare;
class PackagePool;

class Shared {
 public:
  Shared();
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // One preset run over the prepared pictures, writing `output_path`. A
  // target of 0 or less means none; 1 MB is 10^6 bytes.
  //
  // Errors: "没有可压缩的图片，N张图片无法处理。<first of broken>" when no
  // picture was replaced and some could not be worked on;
  // "没有可压缩的图片（可能图片已是最优）" when no picture shrank,
  // ErrNoImages() when there are no pictures (no package is written in
  // either case), "重组文档失败: " + cause. Any number of calls may run at
  // once on one Shared; `progress` is called from worker threads.
  //
  // When `stop` is asked for, no further picture starts (the target search
  // takes no further step, a picture waiting for memory leaves the wait) and
  // the run fails with ErrCancelled() once the pictures already started have
  // ended, before it writes anything.
  //
  // With `originals` (may be null; it must serve this Shared and outlive
  // the call) the run takes each picture's decoded original from it, so
  // that the runs of one job given the same share decode a picture once
  // when they work on it at about the same time. Results are the same
  // either way.
  base::Result<PlanResult> RunOne(const std::string& output_path, Preset preset,
                                  bool force, const ProgressFunc& progress,
                                  double target_mb, std::stop_token stop = {},
                                  OriginalShare* originals = nullptr) const;
  // The same, filling `result` on every way out: on failure it still holds
  // the sizes, the parameters reached, the warnings and duration_ms (Items
  // stays empty).
  base::Status RunOne(const std::string& output_path, Preset preset, bool force,
                      const ProgressFunc& progress, double target_mb,
                      PlanResult& result, std::stop_token stop = {},
                      OriginalShare* originals = nullptr) const;

  // What a picture task is about to do, for the memory it sets aside.
  enum class Work { kClassify, kCompress };
  // `img`'s bytes, read from the package, with the memory for `work` on
  // them reserved from base::ProcessBudget() (for kCompress under `params`,
  // which may be null for kClassify); the reservation lasts as long as the
  // returned value. Waits while the budget is taken; fails at once with the
  // budget's message when the picture could never fit, and with the
  // package's error when the part does not read; a wait ends with the
  // budget's "已取消" when `stop` is asked for.
  struct Loaded {
    std::string bytes;
    base::MemoryBudget::Reservation memory;
  };
  base::Result<Loaded> LoadPicture(const DocImage& img, Work work,
                                   const PresetParams* params,
                                   std::stop_token stop = {}) const;

  std::string input_path;
  // The pictures, prepared (classified and measured) without their bytes.
  std::vector<DocImage> preloaded;
  int workers = 0;
  int64_t orig_size = 0;
  int64_t orig_media = 0;
  int64_t orig_media_zip = 0;
  std::vector<base::Phrase> warn_first;
  // Pictures that could not be read, decoded or given the memory they
  // need ("<what>: <cause>" or the budget's message), sorted.
  std::vector<base::Phrase> broken;
  // Opened copies of the package at input_path for the picture reads.
  std::unique_ptr<PackagePool> package;
};

// Reads the inventory and every picture, then decodes, classifies and
// measures them in parallel. Errors: the inventory's, "打开文档失败: " + cause.
base::Result<std::shared_ptr<const Shared>> Prepare(const Options& opts);

// How a preset's results are named: the entry name and log label, the
// folder under the job's "out", and the tag in the file name
// "<base>_<tag>_<YYYYMMDD_HHMMSS><ext>"; these are the same in every
// language. The reader sees the label as the table entry `text`.
struct PresetNames {
  std::string_view label;  // "清晰优先", "均衡推荐", "极限压缩"
  std::string_view dir;  // "1-清晰优先", "2-均衡推荐", "3-极限压缩"
  std::string_view tag;  // "清晰版", "均衡版", "极限版"
  std::string_view text;  // "preset.clarity", "preset.balanced", ...
};
PresetNames NamesOf(Preset p);

// Writes "quality_report.json" into `folder` as base::WriteFileReplacing
// does (0666 less the umask, through a temporary name; its errors, such as
// "磁盘空间不足" with ErrorCode::kNoSpace). Its keys and enumerations are
// the same in every language; the texts (reasons, warnings) are in `lang`.
base::Status WriteJSONReport(const PlanResult& result,
                             const std::string& folder, base::Lang lang);

}  // namespace planner

#endif  // PAPERTRIM_PLANNER_PLANNER_H_
