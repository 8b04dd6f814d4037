#include "server/update_api.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "server/jobs.h"
#include "server/runlog.h"
#include "update/stop.h"

namespace server {
namespace {

// A check gives up after this long (the page says "at most about 25 s").
constexpr auto kCheckDeadline = std::chrono::seconds(25);
// A successful answer is reused for this long.
constexpr auto kCheckCacheLife = std::chrono::hours(6);
// A failed one is stored as this old, so that it counts for 30 minutes.
constexpr auto kFailureAge = std::chrono::minutes(330);
// A download may take this long in all.
constexpr auto kDownloadDeadline = std::chrono::hours(6);
// No new bytes for longer than this: the status reports a stall.
constexpr auto kStallReport = std::chrono::seconds(3);
// The speed sampler's shortest interval, and its smoothing weight.
constexpr auto kSampleInterval = std::chrono::milliseconds(500);
constexpr double kSmoothKeep = 0.7;
// The install answer reaches the page before the process ends.
constexpr auto kQuitDelay = std::chrono::milliseconds(900);

constexpr char kNoUpdate[] = "没有可用的更新";

struct UpdateState {
  std::mutex check_mu;
  std::optional<update::CheckAnswer> cached;  // guarded by check_mu
  base::TimePoint cached_at;                  // guarded by check_mu

  std::mutex dl_mu;
  DownloadStatus status;  // guarded by dl_mu
  bool busy = false;      // guarded by dl_mu: an install is running
  UpdateHooks hooks;      // guarded by dl_mu
  // Guarded by dl_mu: stops the running download (none: no state).
  std::stop_source dl_stop{std::nostopstate};
  bool dl_task = false;  // guarded by dl_mu: the download task runs
  std::condition_variable dl_cv;
};

UpdateState& State() {
  static UpdateState* state = new UpdateState();  // used by tasks until exit
  return *state;
}

base::Status DefaultReveal(const std::string& path) {
#if defined(__APPLE__)
  return base::SpawnDetached({"open", "-R", path});
#else
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  return base::SpawnDetached({"xdg-open", dir});
#endif
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void DownloadTask(update::CheckAnswer r, std::string dir, update::Stop stop) {
  SpeedSampler sampler;
  auto path =
      update::Download(stop, r, dir, [&sampler](int64_t done, int64_t total) {
        OnDlProgress(sampler, done, total);
      });
  if (path) {
    Logf("更新下载完成: {}", *path);
  } else {
    Logf("更新下载失败: {}", path.error().message());
  }
  UpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.dl_mu);
  DownloadStatus s;
  s.dir = dir;
  if (!path) {
    s.state = "error";
    s.error = path.error().message();
  } else {
    s.state = "done";
    s.done = r.size;
    s.total = r.size;
    s.name = BaseName(*path);
    s.path = *path;
  }
  st.status = s;
  st.dl_stop = std::stop_source(std::nostopstate);
  st.dl_task = false;
  st.dl_cv.notify_all();
}

// Only a POST carrying "X-PT: 1" (which the page sends on every call that
// changes something) reaches `next`; a foreign page cannot set the header
// without a preflight that this service never answers.
Handler PagePostOnly(Handler next) {
  return [next = std::move(next)](const httplib::Request& req,
                                  httplib::Response& res) {
    if (req.method != "POST" || !req.has_header("X-PT") ||
        req.get_header_value("X-PT") != "1") {
      PlainError(res, 403, "forbidden");
      return;
    }
    next(req, res);
  };
}

void HandleCheck(const httplib::Request& req, httplib::Response& res) {
  bool force = req.has_param("force") && req.get_param_value("force") == "1";
  WriteJson(res, update::CheckAnswerJson(CachedUpdateCheck(force)));
}

void HandleDownload(const httplib::Request&, httplib::Response& res) {
  StartUpdateDownload();
  WriteJson(res, DownloadStatusJson(CurrentDownloadStatus()));
}

void HandleStatus(const httplib::Request&, httplib::Response& res) {
  WriteJson(res, DownloadStatusJson(CurrentDownloadStatus()));
}

void HandleReveal(const httplib::Request&, httplib::Response& res) {
  base::Json j = base::Json::object();
  j["ok"] = RevealDownloaded();
  WriteJson(res, j);
}

void InstallAnswer(httplib::Response& res, const std::string& error) {
  base::Json j = base::Json::object();
  j["ok"] = false;
  j["error"] = error;
  WriteJson(res, j);
}

}  // namespace

base::OrderedJson DownloadStatusJson(const DownloadStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = s.state;
  j["done"] = s.done;
  j["total"] = s.total;
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.dir.empty()) j["dir"] = s.dir;
  if (!s.error.empty()) j["error"] = s.error;
  if (s.speed != 0) j["speed"] = s.speed;
  if (s.stalled) j["stalled"] = true;
  if (s.can_install) j["canInstall"] = true;
  return j;
}

