// Internals of the preparation and the plan run, shared with the tests: the
// bounded parallel loop, the warning collector, the package reader, the new
// picture names and the target-size search.
#ifndef PAPERTRIM_PLANNER_ENGINE_H_
#define PAPERTRIM_PLANNER_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "ooxml/zipio.h"
#include "planner/planner.h"

namespace planner {

// Pictures above this many encoded bytes count as big: decoded they take
// tens to hundreds of megabytes, so only a few are worked on at once.
inline constexpr int64_t kBigImageBytes = 4 * 1024 * 1024;

// Big by what decoding takes: more than kBigImageBytes of part, or a
// decoded size over 64 MiB once the picture is measured.
bool IsBigImage(const DocImage& img);

// Messages of one preparation or plan run, from any thread.
class WarnCollector {
 public:
  void add(base::Phrase text) EXCLUDES(mu_);
  // The messages in the order they were added.
  std::vector<base::Phrase> messages() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::vector<base::Phrase> msgs_ GUARDED_BY(mu_);
};

// Picture tasks of a workbook or presentation, whose pictures are mostly
// large photos and full-slide pictures: beyond eight, the memory budget
// rather than the processors sets the pace, and more tasks only hold more
// memory while they wait.
inline constexpr int kMaxOfficeWorkers = 8;
// Big pictures worked on at once: each takes tens to hundreds of megabytes.
// Three keep the processors busy on a deck of large photos with no more
// memory at its peak than one at a time took with fewer tasks beside it.
inline constexpr int kMaxBigImageSlots = 3;

// The number of picture tasks: `requested` when above 0, else `cpus`; then
// at most `cpus`, at least 2; at most kMaxOfficeWorkers for a workbook or
// presentation (`office`).
int EffectiveWorkers(int requested, int cpus, bool office);
// The logical processors of this machine (at least 1).
int LogicalCpus();

// How many big pictures run at once: max(1, min(kMaxBigImageSlots,
// workers / 2)).
int BigImageSlots(int workers);

// Runs fn(img). A fault that escapes it (any exception) becomes the warning
// "<zip_path>：图片解析异常，已跳过该图（<fault>）" ("未知图片" when the
// picture or its inventory entry is missing).
template <typename Img>
void SafeRun(Img* img, const std::function<void(Img&)>& fn,
             WarnCollector& warns);

// Runs fn on every picture and returns when all have finished. Pictures of
// at most kBigImageBytes run in their order at most `workers` at once; when
// every one of them has started, the big ones follow at most
// BigImageSlots(workers) at once (they may overlap with the last small
// ones). Each picture goes through SafeRun; afterwards on_done (may be empty)
// gets the running count of finished pictures. Both fn and on_done are
// called from worker threads, several at once. `workers` below 1 counts as 1.
// Once `stop` is asked for no further picture starts (nor its on_done); the
// pictures in progress end first.
template <typename Img>
void RunParallelMemSafe(std::span<Img> pics, int workers,
                        const std::function<void(Img&)>& fn,
                        const std::function<void(int)>& on_done,
                        WarnCollector& warns, std::stop_token stop = {});

// An opened package with its entries indexed by name. A name the archive
// holds twice means its first entry, as for every other reader of the
// package and the rebuild (which writes only that one). Movable; closes on
// destruction.
class PackageZip {
 public:
  // The whole content of the entry `name` (bounded as ZipReader::Read);
  // "zip中不存在: <name>" for an unknown name.
  base::Result<std::string> Read(std::string_view name) const;
  void Close();
  // Names the archive holds more than once, in archive order (a name may
  // repeat here when its copies are not adjacent).
  const std::vector<std::string>& duplicates() const { return duplicates_; }
  // Names no reader sees, as ooxml::ZipReader::rejected_names gives them.
  const std::vector<std::string>& rejected_names() const { return rejected_; }

 private:
  friend base::Result<PackageZip> OpenZip(const std::string& path);
  std::optional<ooxml::ZipReader> zip_;
  std::unordered_map<std::string, size_t> index_;  // name -> entries() position
  std::vector<std::string> duplicates_;
  std::vector<std::string> rejected_;
};

// Fails with the archive's own error text.
base::Result<PackageZip> OpenZip(const std::string& path);

// One package read from many threads at once: a read takes an idle opened
// copy, or opens one, and gives it back afterwards (at most as many stay
// open as reads ran at once).
class PackagePool {
 public:
  explicit PackagePool(std::string path) : path_(std::move(path)) {}
  // As PackageZip::Read; "打开文档失败: " + cause when the package does not
  // open.
  base::Result<std::string> Read(std::string_view name) EXCLUDES(mu_);

 private:
  const std::string path_;
  base::Mutex mu_;
  std::vector<PackageZip> idle_ GUARDED_BY(mu_);
};

// The decoded originals the plan runs of one job share (mode "all": a run
// per preset over one Shared, walking the pictures in the same order). The
// first run that reaches a picture decodes it; the runs that reach it while
// some run still holds that copy take it, and it goes with its last holder.
// The share keeps no picture of its own, so it stays out of the memory
// budget: every holder works under its own Shared::LoadPicture
// reservation, which counts the decoded original. Lives for one job (it is
// not part of the cached Shared); any thread.
class OriginalShare {
 public:
  // For a Shared of `pictures` pictures.
  explicit OriginalShare(size_t pictures);
  OriginalShare(const OriginalShare&) = delete;
  OriginalShare& operator=(const OriginalShare&) = delete;

