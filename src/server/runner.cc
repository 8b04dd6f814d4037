// The job runner of the service: the pipeline carries the job; what it
// reports becomes the record the page polls and lines of the run log.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/strings.h"
#include "server/jobs.h"
#include "server/runlog.h"

namespace server {
namespace {

// done × 100 / total truncated (0 when total < 1), at most 99.
int64_t ProgressPct(int done, int total) {
  if (total < 1) return 0;
  return std::min<int64_t>(static_cast<int64_t>(done) * 100 / total, 99);
}

std::string MB(int64_t bytes) { return base::FormatFixed(bytes / 1e6, 1); }

std::string JobLink(const std::string& id, const std::string& rel) {
  return "/api/jobs/" + id + "/dl?p=" + base::QueryEscape(rel);
}

// The pipeline writes results and reports with the modes any new file gets
// (0644 under the usual umask); in a job folder they are for this user
// alone. Links are left as they are. Entries that vanish meanwhile (a
// temporary file renamed) are passed over.
void MakePrivate(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

// Renders the pipeline's reports into one record, its texts as Phrases the
// status reply shows in its reader's language. Every record change is a
// short assignment under the record's lock; log lines, in the job's
// language, are written outside it.
class RecordSink : public pipeline::ProgressSink {
 public:
  RecordSink(RunLog& log, JobRecord& job) : log_(log), job_(job) {}

  void Log(const std::string& line) override {
    const base::Lang lang = job_.lang;
    log_.LogLine(base::SayIn(lang, "job.log_line", job_.id, line));
  }

  void Planned(pipeline::JobKind kind,
               const std::vector<std::string>& labels) override {
    kind_ = kind;
    const size_t n = labels.size();
    std::vector<JobEntry> entries;
    for (size_t i = 0; i < n; ++i) {
      JobEntry r;
      r.preset = labels[i];
      if (kind == pipeline::JobKind::kClean) {
        r.stage = base::Say("job.stage_cleaning_entry");
        r.prog = 20;
      } else {
        r.stage = base::Say("job.stage_preset_queued", i + 1, n);
      }
      entries.push_back(std::move(r));
    }
    base::Phrase stage = kind == pipeline::JobKind::kClean
                             ? base::Say("job.stage_cleaning")
                             : base::Say("job.stage_queued");
    base::MutexLock lock(&job_.mu);
    job_.results = std::move(entries);
    job_.stage = std::move(stage);
  }

  void AnalysisStarted() override {
    SetPrepare(0, base::Say("job.stage_analysing"));
  }

  void AnalysisProgress(int done, int total) override {
    // Picture threads report in no fixed order: a late, lower count must not
    // move the bar back.
    SetPrepare(ProgressPct(done, total),
               base::Say("job.stage_analysing_count", done, total),
               /*forward_only=*/true);
  }

  // An empty text ends the analysis stage and leaves the job's stage as it
  // was.
  void AnalysisDone(bool) override { SetPrepare(100, base::Phrase()); }

  void PresetsStarted(int n) override {
    base::Phrase stage = base::Say("job.stage_presets_running", n);
    base::MutexLock lock(&job_.mu);
    job_.stage = std::move(stage);
  }

  void EntryStarted(size_t i) override {
    const bool clean = kind_ == pipeline::JobKind::kClean;
    base::Phrase stage = base::Say("job.stage_compressing");
    WithEntry(i, [clean, &stage](JobEntry& r) {
      if (clean) {
        r.prog = 50;
        return;
      }
      r.stage = std::move(stage);
      r.prog = 0;
    });
  }

  void EntryProgress(size_t i, int done, int total) override {
    int64_t p = ProgressPct(done, total);
    base::Phrase stage =
        base::Say("job.stage_compressing_count", p, done, total);
    WithEntry(i, [&](JobEntry& r) {
      if (p < r.prog) return;  // an earlier count arriving late
      r.prog = p;
      r.stage = std::move(stage);
    });
  }

  void EntryFinalizing(size_t i) override {
    base::Phrase stage = base::Say("job.stage_rebuilding");
    WithEntry(i, [&stage](JobEntry& r) {
      r.prog = 98;
      r.stage = std::move(stage);
    });
  }

  void EntryDone(size_t i, const pipeline::EntryOutcome& o) override {
    using Status = pipeline::EntryOutcome::Status;
    if (o.status != Status::kDone) {
      base::Phrase failed = base::Say("job.stage_failed");
      WithEntry(i, [&](JobEntry& r) {
        r.stage = std::move(failed);
        r.done = true;
        r.prog = 100;
        r.error = o.error;
        if (o.status == Status::kNoImages) r.no_images = true;
      });
      return;
    }
    const bool clean = kind_ == pipeline::JobKind::kClean;
    std::optional<FontHint> hint;
    if (o.fonts.embedded && o.fonts.saved.empty()) {
      hint = FontHint{MB(o.fonts.bytes), o.fonts.size, o.fonts.names,
                      o.fonts.all_system, o.fonts.error};
    }
    // Private before the page learns of the files.
    MakePrivate(job_.root_dir);
    const std::string dl = JobLink(job_.id, o.rel_path);
    const std::string report =
        o.report_rel.empty() ? "" : JobLink(job_.id, o.report_rel);
    base::Phrase font_note = pipeline::RemovedFontsNote(o.fonts);
    base::Phrase stage =
        clean ? base::Say("job.stage_clean_done") : base::Say("job.stage_done");
    WithEntry(i, [&](JobEntry& e) {
      e.orig_mb = MB(o.orig_size);
      e.new_mb = MB(o.new_size);
      e.pct =
          base::FormatFixed(pipeline::Reduction(o.orig_size, o.new_size), 0);
      e.danger = o.danger;
      e.orig_bytes = o.orig_size;
      e.new_bytes = o.new_size;
      e.rated = o.rated;
      e.warns = o.warnings;
      e.font_note = std::move(font_note);
      e.font_hint = std::move(hint);
      e.dl_url = dl;
      e.report_url = report;
      e.rel_path = o.rel_path;
      e.stage = std::move(stage);
      e.prog = 100;
      e.done = true;
    });
  }

 private:
  void SetPrepare(int64_t pct, const base::Phrase& text,
                  bool forward_only = false) EXCLUDES(job_.mu) {
    base::MutexLock lock(&job_.mu);
    if (forward_only && pct < job_.prepare_pct) return;
    job_.prepare_pct = pct;
    job_.prepare_stage = text;
    if (!text.empty()) job_.stage = text;
  }

  // Applies `f` to entry i under the record's lock; nothing when the entry
  // is gone. f makes short assignments only: it must not log, wait or take
  // another lock.
  template <typename F>
  void WithEntry(size_t i, F&& f) EXCLUDES(job_.mu) {
    base::MutexLock lock(&job_.mu);
    if (i < job_.results.size()) f(job_.results[i]);
  }

  RunLog& log_;
  JobRecord& job_;
  // Set by Planned on the job's thread before any entry is reported.
  pipeline::JobKind kind_ = pipeline::JobKind::kPresets;
};

}  // namespace

void JobService::RunJob(const std::shared_ptr<JobRecord>& job,
                        const Params& params) {
  RecordSink sink(log_, *job);
  pipeline::JobRequest req;
  req.doc.path = params.input;
  req.doc.name = job->base_name;
  req.doc.ext = job->ext;
  req.doc.key = params.key;
  req.doc.fonts = job->font_info;
  req.mode = params.mode;
  req.force = params.force;
  req.target_mb = params.target;
  req.fonts = job->fonts;
  req.lang = job->lang;
  req.out_dir = base::JoinPath(job->root_dir, "out");
  req.cache = &cache_;
  req.started = job->started_at;
  req.job_hook = options_.job_task_hook;
  req.stop = job->stop.get_token();
  if (options_.preset_task_hook) {
    req.preset_hook = [hook = options_.preset_task_hook](planner::Preset k) {
      hook(static_cast<int>(k));
    };
  }
  pipeline::JobOutcome outcome;
  outcome.status = pipeline::JobOutcome::Status::kCancelled;
  if (WaitTurn(req.stop)) {
    struct TurnEnd {
      JobService* service;
      ~TurnEnd() { service->EndTurn(); }
    } turn_end{this};
    outcome = pipeline::RunJob(req, sink);
  }
  // A stop asked for at any time before this point wins over what the job
  // did: the user asked for its files to go. A delete has taken the record
  // out of the store already; its folder goes again here, since the job's
  // threads may have written into it after the delete.
  if (job->stop.stop_requested()) {
    std::error_code ec;
    std::filesystem::remove_all(job->root_dir, ec);
    store_.MarkCancelled(*job);
    const base::Lang lang = job->lang;
    log_.LogLine(base::SayIn(lang, "job.log_cancelled", job->id));
    return;
  }
  // Once more with every preset run ended: a walk beside a running one may
  // have stopped early at a folder that went away.
  MakePrivate(job->root_dir);

  // The input goes before the record says the job ended; after a fault it
  // stays for the job folder's expiry.
  switch (outcome.status) {
    case pipeline::JobOutcome::Status::kDone:
      ::unlink(params.input.c_str());
      store_.MarkDone(*job);
      break;
    case pipeline::JobOutcome::Status::kFailed:
    case pipeline::JobOutcome::Status::kCancelled:
      ::unlink(params.input.c_str());
      store_.MarkFailed(*job, outcome.error);
      break;
    case pipeline::JobOutcome::Status::kFault:
      store_.MarkFailed(*job, outcome.error);
      break;
  }
}

}  // namespace server