void SetUpdateHooks(UpdateHooks hooks) {
  std::lock_guard<std::mutex> lock(State().dl_mu);
  State().hooks = std::move(hooks);
}

void RegisterUpdateRoutes(
    const std::function<void(std::string, Handler)>& add) {
  add("/api/update/check", HandleCheck);
  add("/api/update/download", PagePostOnly(HandleDownload));
  add("/api/update/status", HandleStatus);
  add("/api/update/install",
      PagePostOnly([](const httplib::Request&, httplib::Response& res) {
        HandleInstall(res);
      }));
  add("/api/update/reveal", PagePostOnly(HandleReveal));
}

update::CheckAnswer CachedUpdateCheck(bool force) {
  UpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.check_mu);
  if (!force && st.cached && base::Now() - st.cached_at < kCheckCacheLife) {
    return *st.cached;
  }
  auto r = update::Check(update::Stop::After(kCheckDeadline), kVersion);
  if (r) {
    st.cached = *r;
    st.cached_at = base::Now();
    return *r;
  }
  std::string reason = "网络错误";
  std::string cause;
  if (const auto* ce = std::get_if<update::CheckError>(&r.error())) {
    reason = ce->reason;
    cause = ce->err.message();
  } else {
    const base::Error& e = std::get<base::Error>(r.error());
    cause = e.cause() ? e.cause()->message() : e.message();
  }
  Logf("检查更新失败: {}（{}）", reason, cause);
  update::CheckAnswer failed;
  failed.failed = true;
  failed.reason = reason;
  st.cached = failed;
  st.cached_at = base::Now() - kFailureAge;
  return failed;
}

DownloadStatus CurrentDownloadStatus() {
  UpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.dl_mu);
  DownloadStatus s = st.status;
  if (s.state == "running" && s.last_at &&
      base::Now() - *s.last_at > kStallReport) {
    s.stalled = true;
    s.speed = 0;
  }
  s.can_install = s.state == "done" && !s.path.empty() && st.hooks.installer;
  return s;
}

void StartUpdateDownload() {
  update::CheckAnswer r = CachedUpdateCheck(false);
  UpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.dl_mu);
  if (st.status.state == "running") return;
  DownloadStatus s;
  if (!r.has_update) {
    s.state = "error";
    s.error = kNoUpdate;
    st.status = s;
    return;
  }
  s.state = "running";
  s.total = r.size;
  s.dir = DownloadsDir();
  s.last_at = base::Now();
  st.status = s;
  st.dl_stop = std::stop_source();
  st.dl_task = true;
  Logf("开始下载更新 v{}", r.version);
  std::thread(DownloadTask, r, s.dir,
              update::Stop::After(kDownloadDeadline, st.dl_stop.get_token()))
      .detach();
}

std::string DownloadsDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::TempDir();
  return base::JoinPath(home, "Downloads");
}

