// The compression job runner: one shared analysis, then the presets side by
// side, each with its font step and its reports.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "server/cache.h"
#include "server/jobs.h"
#include "server/runlog.h"
#include "planner/planner.h"
#include "report/report.h"

namespace server {
namespace {

namespace fs = std::filesystem;

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(int)>& PresetHook() {
  static std::function<void(int)> hook;
  return hook;
}

// The description of the exception being handled.
std::string CurrentFault() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// done × 100 / total truncated (0 when total < 1), at most 99.
int64_t ProgressPct(int done, int total) {
  if (total < 1) return 0;
  return std::min<int64_t>(static_cast<int64_t>(done) * 100 / total, 99);
}

std::string MB(int64_t bytes) { return base::FormatFixed(bytes / 1e6, 1); }

// Gives the job's use of the analysis back on every way out.
class SharedUse {
 public:
  explicit SharedUse(std::string key) : key_(std::move(key)) {}
  ~SharedUse() { releaseShared(key_); }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;

 private:
  std::string key_;
};

std::string JobLink(const std::string& id, const std::string& rel) {
  return "/api/jobs/" + id + "/dl?p=" + base::QueryEscape(rel);
}

// Updates the shared analysis progress: an empty text ends the analysis
// stage and leaves the job's stage as it was. Picture threads report their
// counts in no fixed order; `forward_only` drops a report that would move
// the bar back.
void SetPrepare(guiJob& job, int64_t pct, const std::string& text,
                bool forward_only = false) {
  std::lock_guard<std::mutex> lock(jobsMu);
  if (forward_only && pct < job.PreparePct) return;
  job.PreparePct = pct;
  job.PrepareStage = text;
  if (!text.empty()) job.Stage = text;
}

struct PresetTask {
  std::shared_ptr<guiJob> job;
  std::shared_ptr<const planner::Shared> sh;
  size_t index = 0;
  planner::Preset preset = planner::PresetBalanced;
  bool force = false;
  double target = 0;
};

// Applies `f` to entry i under jobsMu; nothing when the entry is gone.
template <typename F>
void WithEntry(guiJob& job, size_t i, F&& f) {
  std::lock_guard<std::mutex> lock(jobsMu);
  if (i < job.Results.size()) f(job.Results[i]);
}

void RunPresetBody(const PresetTask& t) {
  guiJob& job = *t.job;
  const int k = static_cast<int>(t.preset);
  const std::string label(planner::presetLabels[k]);
  const std::string dir_name(planner::presetDirs[k]);
  {
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(HookMu());
      hook = PresetHook();
    }
    if (hook) hook(k);
  }

  std::string folder = base::JoinPath(base::JoinPath(job.RootDir, "out"), dir_name);
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms(0755), ec);
  std::string ext = job.Ext.empty() ? ".docx" : job.Ext;
  std::string file_name = fmt::format("{}_{}_{}{}", job.BaseName,
                                      planner::presetTags[k],
                                      base::FormatStamp(base::Now()), ext);
  std::string out_path = base::JoinPath(folder, file_name);

  WithEntry(job, t.index, [](jobRes& r) {
    r.Stage = "压缩中…";
    r.Prog = 0;
  });

  size_t index = t.index;
  planner::ProgressFunc progress = [&job, index](std::string_view stage,
                                                 int done, int total) {
    if (stage == "compress") {
      int64_t p = ProgressPct(done, total);
      WithEntry(job, index, [&](jobRes& r) {
        if (p < r.Prog) return;  // an earlier count arriving late
        r.Prog = p;
        r.Stage = fmt::format("压缩中 {}%（{}/{} 张图）", p, done, total);
      });
    } else if (stage == "finalize") {
      WithEntry(job, index, [](jobRes& r) {
        r.Prog = 98;
        r.Stage = "正在重组文档…";
      });
    }
  };

  auto result = t.sh->RunOne(out_path, t.preset, t.force, progress, t.target);
  if (!result) {
    const base::Error& err = result.error();
    logf("任务 {} 方案[{}] 失败: {}", job.ID, label, err.message());
    bool no_images = err.Is(planner::ErrNoImages());
    WithEntry(job, t.index, [&](jobRes& r) {
      r.Stage = "失败";
      r.Done = true;
      r.Prog = 100;
      if (no_images) {
        r.Error = "这份文档里没有图片，没有可压缩的内容";
        r.NoImages = true;
      } else {
        r.Error = "方案失败: " + err.message();
      }
    });
    return;
  }

  planner::PlanResult& res = *result;
  res.SourceName = job.BaseName + job.Ext;
  FontOutcome fonts = applyFonts(job, res.OutputPath);
  if (!fonts.newPath.empty()) {
    res.OutputPath = fonts.newPath;
    res.NewDocSize = fileSizeOf(fonts.newPath);
  }
  report::ReportFile html = report::WriteHTML(res, folder);
  (void)planner::WriteJSONReport(res, folder);

  double r = res.OrigDocSize < 1
                 ? 0
                 : (1 - static_cast<double>(res.NewDocSize) /
                            static_cast<double>(res.OrigDocSize)) *
                       100;
  int danger = 0;
  if (auto it = res.RiskCount.find(imgproc::RiskDanger); it != res.RiskCount.end()) {
    danger = it->second;
  }
  for (const std::string& w : res.Warnings) {
    logf("任务 {} 方案[{}] 提示: {}", job.ID, label, w);
  }
  logf("任务 {} 方案[{}] 完成: {}MB→{}MB (↓{}%) 风险DANGER={}", job.ID, label,
       MB(res.OrigDocSize), MB(res.NewDocSize), base::FormatFixed(r, 0), danger);

