// The preparation several presets share and the plan run: the bounded
// parallel picture loop, the target-size search and the rebuild.
#include "planner/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "imgproc/decode.h"
#include "imgproc/formats.h"
#include "ooxml/ooxml.h"
#include "ooxml/word.h"
#include "planner/planner.h"

namespace planner {

// ---- warnings, workers ----------------------------------------------------

void WarnCollector::add(base::Phrase text) {
  // Picture threads call this at the same time, so messages end up in the order the threads got
  // here, not in picture order.
  base::MutexLock lock(&mu_);
  msgs_.push_back(std::move(text));
}

// Hands out a copy made under the lock, which is why callers may move the phrases out of what they
// get without emptying the collector.
std::vector<base::Phrase> WarnCollector::messages() const {
  base::MutexLock lock(&mu_);
  return msgs_;
}

// Either measure is enough: the stored bytes, or the decoded size at 4 bytes a pixel. A 4096 x
// 4096 picture decodes to exactly 64 MiB and is not yet big by that measure; one more column makes
// it so. The product is computed in 64 bits so that large dimensions do not overflow an int.
bool IsBigImage(const DocImage& img) {
  constexpr int64_t kBigDecoded = int64_t{64} << 20;
  return img.orig_size > kBigImageBytes ||
         int64_t{img.orig_w} * img.orig_h * 4 > kBigDecoded;
}

// The standard lets hardware_concurrency() return 0 when the count is unknown; that becomes 1.
int LogicalCpus() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// Zero or a negative request means one worker per CPU. A request of 16 on 8 CPUs gives 8, and a
// single CPU still gives 2. The office cap is applied last, so it wins over the other two limits.
int EffectiveWorkers(int requested, int cpus, bool office) {
  int w = requested > 0 ? requested : cpus;
  w = std::max(std::min(w, cpus), 2);
  if (office) w = std::min(w, kMaxOfficeWorkers);
  return w;
}

// Half the workers, kept between 1 and kMaxBigImageSlots. A single worker gives 1 / 2 = 0, which
// the outer max lifts to 1 so that big pictures still get a thread.
int BigImageSlots(int workers) {
  return std::max(1, std::min(kMaxBigImageSlots, workers / 2));
}

// ---- the parallel loop ----------------------------------------------------

template <typename Img>
void SafeRun(Img* img, const std::function<void(Img&)>& fn,
             WarnCollector& warns) {
  if (img == nullptr) return;  // nothing to work on
  base::Phrase fault;
  // An exception that left a pool thread's function would end the process through std::terminate.
  // Every kind is therefore caught here and becomes a warning naming the picture, and the thread
  // goes on to its next one.
  try {
    fn(*img);
    return;
  } catch (const std::exception& e) {
    fault = base::Phrase::Same(e.what());
  } catch (const base::Error& e) {
    fault = e.phrase();
  } catch (...) {
    fault = base::Say("engine.unknown_fault");
  }
  const base::Phrase name = img->info ? base::Phrase::Same(img->info->zip_path)
                                      : base::Say("engine.unknown_picture");
  warns.add(base::Say("engine.picture_fault_skipped", name, fault));
}

namespace {

// A pool of threads working through `items` in order, each item claimed by
// exactly one thread. `allStarted` is counted down once the last item has
// been claimed.
template <typename Img>
class PictureGroup {
 public:
  // `run` is kept by reference, not copied, so the caller's function object has to outlive every
  // thread of the group.
  PictureGroup(std::vector<Img*> items, const std::function<void(Img*)>& run,
               std::stop_token stop)
      : items_(std::move(items)),
        run_(run),
        stop_(std::move(stop)),
        all_started_(1) {
    // With no items no thread ever claims a last one, and WaitAllStarted would block for good.
    if (items_.empty()) all_started_.count_down();
  }