bool RevealDownloaded() {
  UpdateState& st = State();
  std::string path;
  std::function<base::Status(const std::string&)> reveal;
  {
    std::lock_guard<std::mutex> lock(st.dl_mu);
    if (st.status.state != "done" || st.status.path.empty()) return false;
    path = st.status.path;
    reveal = st.hooks.reveal;
  }
  if (!reveal) reveal = DefaultReveal;
  return reveal(path).has_value();
}

void HandleInstall(httplib::Response& res) {
  UpdateState& st = State();
  std::unique_lock<std::mutex> lock(st.dl_mu);
  auto installer = st.hooks.installer;
  if (!installer) {
    lock.unlock();
    InstallAnswer(res, "当前形态不支持一键更新，请点「打开文件夹」手动覆盖");
    return;
  }
  if (st.busy) {
    lock.unlock();
    InstallAnswer(res, "正在更新中，请稍候");
    return;
  }
  if (st.status.state != "done" || st.status.path.empty()) {
    lock.unlock();
    InstallAnswer(res, "没有已下载的更新包，请先点「下载更新」");
    return;
  }
  // The one nesting of locks: the job store's under the download lock.
  int active = st.hooks.active_jobs ? st.hooks.active_jobs() : ActiveJobCount();
  if (active > 0) {
    lock.unlock();
    InstallAnswer(res, "有文档正在处理，请等处理完成后再更新");
    return;
  }
  st.busy = true;
  std::string path = st.status.path;
  auto quit = st.hooks.quit;
  lock.unlock();

  auto started = installer(path);
  if (!started) {
    {
      std::lock_guard<std::mutex> relock(st.dl_mu);
      st.busy = false;
    }
    Logf("一键更新失败: {}", started.error().message());
    InstallAnswer(res, started.error().message());
    return;
  }
  Logf("一键更新完成，已启动新版本 {}，当前进程即将退出", *started);
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["restarting"] = true;
  WriteJson(res, j);
  std::thread([quit] {
    std::this_thread::sleep_for(kQuitDelay);
    if (quit) {
      quit();
    } else {
      // Other threads still run: no static destructors under their feet.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }).detach();
}

void OnDlProgress(SpeedSampler& sp, int64_t done, int64_t total) {
  UpdateState& st = State();
  std::lock_guard<std::mutex> lock(st.dl_mu);
  base::TimePoint now = base::Now();
  if (done > st.status.done) st.status.last_at = now;
  st.status.done = done;
  st.status.total = total;
  if (sp.start < 0 || done < sp.start) {
    sp = SpeedSampler();
    sp.start = done;
    return;
  }
  if (sp.at) {
    if (now - *sp.at >= kSampleInterval) {
      double secs = std::chrono::duration<double>(now - *sp.at).count();
      double current = static_cast<double>(done - sp.bytes) / secs;
      sp.smoothed = sp.smoothed == 0 ? current
                                     : kSmoothKeep * sp.smoothed +
                                           (1 - kSmoothKeep) * current;
      sp.at = now;
      sp.bytes = done;
      ++sp.samples;
      if (sp.samples >= 2) st.status.speed = static_cast<int64_t>(sp.smoothed);
    }
  } else if (done > sp.start) {
    sp.at = now;
    sp.bytes = done;
  }
}

void ResetUpdateStateForTesting() {
  UpdateState& st = State();
  {
    std::unique_lock<std::mutex> lock(st.dl_mu);
    st.dl_stop.request_stop();
    st.dl_cv.wait(lock, [&st] { return !st.dl_task; });
    st.status = DownloadStatus();
    st.busy = false;
    st.hooks = UpdateHooks();
  }
  std::lock_guard<std::mutex> lock(st.check_mu);
  st.cached.reset();
}

void SetDlStatusForTesting(const DownloadStatus& s) {
  std::lock_guard<std::mutex> lock(State().dl_mu);
  State().status = s;
}

}  // namespace server
