// The job runner of the service: the pipeline carries the job; what it
// reports becomes the record the page polls and lines of the run log.
#include <unistd.h>

#include <algorithm>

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

// Renders the pipeline's reports into one record. Every record change is a
// short assignment under the store's lock; log lines are written outside it.
class RecordSink : public pipeline::ProgressSink {
 public:
  RecordSink(JobStore& store, guiJob& job) : store_(store), job_(job) {}

  void Log(const std::string& line) override {
    logf("任务 {} {}", job_.ID, line);
  }

  void Planned(pipeline::JobKind kind,
               const std::vector<std::string>& labels) override {
    kind_ = kind;
    const size_t n = labels.size();
    store_.Update(job_, [&](guiJob& job) {
      job.Results.clear();
      for (size_t i = 0; i < n; ++i) {
        jobRes r;
        r.Preset = labels[i];
        if (kind == pipeline::JobKind::kClean) {
          r.Stage = "清除作者/公司/修订记录/rsid/图片元数据…";
          r.Prog = 20;
        } else {
          r.Stage = fmt::format("方案 {}/{} 排队中", i + 1, n);
        }
        job.Results.push_back(std::move(r));
      }
      job.Stage =
          kind == pipeline::JobKind::kClean ? "清除文件信息中…" : "排队中…";
    });
  }

  void AnalysisStarted() override { SetPrepare(0, "正在分析文档图片…"); }

  void AnalysisProgress(int done, int total) override {
    // Picture threads report in no fixed order: a late, lower count must not
    // move the bar back.
    SetPrepare(ProgressPct(done, total),
               fmt::format("分析图片 {}/{}…", done, total),
               /*forward_only=*/true);
  }

  // An empty text ends the analysis stage and leaves the job's stage as it
  // was.
  void AnalysisDone(bool) override { SetPrepare(100, ""); }

  void PresetsStarted(int n) override {
    store_.Update(job_, [n](guiJob& job) {
      job.Stage = fmt::format("共 {} 个方案并行压缩中", n);
    });
  }

  void EntryStarted(size_t i) override {
    const bool clean = kind_ == pipeline::JobKind::kClean;
    WithEntry(i, [clean](jobRes& r) {
      if (clean) {
        r.Prog = 50;
        return;
      }
      r.Stage = "压缩中…";
      r.Prog = 0;
    });
  }

  void EntryProgress(size_t i, int done, int total) override {
    int64_t p = ProgressPct(done, total);
    WithEntry(i, [&](jobRes& r) {
      if (p < r.Prog) return;  // an earlier count arriving late
      r.Prog = p;
      r.Stage = fmt::format("压缩中 {}%（{}/{} 张图）", p, done, total);
    });
  }

  void EntryFinalizing(size_t i) override {
    WithEntry(i, [](jobRes& r) {
      r.Prog = 98;
      r.Stage = "正在重组文档…";
    });
  }

  void EntryDone(size_t i, const pipeline::EntryOutcome& o) override {
    using Status = pipeline::EntryOutcome::Status;
    if (o.status != Status::kDone) {
      WithEntry(i, [&](jobRes& r) {
        r.Stage = "失败";
        r.Done = true;
        r.Prog = 100;
        r.Error = o.error;
        if (o.status == Status::kNoImages) r.NoImages = true;
      });
      return;
    }
    const bool clean = kind_ == pipeline::JobKind::kClean;
    std::optional<fontHint> hint;
    if (o.fonts.embedded && o.fonts.removed_mb.empty()) {
      hint = fontHint{o.fonts.mb, o.fonts.names, o.fonts.all_system,
                      o.fonts.error};
    }
    const std::string dl = JobLink(job_.ID, o.rel_path);
    const std::string report =
        o.report_rel.empty() ? "" : JobLink(job_.ID, o.report_rel);
    WithEntry(i, [&](jobRes& e) {
      e.OrigMB = MB(o.orig_size);
      e.NewMB = MB(o.new_size);
      e.Pct =
          base::FormatFixed(pipeline::Reduction(o.orig_size, o.new_size), 0);
      e.Danger = o.danger;
      e.Warns = o.warnings;
      e.FontNote = pipeline::RemovedFontsNote(o.fonts);
      e.FontHint = hint;
      e.DlURL = dl;
      e.ReportURL = report;
      e.Stage = clean ? "完成（文件信息已清除，可直接转发）" : "完成";
      e.Prog = 100;
      e.Done = true;
    });
  }

 private:
  void SetPrepare(int64_t pct, const std::string& text,
                  bool forward_only = false) {
    store_.Update(job_, [&](guiJob& job) {
      if (forward_only && pct < job.PreparePct) return;
      job.PreparePct = pct;
      job.PrepareStage = text;
      if (!text.empty()) job.Stage = text;
    });
  }

  // Applies `f` to entry i; nothing when the entry is gone.
  template <typename F>
  void WithEntry(size_t i, F&& f) {
    store_.Update(job_, [&](guiJob& job) {
      if (i < job.Results.size()) f(job.Results[i]);
    });
  }

  JobStore& store_;
  guiJob& job_;
  // Set by Planned on the job's thread before any entry is reported.
  pipeline::JobKind kind_ = pipeline::JobKind::kPresets;
};

}  // namespace

void JobService::RunJob(const std::shared_ptr<guiJob>& job,
                        const Params& params) {
  RecordSink sink(store_, *job);
  pipeline::JobRequest req;
  req.doc.path = params.input;
  req.doc.name = job->BaseName;
  req.doc.ext = job->Ext;
  req.doc.key = params.key;
  req.doc.fonts = job->fontInfo;
  req.mode = params.mode;
  req.force = params.force;
  req.target_mb = params.target;
  req.fonts = job->Fonts;
  req.out_dir = base::JoinPath(job->RootDir, "out");
  req.cache = &cache_;
  req.started = job->StartedAt;
  req.job_hook = options_.job_task_hook;
  if (options_.preset_task_hook) {
    req.preset_hook = [hook = options_.preset_task_hook](planner::Preset k) {
      hook(static_cast<int>(k));
    };
  }
  pipeline::JobOutcome outcome = pipeline::RunJob(req, sink);

  // The input goes before the record says the job ended; after a fault it
  // stays for the job folder's expiry.
  switch (outcome.status) {
    case pipeline::JobOutcome::Status::kDone:
      ::unlink(params.input.c_str());
      store_.MarkDone(*job);
      break;
    case pipeline::JobOutcome::Status::kFailed:
      ::unlink(params.input.c_str());
      store_.MarkFailed(*job, outcome.error);
      break;
    case pipeline::JobOutcome::Status::kFault:
      store_.MarkFailed(*job, outcome.error);
      break;
  }
}

}  // namespace server