  // The original of picture `index` of the Shared (`img`: its record with
  // its bytes) as DecodeOriginal(img, min_width, min_height) gives it, or
  // that decoder's error. A held copy of the same pixel size is given as
  // it is; while another caller decodes that size, this one waits for it
  // (the decoder asks for no memory, so the wait ends; a caller holding a
  // reservation may wait). An index beyond the pictures is decoded here
  // without sharing.
  base::Result<std::shared_ptr<const DecodedOriginal>> Get(size_t index,
                                                           const DocImage& img,
                                                           int min_width,
                                                           int min_height)
      EXCLUDES(mu_);
  // How many Get calls decoded, and how many took another's copy.
  int64_t decodes() const EXCLUDES(mu_);
  int64_t reuses() const EXCLUDES(mu_);

 private:
  // One decode of a picture: its pixel size (DecodedSizeFor), whether a
  // caller is making it, and the copy while someone holds it.
  struct Entry {
    imgproc::Size size;
    bool decoding = false;
    std::weak_ptr<const DecodedOriginal> copy;
  };
  // The decode of `size` for picture `index` ended with `copy` (null when
  // it failed): the entry gives it from now on, or goes.
  void Finish(size_t index, imgproc::Size size,
              const std::shared_ptr<const DecodedOriginal>& copy) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  base::CondVar decoded_;  // an entry stopped decoding
  std::vector<std::vector<Entry>> pictures_ GUARDED_BY(mu_);
  int64_t decodes_ GUARDED_BY(mu_) = 0;
  int64_t reuses_ GUARDED_BY(mu_) = 0;
};

// The memory a picture task sets aside: the part's bytes, the decoded
// picture (4 bytes a pixel whatever the format) and, when compressing, the
// copies at the output size (resampled, encoded, decoded again and compared:
// 6 bytes a pixel), plus a fixed allowance for working copies of at most
// 1536 pixels a side. `pixels` is what the header declares (0 when it
// cannot be read: the decoder then fails early); `out_pixels` the pixels
// at the output size.
int64_t PictureMemory(int64_t part_bytes, int64_t pixels, int64_t out_pixels);

// The entry name a replaced picture is stored under: when the format
// changes to one Compress writes (JPEG, PNG), the extension (from the last
// "." after the last "/") becomes that format's extension for new parts in
// the format table, ".jpeg" or ".png" (appended when there is none);
// otherwise the name stays.
std::string NewPathFor(const std::string& zip_path, imgproc::Format orig,
                       imgproc::Format now);

// ---- target-size search -------------------------------------------------

// The media budget for a target size (bytes throughout): the non-media part
// is orig_size - orig_media_zip; the raw budget orig_media_zip + T - orig_size
// for T = ⌊10^6 · target_mb⌋, replaced by ⌊0.5 · 10^6 · target_mb⌋ when the
// non-media part alone takes more than 70 % of the target; the budget is
// ⌊0.95 · raw budget⌋.
struct MediaBudget {
  int64_t non_media = 0;
  int64_t budget = 0;
};
MediaBudget BudgetFor(int64_t orig_size, int64_t orig_media_zip,
                      double target_mb);

// One step down: qualities and the photo factor in a protected run. A
// forced run first steps from 清晰优先 to 均衡推荐 and on to 极限压缩 (the
// rows as they are, the force switch kept), then lowers every quality and
// both the document and the photo factors, to lower floors; all presets
// share that ladder.
PresetParams Degrade(const PresetParams& p, bool force);

// The pictures spread evenly by size from the largest to the smallest (all
// of them when k is at least their number).
std::vector<const DocImage*> SampleBySize(std::vector<const DocImage*> pics,
                                          size_t k);

// The compressed length of one of `shared`'s pictures under `params` (its
// original length when re-encoding does not shrink it), read and worked on
// as Shared::LoadPicture says; nullopt on an error, for an unknown class or
// once `stop` is asked for.
std::optional<int64_t> RealCompressSize(const Shared& shared,
                                        const DocImage& img,
                                        const PresetParams& params,
                                        std::stop_token stop = {});

// The estimated media bytes of `shared`'s pictures under `params`, from at
// most 8 sample compressions per (class, format group); once `stop` is asked
// for no further sample is compressed (the figure is then meaningless).
int64_t EstimateMedia(const Shared& shared, const PresetParams& params,
                      std::stop_token stop = {});

// The search loop: appends the budget text, degrades while `estimate` is
// above the budget and the parameters are not at their floor, appends the
// step count and, when still above, the texts of the floor. Returns the
// parameters reached. Once `stop` is asked for it takes no further step and
// returns at once, appending nothing more.
PresetParams SearchTarget(
    PresetParams params, bool force, const MediaBudget& budget,
    const std::function<int64_t(const PresetParams&)>& estimate,
    std::vector<base::Phrase>& warnings, std::stop_token stop = {});

}  // namespace planner

#endif  // PAPERTRIM_PLANNER_ENGINE_H_
