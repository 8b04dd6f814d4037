// A job from an admitted document to its results: the shared analysis, the
// presets side by side with the font step and both reports, or the
// clean-only job.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "ooxml/cleandeep.h"
#include "ooxml/package_kinds.h"
#include "pipeline/files.h"
#include "pipeline/fontstep.h"
#include "pipeline/pipeline.h"
#include "planner/engine.h"
#include "report/report.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

constexpr char kCleanLabel[] = "只清文件信息";
constexpr char kCleanFontsLabel[] = "移除嵌入字体 + 清文件信息";

// Thrown by Job::CheckStop; Run turns it into the kCancelled outcome.
struct Stopped {};

// The description of the exception being handled; `unknown` tells whether it
// was something other than a std::exception.
std::string CurrentFault(bool* unknown = nullptr) {
  try {
    // A bare throw rethrows the exception being handled, so this function works only when called
    // from inside a catch block; with none active the program terminates.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    if (unknown) *unknown = true;
    return "unknown exception";
  }
}

std::string MB(int64_t bytes) { return base::FormatFixed(bytes / 1e6, 1); }

// Error::LogText in `lang`: the message, then the system's words in
// parentheses.
std::string LogTextIn(const base::Error& error, base::Lang lang) {
  if (error.detail().empty()) return error.message(lang);
  return fmt::format("{} ({})", error.message(lang), error.detail());
}

std::string FileName(const std::string& path) {
  return fs::path(path).filename().string();
}

// Result file names are "<name>_<tag>_<stamp><ext>", at most 50 bytes more
// than the name ("_已清除信息_", the stamp, "_已去字体", ".docx"), and are
// written through temporary names up to 11 bytes longer still. File
// systems take 255 bytes: a longer name is cut, between two characters.
constexpr size_t kMaxNameBytes = 180;

std::string ResultStem(const Document& doc) {
  return std::string(base::CutToBytes(doc.name, kMaxNameBytes));
}

// The extension results carry: the document's as the intake settled it (a
// ".docm" stays ".docm", so that the result keeps the form the macros and
// templates of its input need), the fallback kind's when it has none.
std::string ResultExt(const Document& doc) {
  return doc.ext.empty() ? std::string(ooxml::ExtOfKind(ooxml::kFallbackKind))
                         : doc.ext;
}

// Gives the job's use of a cached analysis back on every way out, after
// the job's own reference to it, so that an eviction frees it.
class CacheUse {
 public:
  CacheUse(AnalysisCache* cache, std::string key,
           std::shared_ptr<const planner::Shared>& analysis)
      : cache_(cache), key_(std::move(key)), analysis_(analysis) {}
  ~CacheUse() {
    analysis_.reset();
    if (cache_) cache_->Release(key_);
  }
  CacheUse(const CacheUse&) = delete;
  CacheUse& operator=(const CacheUse&) = delete;

 private:
  AnalysisCache* cache_;
  std::string key_;
  std::shared_ptr<const planner::Shared>& analysis_;
};

// The analysis of the document: from the cache when the job has one and the
// document a key, else made here and kept by nobody else.
struct Analysis {
  std::shared_ptr<const planner::Shared> sh;
  bool from_cache = false;
  // Differs from from_cache: a miss that went through the cache also took a use, so it has cached
  // true and from_cache false.
  bool cached = false;  // a use of the cache to give back
  std::string key;
};
base::Result<Analysis> Analyse(const JobRequest& req, int workers,
                               ProgressSink& sink) {
  planner::ProgressFunc progress = [&sink](std::string_view, int done,
                                           int total) {
    sink.AnalysisProgress(done, total);
  };
  if (req.cache != nullptr && !req.doc.key.empty()) {
    auto got = req.cache->Acquire(req.doc.key, req.doc.path, ResultExt(req.doc),
                                  workers, progress, req.stop);
    if (!got) return tl::unexpected(got.error());
    return Analysis{got->sh, got->from_cache, true, got->key};
  }
  planner::Options opts;
  opts.input_path = req.doc.path;
  opts.workers = workers;
  opts.progress = progress;
  opts.stop = req.stop;
  auto prepared = planner::Prepare(opts);
  if (!prepared) return tl::unexpected(prepared.error());
  return Analysis{std::move(*prepared), false, false, ""};
}

class Job {
 public:
  Job(const JobRequest& req, ProgressSink& sink) : req_(req), sink_(sink) {}