  // Starts up to `slots` threads (never more than there are items). When no
  // thread can be started at all, the work runs on the calling thread.
  void Start(int slots, std::vector<std::thread>& threads) {
    // The slots are raised to 1 before the cast, since a negative int would turn into a huge
    // size_t.
    const size_t want =
        std::min(items_.size(), static_cast<size_t>(std::max(1, slots)));
    size_t started = 0;
    for (; started < want; ++started) {
      try {
        // The thread captures `this`, so the group must neither move nor be destroyed before the
        // caller has joined `threads`.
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
      if (stop_.stop_requested()) {
        // Nothing more starts. The rest counts as started, so that the wait
        // for it ends; only the thread that takes the rest counts down.
        if (next_.exchange(items_.size()) < items_.size()) {
          // The exchange lets exactly one party count down. With 10 items and next_ at 4, the
          // first thread to see the stop reads 4 and counts down; a second one reads 10 and does
          // not. Counting a latch of 1 down twice would be undefined behaviour.
          all_started_.count_down();
        }
        return;
      }
      // The atomic increment gives each index to one thread. Threads that find nothing left push
      // the counter past the end, which the check below and the exchange above both allow for.
      const size_t i = next_.fetch_add(1);
      if (i >= items_.size()) return;
      // Counted down before the work runs: the latch says that the last item is claimed, not that
      // it is finished.
      if (i + 1 == items_.size()) all_started_.count_down();
      run_(items_[i]);
    }
  }

  std::vector<Img*> items_;
  const std::function<void(Img*)>& run_;
  const std::stop_token stop_;
  std::atomic<size_t> next_{0};
  std::latch all_started_;
};

}  // namespace

// Small pictures go first on all workers. Once the last of them is claimed, the big ones start on
// their fewer slots, so they overlap only with the small pictures still being finished. Returns
// after every thread has ended, whether the items were worked on or passed over because of a stop.
template <typename Img>
void RunParallelMemSafe(std::span<Img> pics, int workers,
                        const std::function<void(Img&)>& fn,
                        const std::function<void(int)>& on_done,
                        WarnCollector& warns, std::stop_token stop) {
  workers = std::max(1, workers);
  std::vector<Img*> small, big;
  // The lists point into the caller's span, so its storage must stay where it is until this
  // returns. Classification relies on this too, since it works out a picture's index from its
  // address.
  for (Img& p : pics) (IsBigImage(p) ? big : small).push_back(&p);

  std::atomic<int> finished{0};
  const std::function<void(Img*)> run = [&](Img* img) {
    SafeRun(img, fn, warns);
    if (!on_done) return;
    // Each count from 1 up is handed out once, but the calls may overtake each other: the thread
    // holding 3 can report before the one holding 2.
    const int k = finished.fetch_add(1) + 1;
    try {
      on_done(k);
    } catch (...) {
      // A progress report that fails must not end the process; the picture
      // itself is done.
    }
  };

  PictureGroup<Img> small_group(std::move(small), run, stop);
  PictureGroup<Img> big_group(std::move(big), run, stop);
  std::vector<std::thread> threads;
  small_group.Start(workers, threads);
  small_group.WaitAllStarted();
  big_group.Start(BigImageSlots(workers), threads);
  // The threads use both groups, `run` and `finished`, all of them locals here, so the join has to
  // come before the return.
  for (std::thread& t : threads) t.join();
}

template void SafeRun<DocImage>(DocImage*,
                                const std::function<void(DocImage&)>&,
                                WarnCollector&);
template void SafeRun<const DocImage>(
    const DocImage*, const std::function<void(const DocImage&)>&,
    WarnCollector&);
template void RunParallelMemSafe<DocImage>(
    std::span<DocImage>, int, const std::function<void(DocImage&)>&,
    const std::function<void(int)>&, WarnCollector&, std::stop_token);
template void RunParallelMemSafe<const DocImage>(
    std::span<const DocImage>, int, const std::function<void(const DocImage&)>&,
    const std::function<void(int)>&, WarnCollector&, std::stop_token);

// ---- picture reads ----------------------------------------------------------

base::Result<std::string> PackagePool::Read(std::string_view name) {
  // A reader is borrowed for one read and is used by one thread at a time. The pool starts empty
  // and grows to as many open readers as there were reads at once. The lock covers only the idle
  // list, so neither opening nor reading holds up other threads.
  std::optional<PackageZip> zip;
  {
    base::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      zip.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  if (!zip) {
    auto opened = OpenZip(path_);
    if (!opened)
      return base::WrapFail(opened.error(),
                            base::Say("engine.open_failed_prefix"));
    zip.emplace(std::move(*opened));
  }
  base::Result<std::string> out = zip->Read(name);
  base::MutexLock lock(&mu_);
  // The reader goes back even when the entry could not be read; one missing part does not make the
  // open package useless.
  idle_.push_back(std::move(*zip));
  return out;
}

// The estimate a picture reserves: its stored part, 4 bytes for each decoded pixel, 6 for each
// output pixel and a fixed 16 MiB. A part of 2,000,000 bytes with 12,000,000 pixels in and out
// comes to 2,000,000 + 48,000,000 + 72,000,000 + 16,777,216 = 138,777,216 bytes.
int64_t PictureMemory(int64_t part_bytes, int64_t pixels, int64_t out_pixels) {
  constexpr int64_t kWorkingCopies = int64_t{16} << 20;
  return part_bytes + 4 * pixels + 6 * out_pixels + kWorkingCopies;
}

Shared::Shared() = default;
Shared::~Shared() = default;

// Returns the part's bytes together with the reservation that covers them, so the caller keeps the
// result for as long as it works on the picture. `img.info` must be set, as it is dereferenced at
// once. `params` matters only for Work::kCompress; classifying reserves nothing for output pixels.
base::Result<Shared::Loaded> Shared::LoadPicture(const DocImage& img, Work work,
                                                 const PresetParams* params,
                                                 std::stop_token stop) const {
  const std::string& name = img.info->zip_path;
  const base::Phrase what = base::Say("engine.memory_what_picture", name);
  base::MemoryBudget& budget = base::ProcessBudget();
  auto read = [&]() -> base::Result<std::string> {
    auto bytes = package->Read(name);
    if (!bytes) {
      return base::Fail(base::Say("engine.read_picture_failed", name,
                                  bytes.error().phrase()));
    }
    return bytes;
  };
  // First the part itself, then, once its header tells the picture's size,
  // the rest. When the rest does not fit now, the bytes go back and the
  // whole amount is waited for: nothing is held while waiting.
  auto memory = budget.Reserve(PictureMemory(img.orig_size, 0, 0), what, stop);
  if (!memory) return tl::unexpected(memory.error());
  auto bytes = read();
  if (!bytes) return tl::unexpected(bytes.error());
  // A header that gives no size counts as 0 pixels, leaving a reservation for the part and the
  // fixed share only.
  int64_t pixels = imgproc::DecodedPixels(*bytes).value_or(0);
  // The decoder refuses such a picture before allocating, in its own words.
  if (pixels > imgproc::kMaxPixels) pixels = 0;
  int64_t out_pixels = 0;
  if (work == Work::kCompress && params != nullptr) {
    out_pixels = pixels;
    // The output pixels shrink with the square of the width ratio. A 4000 x 3000 picture aimed at
    // 2000 wide has f = 0.5, so 12,000,000 pixels become 3,000,000. Without a usable target width
    // the full pixel count stands.
    const imgproc::Size target = ComputeTargetSize(img, *params);
    if (target.width > 0 && img.orig_w > 0) {
      const double f = static_cast<double>(target.width) / img.orig_w;
      out_pixels = static_cast<int64_t>(std::ceil(f * f * pixels));
    }
  }
  const int64_t need =
      PictureMemory(static_cast<int64_t>(bytes->size()), pixels, out_pixels);
  if (!memory->TryResize(need)) {
    // Swapping with an empty string really frees the buffer, which clear() need not do. If threads
    // kept their parts while waiting for more, they could all wait for memory that the others
    // hold.
    std::string().swap(*bytes);
    *memory = base::MemoryBudget::Reservation();
    memory = budget.Reserve(need, what, stop);
    if (!memory) return tl::unexpected(memory.error());
    // The part was dropped before the wait, so it has to be read a second time.
    bytes = read();
    if (!bytes) return tl::unexpected(bytes.error());
  }
  return Loaded{std::move(*bytes), std::move(*memory)};
}

// ---- originals shared by the runs of a job ----------------------------------

OriginalShare::OriginalShare(size_t pictures) : pictures_(pictures) {}

base::Result<std::shared_ptr<const DecodedOriginal>> OriginalShare::Get(
    size_t index, const DocImage& img, int min_width, int min_height) {
  // Callers that need the same decoded size of the same picture share one decode. An entry is
  // marked as decoding, filled outside the lock, then published by Finish. It refers to the copy
  // weakly, so the pixels live only as long as some caller holds them. An index outside pictures_
  // is decoded for this caller alone and not counted.
  const imgproc::Size size = DecodedSizeFor(img, min_width, min_height);
  auto same = [&size](const Entry& e) {
    return e.size.width == size.width && e.size.height == size.height;
  };
  bool shared = false;
  {
    base::MutexLock lock(&mu_);
    if (index < pictures_.size()) {
      shared = true;
      for (;;) {
        // Looked up afresh on every pass: while this thread waited, other callers may have added
        // entries or removed the one it waited for, which invalidates iterators. If a failed
        // decode removed it, this caller becomes the next to decode.
        std::vector<Entry>& entries = pictures_[index];
        auto it = std::find_if(entries.begin(), entries.end(), same);
        if (it == entries.end()) {
          // The entry is added already marked as decoding, before the lock is released, so a
          // second caller for this size waits instead of decoding too.
          entries.push_back({size, true, {}});
          break;
        }
        if (it->decoding) {
          decoded_.Wait(&mu_);
          continue;
        }
        if (auto held = it->copy.lock()) {
          ++reuses_;
          return held;
        }
        // The earlier copy has been dropped by everyone who held it, so this caller decodes again
        // and later callers wait for it.
        it->decoding = true;
        break;
      }
      ++decodes_;
    }
  }
  std::shared_ptr<const DecodedOriginal> copy;
  base::Result<imgproc::Image> decoded;
  // Decoding runs without the lock, so other pictures and sizes can go on. From here each way out
  // must pass through Finish, or callers waiting on the entry would never wake to try again.
  try {
    decoded = DecodeOriginal(img, min_width, min_height);
    if (decoded)
      copy = std::make_shared<const DecodedOriginal>(std::move(*decoded));
  } catch (...) {
    // The callers waiting for this decode try on their own.
    if (shared) Finish(index, size, nullptr);
    throw;
  }
  // After a failed decode `copy` is null, and Finish removes the entry rather than storing the
  // failure.
  if (shared) Finish(index, size, copy);
  if (!decoded) return tl::unexpected(decoded.error());
  return copy;
}

void OriginalShare::Finish(size_t index, imgproc::Size size,
                           const std::shared_ptr<const DecodedOriginal>& copy) {
  {
    base::MutexLock lock(&mu_);
    std::vector<Entry>& entries = pictures_[index];
    // Searched for again because the lock was released during the decode and the vector may have
    // grown since.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.size.width == size.width && e.size.height == size.height;
    });
    if (it != entries.end()) {
      if (copy) {
        it->decoding = false;
        it->copy = copy;
      } else {
        entries.erase(it);
      }
    }
  }
  // All waiters share one condition variable, whatever picture or size they want. Waking just one
  // could pick a thread whose entry is still being decoded.
  decoded_.SignalAll();
}

int64_t OriginalShare::decodes() const {
  base::MutexLock lock(&mu_);
  return decodes_;
}

int64_t OriginalShare::reuses() const {
  base::MutexLock lock(&mu_);
  return reuses_;
}

// ---- preparation ----------------------------------------------------------

// Names from inside a package are shown this long at most: a hostile one
// can be 64 KB.
constexpr size_t kShownNameRunes = 120;

// AnalyzeAny lists the pictures, then each one is loaded and classified in parallel. warn_first is
// built in a fixed sequence: dropped names, duplicate names, unreadable parts, then the other
// warnings. The result is handed out as const, because several preset runs read it at the same
// time.
base::Result<std::shared_ptr<const Shared>> Prepare(const Options& opts) {
  auto analysis = ooxml::AnalyzeAny(opts.input_path);
  if (!analysis) return tl::unexpected(analysis.error());
  const int workers =
      EffectiveWorkers(opts.workers, LogicalCpus(), analysis->office);

  auto zip = OpenZip(opts.input_path);
  if (!zip)
    return base::WrapFail(zip.error(), base::Say("engine.open_failed_prefix"));

  auto shared = std::make_shared<Shared>();
  shared->input_path = opts.input_path;
  shared->workers = workers;
  shared->orig_size = base::FileSize(opts.input_path);
  shared->orig_media = analysis->media_bytes;
  shared->orig_media_zip = analysis->media_zip;
  // A package that holds a name twice shows one thing to its reader and
  // maybe another to a careless tool: everything here reads the first.
  std::set<std::string> duplicates(zip->duplicates().begin(),
                                   zip->duplicates().end());
  for (const std::string& name : zip->rejected_names()) {
    shared->warn_first.push_back(
        base::Say("engine.unsafe_name_dropped",
                  ooxml::TruncateRunes(name, kShownNameRunes)));
  }
  // Going through the set warns once per name, in sorted order, however often the name occurs.
  for (const std::string& name : duplicates) {
    shared->warn_first.push_back(base::Say("engine.duplicate_name", name));
  }

  // Later reads go through the pool, which opens readers of its own.
  zip->Close();
  shared->package = std::make_unique<PackagePool>(opts.input_path);
  // The list is complete before any thread starts. Growing it during the loop below would leave
  // the threads with dangling pointers.
  for (const auto& info : analysis->images) {
    DocImage& img = shared->preloaded.emplace_back();
    img.info = info;
    img.orig_size = info->size;
    img.display_w = info->display_w;
    img.display_h = info->display_h;
  }

  const int n = static_cast<int>(shared->preloaded.size());
  if (opts.progress) opts.progress("analyze", 0, n);
  WarnCollector warns;
  // Pictures whose part does not read are left out, as if the package did
  // not hold them; the flags are written by one task each.
  std::vector<char> unreadable(shared->preloaded.size(), 0);
  WarnCollector read_warns;  // shown before the other warnings
  WarnCollector broken;      // pictures nothing can be done with
  const Shared& prepared = *shared;
  const std::function<void(DocImage&)> classify = [&](DocImage& img) {
    img.kind = imgproc::Class::kUnknown;  // until it is classified
    auto loaded =
        prepared.LoadPicture(img, Shared::Work::kClassify, nullptr, opts.stop);
    if (!loaded) {
      broken.add(loaded.error().phrase());
      // A picture that does not fit the memory limit stays in the list as kUnknown, which the runs
      // pass over and the totals still count. Any other failure flags it for removal below.
      if (loaded.error().code() == base::ErrorCode::kMemoryLimit) {
        warns.add(loaded.error().phrase());
      } else {
        read_warns.add(loaded.error().phrase());
        // The index is the element's distance from the start of the vector, which works because
        // `img` is the element itself and not a copy.
        unreadable[static_cast<size_t>(&img - prepared.preloaded.data())] = 1;
      }
      return;
    }
    img.orig_bytes = std::move(loaded->bytes);
    auto st = ClassifyImage(img);
    // Drawings (WMF, SVG) have nothing to recompress: they stay as they are,
    // and that is no news worth a warning. A metafile that is not just a
    // bitmap stays too, but the reader may have expected it to shrink.
    const imgproc::FormatInfo* format =
        st ? nullptr
           : imgproc::FindFormat(imgproc::DetectFormat(img.orig_bytes));
    // The format had to be detected first, since that reads these bytes. They are freed here so
    // that the package's pictures do not pile up in memory; the runs load each one again when they
    // need it.
    std::string().swap(img.orig_bytes);
    if (st) return;
    img.kind = imgproc::Class::kUnknown;
    const imgproc::Drawing drawing =
        format != nullptr ? format->drawing : imgproc::Drawing::kNo;
    if (drawing == imgproc::Drawing::kAlways) return;
    const std::string& path = img.info->zip_path;
    // Only the other branch adds to `broken`. A kept metafile gives a warning, but it does not
    // count as a failure when a run later explains why nothing could be compressed.
    if (drawing == imgproc::Drawing::kUnlessBitmapOnly) {
      warns.add(base::Say("engine.vector_kept", path, format->name));
    } else {
      warns.add(base::Say("engine.analyse_failed", path, st.error().phrase()));
      broken.add(base::Phrase::Same(path + ": ") + st.error().phrase());
    }
  };
  std::function<void(int)> on_done;
  if (opts.progress) {
    on_done = [&opts, n](int k) { opts.progress("analyze", k, n); };
  }
  RunParallelMemSafe<DocImage>(shared->preloaded, workers, classify, on_done,
                               warns, opts.stop);
  // After a stop some pictures were never classified, so the partial analysis is dropped rather
  // than returned as if it were whole.
  if (opts.stop.stop_requested()) return tl::unexpected(ErrCancelled());
  std::vector<DocImage> kept;
  kept.reserve(shared->preloaded.size());
  // Done only after the threads have ended, because their index arithmetic needs the original
  // positions. The order is kept, and from here on a picture's position is the index that
  // OriginalShare uses.
  for (size_t i = 0; i < shared->preloaded.size(); ++i) {
    if (unreadable[i] == 0) kept.push_back(std::move(shared->preloaded[i]));
  }
  shared->preloaded = std::move(kept);
  for (base::Phrase& w : read_warns.messages())
    shared->warn_first.push_back(std::move(w));
  shared->broken = broken.messages();
  // The threads add failures in whatever order they finish. Sorting by the Chinese text makes
  // broken.front(), which a failing run quotes, the same each time.
  std::sort(shared->broken.begin(), shared->broken.end(),
            [](const base::Phrase& a, const base::Phrase& b) {
              return a.in(base::Lang::kZh) < b.in(base::Lang::kZh);
            });
  for (base::Phrase& w : warns.messages())
    shared->warn_first.push_back(std::move(w));
  return std::shared_ptr<const Shared>(std::move(shared));
}

// ---- target-size search -----------------------------------------------------

bool PresetParams::AtFloor(bool force) const {
  // These limits match the lower bounds in Degrade, and SearchTarget's loop depends on that: a
  // floor that Degrade could not reach would keep it running for ever. Without force scale_doc is
  // not tested, as Degrade leaves it alone there.
  if (force) {
    return quality_doc <= 20 && quality_photo <= 18 && quality_screen <= 25 &&
           scale_doc <= 0.5 && scale_photo <= 0.5;
  }
  return quality_doc <= 68 && quality_photo <= 50 && quality_screen <= 60 &&
         scale_photo <= 1.0;
}

namespace {

// The preset rows compared without the force switch.
bool SameRow(const PresetParams& a, const PresetParams& b) {
  // Comparing the scales exactly is enough, because an untouched row holds the very values
  // ParamsFor returns.
  return a.quality_doc == b.quality_doc && a.quality_photo == b.quality_photo &&
         a.quality_screen == b.quality_screen && a.scale_doc == b.scale_doc &&
         a.scale_photo == b.scale_photo && a.scale_screen == b.scale_screen &&
         a.min_doc_width == b.min_doc_width && a.png_to_jpeg == b.png_to_jpeg &&
         a.keep_screen_png == b.keep_screen_png &&
         a.grayscale_doc == b.grayscale_doc;
}

}  // namespace

PresetParams Degrade(const PresetParams& p, bool force) {
  PresetParams d = p;
  if (force) {
    // A forced run walks one ladder whatever preset it starts from: the
    // rows of the more compressed presets first, then the steps below. For
    // the same target a clearer preset then stops at the same step or an
    // earlier one, never at a blurrier one (a preset that kept its own
    // larger document width would have to give up JPEG quality instead).
    for (Preset from : {Preset::kClarity, Preset::kBalanced}) {
      if (SameRow(p, ParamsFor(from))) {
        // Adding 1 to the enum value relies on Preset listing its values without gaps, each
        // followed by the next more compressed one.
        d = ParamsFor(static_cast<Preset>(static_cast<int>(from) + 1));
        // The new row comes straight from ParamsFor, without the switch that RunOne set on the old
        // one, so it is carried over by hand.
        d.force_mode = p.force_mode;
        return d;
      }
    }
    // Each value falls by its step and stops at its bound: a document quality of 35 goes to 25,
    // then to 20, and stays there while the others catch up.
    d.quality_doc = std::max(p.quality_doc - 10, 20);
    d.quality_photo = std::max(p.quality_photo - 12, 18);
    d.quality_screen = std::max(p.quality_screen - 10, 25);
    d.scale_doc = std::max(p.scale_doc - 0.2, 0.5);
    d.scale_photo = std::max(p.scale_photo - 0.2, 0.5);
  } else {
    // The gentler ladder works the same way: 78 goes to 72, then to 68, as 66 would be below the
    // bound. Document and screenshot scales are not touched.
    d.quality_doc = std::max(p.quality_doc - 6, 68);
    d.quality_photo = std::max(p.quality_photo - 8, 50);
    d.quality_screen = std::max(p.quality_screen - 6, 60);
    d.scale_photo = std::max(p.scale_photo - 0.1, 1.0);
  }
  return d;
}

MediaBudget BudgetFor(int64_t orig_size, int64_t orig_media_zip,
                      double target_mb) {
  // For a 50 MB file with 45 MB of pictures and a target of 20 MB, non_media is 5 MB and raw is 45
  // + 20 - 50 = 15 MB. That is above 30 % of the target (6 MB), so it stands, and the budget is 95
  // % of it, 14.25 MB.
  const auto t = static_cast<int64_t>(std::floor(1e6 * target_mb));
  MediaBudget b;
  b.non_media = orig_size - orig_media_zip;
  int64_t raw = orig_media_zip + t - orig_size;
  // The non-media part alone takes more than 70 % of the target: aim the
  // pictures at half of it instead.
  if (static_cast<int64_t>(std::floor(0.3 * 1e6 * target_mb)) > raw) {
    // With only 30 MB of pictures in that 50 MB file, raw is 30 + 20 - 50 = 0, below 6 MB. It
    // becomes half the target, 10 MB, and the budget 9.5 MB. A negative raw is caught the same
    // way.
    raw = static_cast<int64_t>(std::floor(0.5 * 1e6 * target_mb));
  }
  b.budget = static_cast<int64_t>(std::floor(0.95 * static_cast<double>(raw)));
  return b;
}

// Picks k pictures evenly spread over the list sorted from largest to smallest, with both ends
// included. For 10 pictures and k = 4 the step is 9 / 3 = 3, giving positions 0, 3, 6 and 9. When
// k covers the whole list, it comes back in its original order.
std::vector<const DocImage*> SampleBySize(std::vector<const DocImage*> pics,
                                          size_t k) {
  if (k >= pics.size()) return pics;
  // The stable sort keeps pictures of equal size in their given order, so the same input yields
  // the same sample.
  std::stable_sort(pics.begin(), pics.end(),
                   [](const DocImage* a, const DocImage* b) {
                     return a->orig_size > b->orig_size;
                   });
  std::vector<const DocImage*> out;
  if (k == 0) return out;
  // Handled apart because the step below divides by k - 1.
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

// Compresses the picture for real and keeps just the size. An empty result means "not measured",
// for whatever reason, and EstimateMedia then leaves the picture out of both of its sums.
std::optional<int64_t> RealCompressSize(const Shared& shared,
                                        const DocImage& img,
                                        const PresetParams& params,
                                        std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  int quality = 0;
  switch (img.kind) {
    case imgproc::Class::kDocument:
      quality = params.quality_doc;
      break;
    case imgproc::Class::kPhoto:
      quality = params.quality_photo;
      break;
    case imgproc::Class::kScreenshot:
      quality = params.quality_screen;
      break;
    default:
      return std::nullopt;
  }
  if (!img.info) return std::nullopt;
  auto loaded = shared.LoadPicture(img, Shared::Work::kCompress, &params, stop);
  if (!loaded) return std::nullopt;
  const imgproc::Size size = ComputeTargetSize(img, params);
  const bool gray = GrayAllowed(img, params);
  imgproc::CompressResult r =
      imgproc::Compress(loaded->bytes, size.width, size.height, quality, gray,
                        OutFormatFor(img, params));
  if (!r.data || r.data->empty()) return std::nullopt;
  return static_cast<int64_t>(r.data->size());
}

// Groups the pictures by class and format, compresses up to 8 of each group and applies their
// ratio to the whole group. If a group totals 40 MB and its samples go from 10 MB to 4 MB, the
// ratio is 0.4 and the group is estimated at 16 MB.
int64_t EstimateMedia(const Shared& shared, const PresetParams& params,
                      std::stop_token stop) {
  struct Bucket {
    std::vector<const DocImage*> pics;
    int64_t total = 0;
  };
  auto format_group = [](imgproc::Format f) {
    return f == imgproc::Format::kJpeg ? 0 : f == imgproc::Format::kPng ? 1 : 2;
  };
  std::map<std::pair<int, int>, Bucket> buckets;
  for (const DocImage& p : shared.preloaded) {
    // These pictures add nothing to the estimate: a run does not recompress an unknown kind, and
    // an empty one has no ratio.
    if (p.orig_size <= 0 || p.kind == imgproc::Class::kUnknown) continue;
    Bucket& b = buckets[{static_cast<int>(p.kind), format_group(p.format)}];
    b.pics.push_back(&p);
    b.total += p.orig_size;
  }
  int64_t estimate = 0;
  for (auto& [key, b] : buckets) {
    if (b.total <= 0) continue;
    int64_t sampled_orig = 0, sampled_new = 0;
    for (const DocImage* s : SampleBySize(b.pics, 8)) {
      if (auto size = RealCompressSize(shared, *s, params, stop)) {
        sampled_orig += s->orig_size;
        sampled_new += *size;
      }
    }
    if (sampled_orig > 0) {
      // Capped at 1, so samples that grow do not push the estimate above the group's present size.
      const double ratio = std::min(1.0, static_cast<double>(sampled_new) /
                                             static_cast<double>(sampled_orig));
      estimate += static_cast<int64_t>(
          std::floor(static_cast<double>(b.total) * ratio));
    } else {
      // No sample could be measured, so the group is assumed not to shrink.
      estimate += b.total;
    }
  }
  return estimate;
}

PresetParams SearchTarget(
    PresetParams params, bool force, const MediaBudget& budget,
    const std::function<int64_t(const PresetParams&)>& estimate,
    std::vector<base::Phrase>& warnings, std::stop_token stop) {
  int64_t est = estimate(params);
  // A stop cuts the estimate short and makes its number meaningless, so it is checked before the
  // number is used or reported.
  if (stop.stop_requested()) return params;
  warnings.push_back(base::Say("engine.target_budget",
                               static_cast<double>(budget.non_media) / 1e6,
                               static_cast<double>(budget.budget) / 1e6,
                               static_cast<double>(est) / 1e6));
  int steps = 0;
  // Each round compresses the samples again with the lowered settings, so a step costs real work.
  // The loop ends at the first step whose estimate fits, or at the floor.
  while (est > budget.budget && !params.AtFloor(force)) {
    params = Degrade(params, force);
    est = estimate(params);
    if (stop.stop_requested()) return params;
    ++steps;
  }
  if (steps > 0) {
    warnings.push_back(base::Say("engine.target_steps", steps,
                                 static_cast<double>(est) / 1e6));
  }
  // Missing the target is no error: the run goes on with the lowest settings reached, and the user
  // gets a warning.
  if (est > budget.budget) {
    warnings.push_back(force ? base::Say("engine.target_unreached_forced")
                             : base::Say("engine.target_unreached"));
  }
  return params;
}

// ---- the plan run -----------------------------------------------------------

std::string NewPathFor(const std::string& zip_path, imgproc::Format orig,
                       imgproc::Format now) {
  // The name changes only with the format, since the extension has to match the new content.
  // "word/media/image1.png" loses ".png" and gets the first extension listed for the new format.
  // ExtensionOf counts the dot, while the listed extensions come without one.
  const imgproc::FormatInfo* format = imgproc::FindFormat(now);
  if (now == orig || format == nullptr || !format->encodable) return zip_path;
  std::string stem = zip_path;
  stem.resize(stem.size() - base::ExtensionOf(stem).size());
  return stem + "." + std::string(format->exts[0]);
}

const base::Error& ErrNoImages() {
  static const base::Error kErr(base::Say("engine.no_images"));
  return kErr;
}

const base::Error& ErrCancelled() {
  // The kCancelled code is what lets a caller tell a stop from a real failure without comparing
  // texts.
  static const base::Error kErr(base::Say("memory.cancelled"),
                                base::ErrorCode::kCancelled);
  return kErr;
}

base::Result<PlanResult> Shared::RunOne(const std::string& output_path,
                                        Preset preset, bool force,
                                        const ProgressFunc& progress,
                                        double target_mb, std::stop_token stop,
                                        OriginalShare* originals) const {
  // On failure the partly filled result is dropped here. A caller that wants the warnings of a
  // failed run uses the overload that fills its own PlanResult.
  PlanResult result;
  auto st = RunOne(output_path, preset, force, progress, target_mb, result,
                   stop, originals);
  if (!st) return tl::unexpected(st.error());
  return result;
}

base::Status Shared::RunOne(const std::string& output_path, Preset preset,
                            bool force, const ProgressFunc& progress,
                            double target_mb, PlanResult& result,
                            std::stop_token stop,
                            OriginalShare* originals) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Cleared first, so that a PlanResult used before carries nothing over.
  result = PlanResult{};
  // The destructor sets the duration on each way out, early errors included.
  struct DurationStamp {
    Clock::time_point start;
    PlanResult& result;
    ~DurationStamp() {
      result.duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                start)
              .count();
    }
  } stamp{start, result};

