// The preparation several presets share and the plan run: the bounded
// parallel picture loop, the target-size search and the rebuild.
#include "planner/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "imgproc/decode.h"
#include "imgproc/formats.h"
#include "ooxml/ooxml.h"
#include "planner/planner.h"

namespace planner {

// ---- warnings, workers ----------------------------------------------------

void warnCollector::add(std::string text) {
  base::MutexLock lock(&mu_);
  msgs_.push_back(std::move(text));
}

std::vector<std::string> warnCollector::messages() const {
  base::MutexLock lock(&mu_);
  return msgs_;
}

bool isBigImage(const DocImage& img) {
  return static_cast<int64_t>(img.OrigBytes.size()) > kBigImageBytes;
}

int logicalCPUs() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

int effectiveWorkers(int requested, int cpus, bool office) {
  int w = requested > 0 ? requested : cpus;
  w = std::max(std::min(w, cpus), 2);
  if (office) w = std::min(w, 4);
  return w;
}

int bigImageSlots(int workers) { return std::max(1, std::min(2, workers / 4)); }

// ---- the parallel loop ----------------------------------------------------

template <typename Img>
void safeRun(Img* img, const std::function<void(Img&)>& fn,
             warnCollector& warns) {
  if (img == nullptr) return;  // nothing to work on
  std::string fault;
  try {
    fn(*img);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (const base::Error& e) {
    fault = e.message();
  } catch (...) {
    fault = "未知异常";
  }
  const std::string name = img->Info ? img->Info->ZipPath : "未知图片";
  warns.add(fmt::format("{}：图片解析异常，已跳过该图（{}）", name, fault));
}

namespace {

// A pool of threads working through `items` in order, each item claimed by
// exactly one thread. `allStarted` is counted down once the last item has
// been claimed.
template <typename Img>
class pictureGroup {
 public:
  pictureGroup(std::vector<Img*> items, const std::function<void(Img*)>& run)
      : items_(std::move(items)), run_(run), all_started_(1) {
    if (items_.empty()) all_started_.count_down();
  }

  // Starts up to `slots` threads (never more than there are items). When no
  // thread can be started at all, the work runs on the calling thread.
  void Start(int slots, std::vector<std::thread>& threads) {
    const size_t want =
        std::min(items_.size(), static_cast<size_t>(std::max(1, slots)));
    size_t started = 0;
    for (; started < want; ++started) {
      try {
        threads.emplace_back([this] { Loop(); });
      } catch (const std::system_error&) {
        break;  // the threads that did start take the rest
      }
    }
    if (started == 0 && !items_.empty()) Loop();
  }

  void WaitAllStarted() { all_started_.wait(); }

 private:
  void Loop() {
    for (;;) {
      const size_t i = next_.fetch_add(1);
      if (i >= items_.size()) return;
      if (i + 1 == items_.size()) all_started_.count_down();
      run_(items_[i]);
    }
  }

  std::vector<Img*> items_;
  const std::function<void(Img*)>& run_;
  std::atomic<size_t> next_{0};
  std::latch all_started_;
};

}  // namespace

template <typename Img>
void runParallelMemSafe(std::span<Img> pics, int workers,
                        const std::function<void(Img&)>& fn,
                        const std::function<void(int)>& onDone,
                        warnCollector& warns) {
  workers = std::max(1, workers);
  std::vector<Img*> small, big;
  for (Img& p : pics) (isBigImage(p) ? big : small).push_back(&p);

  std::atomic<int> finished{0};
  const std::function<void(Img*)> run = [&](Img* img) {
    safeRun(img, fn, warns);
    if (!onDone) return;
    const int k = finished.fetch_add(1) + 1;
    try {
      onDone(k);
    } catch (...) {
      // A progress report that fails must not end the process; the picture
      // itself is done.
    }
  };

  pictureGroup<Img> small_group(std::move(small), run);
  pictureGroup<Img> big_group(std::move(big), run);
  std::vector<std::thread> threads;
  small_group.Start(workers, threads);
  small_group.WaitAllStarted();
  big_group.Start(bigImageSlots(workers), threads);
  for (std::thread& t : threads) t.join();
}

template void safeRun<DocImage>(DocImage*,
                                const std::function<void(DocImage&)>&,
                                warnCollector&);
template void safeRun<const DocImage>(
    const DocImage*, const std::function<void(const DocImage&)>&,
    warnCollector&);
template void runParallelMemSafe<DocImage>(
    std::span<DocImage>, int, const std::function<void(DocImage&)>&,
    const std::function<void(int)>&, warnCollector&);
template void runParallelMemSafe<const DocImage>(
    std::span<const DocImage>, int, const std::function<void(const DocImage&)>&,
    const std::function<void(int)>&, warnCollector&);

// ---- preparation ----------------------------------------------------------

base::Result<std::shared_ptr<const Shared>> Prepare(const Options& opts) {
  auto analysis = ooxml::AnalyzeAny(opts.InputPath);
  if (!analysis) return tl::unexpected(analysis.error());
  const int workers =
      effectiveWorkers(opts.Workers, logicalCPUs(), analysis->Office);

  auto zip = openZip(opts.InputPath);
  if (!zip) return base::WrapFail(zip.error(), "打开文档失败: ");

  auto shared = std::make_shared<Shared>();
  shared->inputPath = opts.InputPath;
  shared->Workers = workers;
  shared->origSize = fileSize(opts.InputPath);
  shared->origMedia = analysis->MediaBytes;
  shared->origMediaZip = analysis->MediaZip;

  for (const auto& info : analysis->Images) {
    auto data = zip->Read(info->ZipPath);
    if (!data) {
      shared->WarnFirst.push_back(
          fmt::format("读取{}失败: {}", info->ZipPath, data.error()));
      continue;
    }
    DocImage& img = shared->Preloaded.emplace_back();
    img.Info = info;
    img.OrigBytes = std::move(*data);
    img.DisplayW = info->DisplayW;
    img.DisplayH = info->DisplayH;
  }

  const int n = static_cast<int>(shared->Preloaded.size());
  if (opts.Progress) opts.Progress("analyze", 0, n);
  warnCollector warns;
  const std::function<void(DocImage&)> classify = [&warns](DocImage& img) {
    auto st = ClassifyImage(img);
    if (st) return;
    // Drawings (WMF, SVG) have nothing to recompress: they stay as they are,
    // and that is no news worth a warning. A metafile that is not just a
    // bitmap stays too, but the reader may have expected it to shrink.
    const imgproc::FormatInfo* format =
        imgproc::FindFormat(imgproc::DetectFormat(img.OrigBytes));
    const imgproc::Drawing drawing =
        format != nullptr ? format->drawing : imgproc::Drawing::kNo;
    if (drawing == imgproc::Drawing::kAlways) return;
    const std::string& path = img.Info->ZipPath;
    if (drawing == imgproc::Drawing::kUnlessBitmapOnly) {
      warns.add(fmt::format(
          "{}：{}"
          "为矢量图或含无法提取的位图，已按原样保留（不影响其他图片压缩）",
          path, format->name));
    } else {
      warns.add(fmt::format("分析{}失败: {}", path, st.error()));
    }
  };
  std::function<void(int)> on_done;
  if (opts.Progress) {
    on_done = [&opts, n](int k) { opts.Progress("analyze", k, n); };
  }
  runParallelMemSafe<DocImage>(shared->Preloaded, workers, classify, on_done,
                               warns);
  for (std::string& w : warns.messages())
    shared->WarnFirst.push_back(std::move(w));
  return std::shared_ptr<const Shared>(std::move(shared));
}

// ---- target-size search -----------------------------------------------------

bool presetParams::atFloor(bool force) const {
  if (force) {
    return qualityDoc <= 20 && qualityPhoto <= 18 && qualityScreen <= 25 &&
           scaleDoc <= 0.5 && scalePhoto <= 0.5;
  }
  return qualityDoc <= 68 && qualityPhoto <= 50 && qualityScreen <= 60 &&
         scalePhoto <= 1.0;
}

namespace {

// The preset rows compared without the force switch.
bool SameRow(const presetParams& a, const presetParams& b) {
  return a.qualityDoc == b.qualityDoc && a.qualityPhoto == b.qualityPhoto &&
         a.qualityScreen == b.qualityScreen && a.scaleDoc == b.scaleDoc &&
         a.scalePhoto == b.scalePhoto && a.scaleScreen == b.scaleScreen &&
         a.minDocWidth == b.minDocWidth && a.pngToJPEG == b.pngToJPEG &&
         a.keepScreenPNG == b.keepScreenPNG && a.grayscaleDoc == b.grayscaleDoc;
}

}  // namespace

presetParams degrade(const presetParams& p, bool force) {
  presetParams d = p;
  if (force) {
    // A forced run walks one ladder whatever preset it starts from: the
    // rows of the more compressed presets first, then the steps below. For
    // the same target a clearer preset then stops at the same step or an
    // earlier one, never at a blurrier one (a preset that kept its own
    // larger document width would have to give up JPEG quality instead).
    for (Preset from : {PresetClarity, PresetBalanced}) {
      if (SameRow(p, paramsFor(from))) {
        d = paramsFor(static_cast<Preset>(from + 1));
        d.forceMode = p.forceMode;
        return d;
      }
    }
    d.qualityDoc = std::max(p.qualityDoc - 10, 20);
    d.qualityPhoto = std::max(p.qualityPhoto - 12, 18);
    d.qualityScreen = std::max(p.qualityScreen - 10, 25);
    d.scaleDoc = std::max(p.scaleDoc - 0.2, 0.5);
    d.scalePhoto = std::max(p.scalePhoto - 0.2, 0.5);
  } else {
    d.qualityDoc = std::max(p.qualityDoc - 6, 68);
    d.qualityPhoto = std::max(p.qualityPhoto - 8, 50);
    d.qualityScreen = std::max(p.qualityScreen - 6, 60);
    d.scalePhoto = std::max(p.scalePhoto - 0.1, 1.0);
  }
  return d;
}

mediaBudget budgetFor(int64_t origSize, int64_t origMediaZip, double targetMB) {
  const auto t = static_cast<int64_t>(std::floor(1e6 * targetMB));
  mediaBudget b;
  b.nonMedia = origSize - origMediaZip;
  int64_t raw = origMediaZip + t - origSize;
  // The non-media part alone takes more than 70 % of the target: aim the
  // pictures at half of it instead.
  if (static_cast<int64_t>(std::floor(0.3 * 1e6 * targetMB)) > raw) {
    raw = static_cast<int64_t>(std::floor(0.5 * 1e6 * targetMB));
  }
  b.budget = static_cast<int64_t>(std::floor(0.95 * static_cast<double>(raw)));
  return b;
}

std::vector<const DocImage*> sampleBySize(std::vector<const DocImage*> pics,
                                          size_t k) {
  if (k >= pics.size()) return pics;
  std::stable_sort(pics.begin(), pics.end(),
                   [](const DocImage* a, const DocImage* b) {
                     return a->OrigBytes.size() > b->OrigBytes.size();
                   });
  std::vector<const DocImage*> out;
  if (k == 0) return out;
  if (k == 1) return {pics.front()};
  const size_t count = pics.size();
  const double step =
      static_cast<double>(count - 1) / static_cast<double>(k - 1);
  for (size_t j = 0; j < k; ++j) {
    const auto pos =
        static_cast<size_t>(std::floor(step * static_cast<double>(j) + 0.5));
    out.push_back(pics[std::min(pos, count - 1)]);
  }
  return out;
}

std::optional<int64_t> realCompressSize(const DocImage& img,
                                        const presetParams& params) {
  int quality = 0;
  switch (img.Class) {
    case imgproc::ClassDocument:
      quality = params.qualityDoc;
      break;
    case imgproc::ClassPhoto:
      quality = params.qualityPhoto;
      break;
    case imgproc::ClassScreenshot:
      quality = params.qualityScreen;
      break;
    default:
      return std::nullopt;
  }
  const imgproc::Size size = computeTargetSize(img, params);
  const bool gray = GrayAllowed(img, params);
  imgproc::CompressResult r =
      imgproc::Compress(img.OrigBytes, size.width, size.height, quality, gray,
                        outFormatFor(img, params));
  if (!r.data || r.data->empty()) return std::nullopt;
  return static_cast<int64_t>(r.data->size());
}

int64_t estimateMedia(std::span<const DocImage> pics,
                      const presetParams& params) {
  struct bucket {
    std::vector<const DocImage*> pics;
    int64_t total = 0;
  };
  auto formatGroup = [](imgproc::Format f) {
    return f == imgproc::FormatJPEG ? 0 : f == imgproc::FormatPNG ? 1 : 2;
  };
  std::map<std::pair<int, int>, bucket> buckets;
  for (const DocImage& p : pics) {
    if (p.OrigBytes.empty() || p.Class == imgproc::ClassUnknown) continue;
    bucket& b = buckets[{p.Class, formatGroup(p.Format)}];
    b.pics.push_back(&p);
    b.total += static_cast<int64_t>(p.OrigBytes.size());
  }
  int64_t estimate = 0;
  for (auto& [key, b] : buckets) {
    if (b.total <= 0) continue;
    int64_t sampled_orig = 0, sampled_new = 0;
    for (const DocImage* s : sampleBySize(b.pics, 8)) {
      if (auto size = realCompressSize(*s, params)) {
        sampled_orig += static_cast<int64_t>(s->OrigBytes.size());
        sampled_new += *size;
      }
    }
    if (sampled_orig > 0) {
      const double ratio = std::min(1.0, static_cast<double>(sampled_new) /
                                             static_cast<double>(sampled_orig));
      estimate += static_cast<int64_t>(
          std::floor(static_cast<double>(b.total) * ratio));
    } else {
      estimate += b.total;
    }
  }
  return estimate;
}

presetParams searchTarget(
    presetParams params, bool force, const mediaBudget& budget,
    const std::function<int64_t(const presetParams&)>& estimate,
    std::vector<std::string>& warnings) {
  int64_t est = estimate(params);
  warnings.push_back(
      fmt::format("目标体积模式：文档非图片部分≈{:.1f}MB，图片媒体预算≈{:.1f}"
                  "MB(zip口径)，当前档估算≈{:.1f}MB",
                  static_cast<double>(budget.nonMedia) / 1e6,
                  static_cast<double>(budget.budget) / 1e6,
                  static_cast<double>(est) / 1e6));
  int steps = 0;
  while (est > budget.budget && !params.atFloor(force)) {
    params = degrade(params, force);
    est = estimate(params);
    ++steps;
  }
  if (steps > 0) {
    warnings.push_back(fmt::format("自动降档{}次后估算≈{:.1f}MB", steps,
                                   static_cast<double>(est) / 1e6));
  }
  if (est > budget.budget) {
    warnings.push_back(force ? "已到可接受质量下限（已关闭清晰度保护）仍无法达"
                               "到目标体积——文档图片可能已"
                               "高度压缩，建议放宽目标体积。"
                             : "已到文档清晰度保护下限（证件分辨率≥2倍显示需求"
                               "、质量≥68）仍无法达到目标体"
                               "积——继续压小只能牺牲证件文字清晰度。若平台有上"
                               "传大小限制，可勾选\"允许牺"
                               "牲清晰度\"重试。");
  }
  return params;
}

// ---- the plan run -----------------------------------------------------------

std::string newPathFor(const std::string& zipPath, imgproc::Format orig,
                       imgproc::Format now) {
  const imgproc::FormatInfo* format = imgproc::FindFormat(now);
  if (now == orig || format == nullptr || !format->encodable) return zipPath;
  const size_t slash = zipPath.rfind('/');
  const size_t dot = zipPath.rfind('.');
  std::string stem = zipPath;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    stem.resize(dot);
  }
  return stem + "." + std::string(format->exts[0]);
}

const base::Error& ErrNoImages() {
  static const base::Error kErr("文档里没有图片");
  return kErr;
}

base::Result<PlanResult> Shared::RunOne(const std::string& outputPath,
                                        Preset preset, bool force,
                                        const ProgressFunc& progress,
                                        double targetMB) const {
  PlanResult result;
  auto st = RunOne(outputPath, preset, force, progress, targetMB, result);
  if (!st) return tl::unexpected(st.error());
  return result;
}

base::Status Shared::RunOne(const std::string& outputPath, Preset preset,
                            bool force, const ProgressFunc& progress,
                            double targetMB, PlanResult& result) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  result = PlanResult{};
  struct durationStamp {
    Clock::time_point start;
    PlanResult& result;
    ~durationStamp() {
      result.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                              Clock::now() - start)
                              .count();
    }
  } stamp{start, result};

  result.Preset = preset;
  result.InputPath = inputPath;
  result.OutputPath = outputPath;
  result.OrigDocSize = origSize;
  result.OrigMedia = origMedia;
  result.Warnings = WarnFirst;
  result.TotalImages = static_cast<int>(Preloaded.size());

  presetParams params = paramsFor(preset);
  if (force) params.forceMode = true;
  if (targetMB > 0) {
    params = searchTarget(
        params, force, budgetFor(origSize, origMediaZip, targetMB),
        [this](const presetParams& p) { return estimateMedia(Preloaded, p); },
        result.Warnings);
  }
  result.MaxQuality = params.qualityDoc;
  result.MaxWidth = static_cast<int>(std::floor(100 * params.scaleDoc));

  const int n = static_cast<int>(Preloaded.size());
  if (progress) progress("compress", 0, n);

  struct replaced {
    imgproc::QualityReportItem item;
    ooxml::Replacement rep;
  };
  // Filled by the picture threads; taken out under its lock once they have
  // all finished.
  struct ReplacedList {
    base::Mutex mu;
    std::vector<replaced> list GUARDED_BY(mu);
  } replacements;
  warnCollector warns;
  const std::function<void(const DocImage&)> compress =
      [&](const DocImage& src) {
        if (!src.Info) return;  // no entry to replace
        DocImage copy = src;
        std::optional<imgproc::QualityReportItem> item =
            copy.compressOne(params);
        if (!item || copy.NewBytes.empty() || !copy.Changed) return;
        ooxml::Replacement rep{
            src.Info->ZipPath,
            newPathFor(src.Info->ZipPath, copy.Format, copy.NewFormat),
            std::move(copy.NewBytes)};
        base::MutexLock lock(&replacements.mu);
        replacements.list.push_back({std::move(*item), std::move(rep)});
      };
  std::function<void(int)> on_done;
  if (progress) {
    on_done = [&progress, n](int k) { progress("compress", k, n); };
  }
  runParallelMemSafe<const DocImage>(Preloaded, Workers, compress, on_done,
                                     warns);
  for (std::string& w : warns.messages())
    result.Warnings.push_back(std::move(w));
  std::vector<replaced> done;
  {
    base::MutexLock lock(&replacements.mu);
    done = std::move(replacements.list);
  }

  if (done.empty()) {
    if (n > 0) return base::Fail("没有可压缩的图片（可能图片已是最优）");
    return base::Fail(ErrNoImages());
  }

  if (progress) progress("finalize", n, n);
  // Rows in name order; the entry name settles equal names, so that the
  // order does not depend on which thread finished first.
  std::sort(done.begin(), done.end(), [](const replaced& a, const replaced& b) {
    if (a.item.ImageName != b.item.ImageName)
      return a.item.ImageName < b.item.ImageName;
    return a.rep.ZipPath < b.rep.ZipPath;
  });
  std::vector<ooxml::Replacement> reps;
  reps.reserve(done.size());
  for (replaced& r : done) {
    reps.push_back(std::move(r.rep));
    result.Items.push_back(std::move(r.item));
  }
  done.clear();
  if (auto st = ooxml::Rebuild(inputPath, outputPath, reps); !st) {
    result.Items.clear();
    return base::WrapFail(st.error(), "重组文档失败: ");
  }
  result.NewDocSize = fileSize(outputPath);
  for (const auto& item : result.Items) {
    ++result.RiskCount[item.Risk];
    result.NewMedia += item.NewSize;
  }
  return {};
}

}  // namespace planner