  JobOutcome Run() {
    const base::TimePoint started = req_.started.value_or(base::Now());
    try {
      if (req_.job_hook) req_.job_hook();
      CheckStop();
      if (req_.mode == Mode::kClean) {
        RunClean();
      } else {
        RunPresets(started);
      }
    } catch (const Stopped&) {
      // Reported below.
    } catch (...) {
      std::string what = CurrentFault();
      sink_.Log(base::SayIn(lang_, "job.internal_fault", what) + "\n" +
                base::StackTrace());
      Fail(base::Say("job.internal_fault", what), JobOutcome::Status::kFault);
    }
    CollectEntries();
    if (req_.stop.stop_requested()) {
      sink_.Log(planner::ErrCancelled().message(lang_));
      outcome_.status = JobOutcome::Status::kCancelled;
      outcome_.error = planner::ErrCancelled().phrase();
    }
    return std::move(outcome_);
  }

 private:
  // Leaves the job by way of Run when its stop was asked for. Only on the
  // job's own thread.
  void CheckStop() const {
    if (req_.stop.stop_requested()) throw Stopped{};
  }

  void Fail(const base::Phrase& message,
            JobOutcome::Status status = JobOutcome::Status::kFailed) {
    sink_.Log(status == JobOutcome::Status::kFault
                  ? base::SayIn(lang_, "job.log_failed_fault", message)
                  : base::SayIn(lang_, "job.log_failed", message));
    outcome_.status = status;
    outcome_.error = message;
  }

  // Can run twice in one job: a preset job without pictures plans its presets first and then,
  // through RunClean, the single clean entry. The outcome and labels_ must both describe the
  // latest plan, because entry indexes refer to it.
  void Planned(JobKind kind, std::vector<std::string> labels) {
    outcome_.clean = kind == JobKind::kClean;
    outcome_.entries.clear();
    labels_ = labels;
    sink_.Planned(kind, labels);
  }

  void EntryDone(size_t i, EntryOutcome entry) EXCLUDES(mu_) {
    // The sink is told before the lock is taken, so a slow sink does not hold up other presets at
    // mu_, and before the entry is moved from.
    sink_.EntryDone(i, entry);
    base::MutexLock lock(&mu_);
    done_.push_back({i, std::move(entry)});
  }