  result.preset = preset;
  result.input_path = input_path;
  result.output_path = output_path;
  result.orig_doc_size = orig_size;
  result.orig_media = orig_media;
  result.warnings = warn_first;
  result.total_images = static_cast<int>(preloaded.size());

  PresetParams params = ParamsFor(preset);
  if (force) params.force_mode = true;
  if (target_mb > 0) {
    params = SearchTarget(
        params, force, BudgetFor(orig_size, orig_media_zip, target_mb),
        [this, &stop](const PresetParams& p) {
          return EstimateMedia(*this, p, stop);
        },
        result.warnings, stop);
  }
  if (stop.stop_requested()) return base::Fail(ErrCancelled());
  // Taken after the search, so these are the settings really used. max_width holds the document
  // scale in percent: 0.5 becomes 50.
  result.max_quality = params.quality_doc;
  result.max_width = static_cast<int>(std::floor(100 * params.scale_doc));

  const int n = static_cast<int>(preloaded.size());
  if (progress) progress("compress", 0, n);

  struct Replaced {
    imgproc::QualityReportItem item;
    ooxml::Replacement rep;
  };
  // Filled by the picture threads; taken out under its lock once they have
  // all finished.
  struct ReplacedList {
    base::Mutex mu;
    std::vector<Replaced> list GUARDED_BY(mu);
  } replacements;
  WarnCollector warns;
  // New pictures wait for the rebuild on disk beside the result rather than
  // in memory, which would grow with their count. Without that file (a
  // folder that takes no new file fails the rebuild anyway) they wait in
  // memory.
  std::shared_ptr<ooxml::SpillFile> spill;
  {
    const size_t slash = output_path.rfind('/');
    auto made = ooxml::SpillFile::Create(slash == std::string::npos
                                             ? std::string(".")
                                             : output_path.substr(0, slash));
    if (made) spill = std::move(*made);
  }
  const std::function<void(const DocImage&)> compress =
      [&](const DocImage& src) {
        // No entry to replace, or nothing a preset could do with it.
        if (!src.info || src.kind == imgproc::Class::kUnknown) return;
        // Stopped: the picture is passed over, and so is every later one.
        if (stop.stop_requested()) return;
        auto loaded = LoadPicture(src, Work::kCompress, &params, stop);
        if (!loaded) {
          if (loaded.error().code() != base::ErrorCode::kCancelled)
            warns.add(loaded.error().phrase());
          return;
        }
        // The preloaded pictures are shared with other runs and const, so the work happens on a
        // copy.
        DocImage copy = src;
        // Only the bytes are moved out. `loaded` still holds the memory reservation, which
        // therefore lasts until this picture is done.
        copy.orig_bytes = std::move(loaded->bytes);
        OriginalSource source;
        if (originals != nullptr) {
          // The position in `preloaded` is the same for every run of this analysis, so runs given
          // the same OriginalShare meet at the same entry.
          const auto index = static_cast<size_t>(&src - preloaded.data());
          source = [originals, index](const DocImage& img, int min_width,
                                      int min_height) {
            return originals->Get(index, img, min_width, min_height);
          };
        }
        std::optional<imgproc::QualityReportItem> item =
            copy.CompressOne(params, source);
        // Without a replacement in the list, the rebuild has nothing to put in this entry's place.
        if (!item || copy.new_bytes.empty() || !copy.changed) return;
        ooxml::Replacement rep{
            src.info->zip_path,
            NewPathFor(src.info->zip_path, copy.format, copy.new_format),
            std::move(copy.new_bytes)};
        if (spill != nullptr) {
          if (auto piece = spill->Append(rep.new_content)) {
            // The replacement keeps a reference to the spill file, so the file lasts until the
            // rebuild has read the piece. If the append fails, the bytes simply stay in memory.
            rep.spilled = {spill, *piece};
            rep.new_content = std::string();
          }
        }
        base::MutexLock lock(&replacements.mu);
        replacements.list.push_back({std::move(*item), std::move(rep)});
      };
  std::function<void(int)> on_done;
  if (progress) {
    on_done = [&progress, n](int k) { progress("compress", k, n); };
  }
  RunParallelMemSafe<const DocImage>(preloaded, workers, compress, on_done,
                                     warns, stop);
  // After a stop the list covers only some of the pictures, so the run ends before a
  // half-compressed document is written.
  if (stop.stop_requested()) return base::Fail(ErrCancelled());
  for (base::Phrase& w : warns.messages())
    result.warnings.push_back(std::move(w));
  std::vector<Replaced> done;
  {
    base::MutexLock lock(&replacements.mu);
    done = std::move(replacements.list);
  }