  std::string dl = JobLink(job.ID, dir_name + "/" + fs::path(res.OutputPath).filename().string());
  std::string report_link =
      JobLink(job.ID, dir_name + "/" + fs::path(html.path).filename().string());
  WithEntry(job, t.index, [&](jobRes& e) {
    e.OrigMB = MB(res.OrigDocSize);
    e.NewMB = MB(res.NewDocSize);
    e.Pct = base::FormatFixed(r, 0);
    e.Danger = danger;
    e.Warns = res.Warnings;
    e.FontNote = fonts.note;
    e.FontHint = fonts.hint;
    e.DlURL = dl;
    e.ReportURL = report_link;
    e.Stage = "完成";
    e.Prog = 100;
    e.Done = true;
  });
}

// One preset task: a fault inside it fails only its own entry.
void RunPreset(const PresetTask& t) {
  try {
    RunPresetBody(t);
  } catch (...) {
    std::string what = CurrentFault();
    std::string label(planner::presetLabels[static_cast<int>(t.preset)]);
    logf("任务 {} 方案[{}] 内部异常: {}\n{}", t.job->ID, label, what,
         base::StackTrace());
    // The fault may have left the lock held: only try it.
    std::unique_lock<std::mutex> lock(jobsMu, std::try_to_lock);
    if (lock.owns_lock() && t.index < t.job->Results.size()) {
      jobRes& r = t.job->Results[t.index];
      r.Stage = "失败";
      r.Error = "内部异常: " + what;
      r.Done = true;
      r.Prog = 100;
    }
  }
}

void RunJobBody(const std::shared_ptr<guiJob>& job_ptr, const std::string& input,
                const std::string& key, const std::string& mode, bool force,
                double target) {
  guiJob& job = *job_ptr;
  if (mode == "clean") {
    runCleanJob(job, input);
    return;
  }
  std::vector<planner::Preset> presets;
  if (mode == "balanced") {
    presets = {planner::PresetBalanced};
  } else {
    presets = {planner::PresetClarity, planner::PresetBalanced,
               planner::PresetExtreme};
  }
  const int n = static_cast<int>(presets.size());
  logf("任务 {} 开始: 方案数={}", job.ID, n);

  std::string out = base::JoinPath(job.RootDir, "out");
  std::error_code ec;
  fs::create_directories(out, ec);
  fs::permissions(out, fs::perms(0755), ec);

  {
    std::lock_guard<std::mutex> lock(jobsMu);
    for (int i = 0; i < n; ++i) {
      jobRes r;
      r.Preset = std::string(planner::presetLabels[presets[i]]);
      r.Stage = fmt::format("方案 {}/{} 排队中", i + 1, n);
      job.Results.push_back(std::move(r));
    }
    job.Stage = "排队中…";
  }

  int workers = 0;
  if (n >= 2) {
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    workers = std::max(1, cpus / n);
  }

  SetPrepare(job, 0, "正在分析文档图片…");
  planner::ProgressFunc analyze = [&job](std::string_view, int done, int total) {
    SetPrepare(job, ProgressPct(done, total),
               fmt::format("分析图片 {}/{}…", done, total), /*forward_only=*/true);
  };
  auto got = acquireShared(key, input, workers, analyze);
  if (!got) {
    failAll(job, "分析文档失败: " + got.error().message());
    ::unlink(input.c_str());
    return;
  }
  SharedUse use(got->key);
  SetPrepare(job, 100, "");

  if (got->sh->Preloaded.empty() && fontPolicyApplies(job)) {
    {
      std::lock_guard<std::mutex> lock(jobsMu);
      job.Results.clear();
    }
    runCleanJob(job, input);
    return;
  }

  if (got->fromCache) {
    logf("任务 {} 分析完成（跨任务缓存命中，跳过重复分析），开始并行压缩", job.ID);
  } else {
    logf("任务 {} 分析完成，开始并行压缩", job.ID);
  }
  {
    std::lock_guard<std::mutex> lock(jobsMu);
    job.Stage = fmt::format("共 {} 个方案并行压缩中", n);
  }

  std::vector<std::thread> tasks;
  tasks.reserve(presets.size());
  for (size_t i = 0; i < presets.size(); ++i) {
    PresetTask t{job_ptr, got->sh, i, presets[i], force, target};
    try {
      tasks.emplace_back([t] { RunPreset(t); });
    } catch (const std::system_error&) {
      RunPreset(t);  // no thread to spare: run it here
    }
  }
  for (std::thread& t : tasks) t.join();

  {
    std::lock_guard<std::mutex> lock(jobsMu);
    job.Done = true;
    job.Stage = "完成";
    job.Pct = 100;
    job.DoneAt = base::Now();
  }
  double secs = std::chrono::duration<double>(base::Now() - job.StartedAt).count();
  logf("任务 {} 全部完成，共耗时{}s", job.ID, base::FormatFixed(secs, 0));
  ::unlink(input.c_str());
}

}  // namespace

void runJob(std::shared_ptr<guiJob> job, const std::string& input,
            const std::string& key, const std::string& mode, bool force,
            double target) {
  try {
    RunJobBody(job, input, key, mode, force, target);
  } catch (...) {
    std::string what = CurrentFault();
    logf("任务 {} 内部异常: {}\n{}", job->ID, what, base::StackTrace());
    failAllNoBlock(*job, "内部异常: " + what);
  }
}

void SetPresetTaskHookForTesting(std::function<void(int preset)> hook) {
  std::lock_guard<std::mutex> lock(HookMu());
  PresetHook() = std::move(hook);
}

}  // namespace server