  // The entries that ended, in entry order.
  void CollectEntries() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // Presets finish in any order; the index stored with each entry restores the planned one. If
    // entry 2 ends before entry 0, the result still starts with entry 0.
    std::sort(done_.begin(), done_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [i, entry] : done_) outcome_.entries.push_back(std::move(entry));
    done_.clear();
  }

  void RunPresets(base::TimePoint started) {
    std::vector<planner::Preset> presets;
    if (req_.mode == Mode::kBalanced) {
      presets = {planner::Preset::kBalanced};
    } else {
      presets = {planner::Preset::kClarity, planner::Preset::kBalanced,
                 planner::Preset::kExtreme};
    }
    const int n = static_cast<int>(presets.size());
    sink_.Log(base::SayIn(lang_, "job.log_started", n));
    // A folder that cannot be made fails every preset run with the reason.
    (void)MakeResultFolder(req_.out_dir);
    std::vector<std::string> labels;
    for (planner::Preset k : presets)
      labels.emplace_back(planner::NamesOf(k).label);
    Planned(JobKind::kPresets, labels);

    // The processors are divided among the presets; one preset leaves the
    // choice to the analysis.
    int workers = 0;
    if (n >= 2) {
      int cpus = static_cast<int>(std::thread::hardware_concurrency());
      workers = std::max(1, cpus / n);
    }
    sink_.AnalysisStarted();
    auto got = Analyse(req_, workers, sink_);
    if (!got) {
      CheckStop();  // an analysis ended by the stop: the job is cancelled
      Fail(base::Say("job.analyse_failed_prefix") + got.error().phrase());
      return;
    }
    CacheUse use(got->cached ? req_.cache : nullptr, got->key, got->sh);
    sink_.AnalysisDone(got->from_cache);
    CheckStop();

    if (got->sh->preloaded.empty() &&
        FontPolicyApplies(req_.doc.fonts.get(), req_.fonts)) {
      RunClean();
      return;
    }
    sink_.Log(got->from_cache
                  ? base::SayIn(lang_, "job.log_analysed_from_cache")
                  : base::SayIn(lang_, "job.log_analysed"));
    sink_.PresetsStarted(n);

    const planner::Shared& sh = *got->sh;
    // The runs walk the pictures side by side: each original is decoded
    // once for all of them. The share is the job's own, so the cached
    // analysis keeps no picture after the job.
    std::optional<planner::OriginalShare> share;
    if (n >= 2) share.emplace(sh.preloaded.size());
    planner::OriginalShare* originals = share ? &*share : nullptr;
    // Joined on every way out, before the analysis and the share they read
    // go.
    std::vector<std::jthread> tasks;
    tasks.reserve(presets.size());
    for (size_t i = 0; i < presets.size(); ++i) {
      planner::Preset k = presets[i];
      try {
        tasks.emplace_back(
            [this, &sh, i, k, originals] { RunPreset(sh, i, k, originals); });
      } catch (const std::system_error&) {
        RunPreset(sh, i, k, originals);  // no thread to spare: run it here
      }
    }
    tasks.clear();  // joins

    double secs = std::chrono::duration<double>(base::Now() - started).count();
    sink_.Log(
        base::SayIn(lang_, "job.log_all_done", base::FormatFixed(secs, 0)));
  }

  // One preset run: a fault inside it fails only its own entry.
  void RunPreset(const planner::Shared& sh, size_t i, planner::Preset k,
                 planner::OriginalShare* originals) {
    const std::string label(planner::NamesOf(k).label);
    try {
      RunPresetBody(sh, i, k, label, originals);
    } catch (...) {
      EntryOutcome failed;
      failed.label = label;
      failed.status = EntryOutcome::Status::kFault;
      std::string what = CurrentFault(&failed.unknown_fault);
      sink_.Log(base::SayIn(lang_, "job.log_preset_fault", Shown(label), what) +
                "\n" + base::StackTrace());
      failed.error = base::Say("job.internal_fault", what);
      EntryDone(i, std::move(failed));
    }
  }

  void RunPresetBody(const planner::Shared& sh, size_t i, planner::Preset k,
                     const std::string& label,
                     planner::OriginalShare* originals) {
    if (req_.preset_hook) req_.preset_hook(k);
    const std::string dir_name(planner::NamesOf(k).dir);
    const std::string folder = base::JoinPath(req_.out_dir, dir_name);
    EntryOutcome entry;
    entry.label = label;
    if (auto made = MakeResultFolder(folder); !made) {
      sink_.Log(base::SayIn(lang_, "job.log_preset_failed", Shown(label),
                            made.error().message(lang_)));
      entry.status = EntryOutcome::Status::kFailed;
      entry.error = made.error().phrase();
      EntryDone(i, std::move(entry));
      return;
    }
    const std::string out_path = base::JoinPath(
        folder,
        fmt::format("{}_{}_{}{}", ResultStem(req_.doc), planner::NamesOf(k).tag,
                    base::FormatStamp(base::Now()), ResultExt(req_.doc)));
    sink_.EntryStarted(i);

    planner::ProgressFunc progress = [this, i](std::string_view stage, int done,
                                               int total) {
      if (stage == "compress") {
        sink_.EntryProgress(i, done, total);
      } else if (stage == "finalize") {
        sink_.EntryFinalizing(i);
      }
    };
    auto result = sh.RunOne(out_path, k, req_.force, progress, req_.target_mb,
                            req_.stop, originals);
    if (!result) {
      const base::Error& err = result.error();
      sink_.Log(base::SayIn(lang_, "job.log_preset_failed", Shown(label),
                            LogTextIn(err, lang_)));
      // A failed run writes nothing: its folder goes unless something else
      // put a file there.
      ::rmdir(folder.c_str());
      if (err.Is(planner::ErrCancelled())) {
        entry.status = EntryOutcome::Status::kFailed;
        entry.error = err.phrase();
      } else if (err.Is(planner::ErrNoImages())) {
        entry.status = EntryOutcome::Status::kNoImages;
        entry.error = base::Say("job.no_images");
      } else {
        entry.status = EntryOutcome::Status::kFailed;
        entry.error = base::Say("job.preset_failed_prefix") + err.phrase();
      }
      EntryDone(i, std::move(entry));
      return;
    }

    planner::PlanResult& res = *result;
    res.source_name = req_.doc.name + req_.doc.ext;
    std::string fonts_path;
    entry.fonts = ApplyFonts(req_.doc.fonts.get(), req_.fonts, res.output_path,
                             lang_, sink_, fonts_path);
    if (!fonts_path.empty()) {
      res.output_path = fonts_path;
      res.new_doc_size = base::FileSize(fonts_path);
    }
    report::ReportFile html = report::WriteHTML(res, folder, req_.lang);
    if (!html.status) {
      sink_.Log(base::SayIn(lang_, "job.log_preset_note", Shown(label),
                            LogTextIn(html.status.error(), lang_)));
      entry.html_error = html.status.error().phrase();
    }
    if (auto json = planner::WriteJSONReport(res, folder, req_.lang); !json) {
      sink_.Log(base::SayIn(lang_, "job.log_json_report_failed", Shown(label),
                            LogTextIn(json.error(), lang_)));
      entry.json_error = json.error().phrase();
    }

    if (auto it = res.risk_count.find(imgproc::RiskLevel::kDanger);
        it != res.risk_count.end()) {
      entry.danger = it->second;
    }
    for (const base::Phrase& w : res.warnings) {
      sink_.Log(base::SayIn(lang_, "job.log_preset_warning", Shown(label), w));
    }
    sink_.Log(base::SayIn(
        lang_, "job.log_preset_done", Shown(label), MB(res.orig_doc_size),
        MB(res.new_doc_size),
        base::FormatFixed(Reduction(res.orig_doc_size, res.new_doc_size), 0),
        entry.danger));
    entry.path = res.output_path;
    entry.rel_path = dir_name + "/" + FileName(res.output_path);
    entry.report_rel = dir_name + "/" + FileName(html.path);
    entry.orig_size = res.orig_doc_size;
    entry.new_size = res.new_doc_size;
    entry.rated = static_cast<int64_t>(res.items.size());
    entry.warnings = res.warnings;
    EntryDone(i, std::move(entry));
  }

  // The clean-only job: a deep-cleaned copy of the input, the font step, one
  // entry.
  void RunClean() {
    sink_.Log(base::SayIn(lang_, "job.log_clean_started"));
    const bool remove_fonts =
        FontPolicyApplies(req_.doc.fonts.get(), req_.fonts);
    Planned(JobKind::kClean, {remove_fonts ? kCleanFontsLabel : kCleanLabel});
    CheckStop();
    if (auto made = MakeResultFolder(req_.out_dir); !made) {
      Fail(made.error().phrase());
      return;
    }
    const std::string result = base::JoinPath(
        req_.out_dir,
        fmt::format("{}_已清除信息_{}{}", ResultStem(req_.doc),
                    base::FormatStamp(base::Now()), ResultExt(req_.doc)));
    sink_.EntryStarted(0);
    if (auto rebuilt = ooxml::RebuildDeep(req_.doc.path, result); !rebuilt) {
      sink_.Log(base::SayIn(lang_, "job.log_clean_failed",
                            LogTextIn(rebuilt.error(), lang_)));
      std::error_code ec;
      fs::remove(result, ec);
      Fail(base::Say("job.clean_failed_prefix") + rebuilt.error().phrase());
      return;
    }

    EntryOutcome entry;
    entry.label = labels_[0];
    std::string fonts_path;
    entry.fonts = ApplyFonts(req_.doc.fonts.get(), req_.fonts, result, lang_,
                             sink_, fonts_path);
    entry.path = fonts_path.empty() ? result : fonts_path;
    entry.rel_path = FileName(entry.path);
    entry.new_size = base::FileSize(entry.path);
    entry.orig_size = base::FileSize(req_.doc.path);
    sink_.Log(base::SayIn(
        lang_, "job.log_clean_done", MB(entry.orig_size), MB(entry.new_size),
        base::FormatFixed(Reduction(entry.orig_size, entry.new_size), 1)));
    EntryDone(0, std::move(entry));
  }

  // An entry's label as the job's log lines show it.
  std::string Shown(std::string_view label) const {
    return LabelIn(label, lang_);
  }

  const JobRequest& req_;
  const base::Lang lang_ = req_.lang;  // of the sink's log lines
  ProgressSink& sink_;
  JobOutcome outcome_;  // written by the job's thread only
  std::vector<std::string> labels_;

  base::Mutex mu_;
  std::vector<std::pair<size_t, EntryOutcome>> done_ GUARDED_BY(mu_);
};

}  // namespace

Mode ModeFromName(std::string_view name) {
  if (name == "clean") return Mode::kClean;
  if (name == "balanced") return Mode::kBalanced;
  return Mode::kAll;
}

// From 10 MB to 4 MB gives 60, from 10 MB to 12 MB gives -20. The guard keeps an empty or unknown
// original size from being divided by.
double Reduction(int64_t orig, int64_t now) {
  if (orig < 1) return 0;
  return (1 - static_cast<double>(now) / static_cast<double>(orig)) * 100;
}

JobOutcome RunJob(const JobRequest& request, ProgressSink& sink) {
  Job job(request, sink);
  return job.Run();
}

std::string LabelIn(std::string_view label, base::Lang lang) {
  for (planner::Preset p :
       {planner::Preset::kClarity, planner::Preset::kBalanced,
        planner::Preset::kExtreme}) {
    const planner::PresetNames names = planner::NamesOf(p);
    if (names.label == label)
      return std::string(base::Template(lang, names.text));
  }
  if (label == kCleanLabel) return base::SayIn(lang, "job.clean_label");
  if (label == kCleanFontsLabel)
    return base::SayIn(lang, "job.clean_fonts_label");
  return std::string(label);
}

}  // namespace pipeline