  if (done.empty()) {
    if (!broken.empty()) {
      // Say what went wrong rather than that nothing was worth doing.
      return base::Fail(base::Say("engine.nothing_compressible_broken",
                                  broken.size(), broken.front()));
    }
    // Pictures were there but none got smaller; ErrNoImages is kept for an analysis that holds
    // none and recorded no failure.
    if (n > 0) return base::Fail(base::Say("engine.nothing_compressible"));
    return base::Fail(ErrNoImages());
  }

  if (progress) progress("finalize", n, n);
  // Rows in name order; the entry name settles equal names, so that the
  // order does not depend on which thread finished first.
  std::sort(done.begin(), done.end(), [](const Replaced& a, const Replaced& b) {
    if (a.item.image_name != b.item.image_name)
      return a.item.image_name < b.item.image_name;
    return a.rep.zip_path < b.rep.zip_path;
  });
  std::vector<ooxml::Replacement> reps;
  reps.reserve(done.size());
  for (Replaced& r : done) {
    reps.push_back(std::move(r.rep));
    result.items.push_back(std::move(r.item));
  }
  done.clear();
  // The smallest preset also spends the time to deflate the text anew.
  const ooxml::RebuildOptions rebuild{.smallest_xml =
                                          preset == Preset::kExtreme};
  if (auto st = ooxml::Rebuild(input_path, output_path, reps, rebuild); !st) {
    // No result was written, so the rows describing its pictures go. The warnings stay for the
    // caller.
    result.items.clear();
    return base::WrapFail(st.error(),
                          base::Say("engine.rebuild_failed_prefix"));
  }
  result.new_doc_size = base::FileSize(output_path);
  for (const auto& item : result.items) {
    // Both totals cover replaced pictures only; those left as they were appear neither in the risk
    // counts nor in new_media.
    ++result.risk_count[item.risk];
    result.new_media += item.new_size;
  }
  return {};
}

}  // namespace planner
