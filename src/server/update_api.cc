#include "server/update_api.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/platform.h"
#include "base/strings.h"
#include "server/server.h"
#include "update/stop.h"

namespace server {
namespace {

// A check gives up after this long (the page says "at most about 25 s").
constexpr auto kCheckDeadline = std::chrono::seconds(25);
// What is logged at most of a text that came from the network.
constexpr size_t kLoggedRunes = 300;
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

// Only a POST carrying "X-PT: 1" (which the page sends on every call that
// changes something) reaches `next`; a foreign page cannot set the header
// without a preflight that this service never answers.
UpdateApi::Route PagePostOnly(UpdateApi::Route next) {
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

void InstallAnswer(httplib::Response& res, const std::string& error) {
  base::Json j = base::Json::object();
  j["ok"] = false;
  j["error"] = error;
  WriteJson(res, j);
}

}  // namespace

base::OrderedJson DownloadStatusJson(const DownloadStatus& s, base::Lang lang) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = s.state;
  j["done"] = s.done;
  j["total"] = s.total;
  if (!s.name.empty()) j["name"] = s.name;
  if (!s.dir.empty()) j["dir"] = s.dir;
  if (!s.error.empty()) j["error"] = s.error.in(lang);
  if (s.speed != 0) j["speed"] = s.speed;
  if (s.stalled) j["stalled"] = true;
  if (s.can_install) j["canInstall"] = true;
  return j;
}

UpdateApi::UpdateApi(RunLog& log, UpdateOptions options)
    : log_(log),
      status_(std::move(options.status)),
      hooks_(std::move(options.hooks)) {}

UpdateApi::~UpdateApi() {
  check_stop_.request_stop();
  {
    base::MutexLock lock(&dl_mu_);
    dl_stop_.request_stop();
  }
  tasks_.JoinAll();
}

void UpdateApi::RegisterRoutes(
    const std::function<void(std::string, Route)>& add) {
  add("/api/update/check", [this](const httplib::Request& req,
                                  httplib::Response& res) {
    bool force = req.has_param("force") && req.get_param_value("force") == "1";
    WriteJson(res,
              update::CheckAnswerJson(CachedCheck(force), RequestLang(req)));
  });
  add("/api/update/download",
      PagePostOnly([this](const httplib::Request& req, httplib::Response& res) {
        StartDownload();
        WriteJson(res, DownloadStatusJson(CurrentStatus(), RequestLang(req)));
      }));
  add("/api/update/status",
      [this](const httplib::Request& req, httplib::Response& res) {
        WriteJson(res, DownloadStatusJson(CurrentStatus(), RequestLang(req)));
      });
  add("/api/update/install",
      PagePostOnly([this](const httplib::Request& req, httplib::Response& res) {
        HandleInstall(res, RequestLang(req));
      }));
  add("/api/update/reveal",
      PagePostOnly([this](const httplib::Request&, httplib::Response& res) {
        base::Json j = base::Json::object();
        j["ok"] = RevealDownloaded();
        WriteJson(res, j);
      }));
}

update::CheckAnswer UpdateApi::CachedCheck(bool force) {
  auto failed = [](base::Phrase reason) {
    update::CheckAnswer a;
    a.failed = true;
    a.reason = std::move(reason);
    return a;
  };
  base::MutexLock lock(&check_mu_);
  if (!force && cached_ && base::Now() - cached_at_ < kCheckCacheLife) {
    return *cached_;
  }
  if (check_waiters_ >= kMaxCheckWaiters) {
    return cached_ ? *cached_ : failed(base::Say("update.check_busy"));
  }
  if (!checking_) {
    checking_ = true;
    bool started = false;
    try {
      started = tasks_.Start([this] { CheckTask(); });
    } catch (const std::system_error&) {
    }
    if (!started) {
      checking_ = false;
      return failed(base::Say("update.net_error"));
    }
  }
  // The answer of the check running now (just started, or started by an
  // earlier caller: a forced check shares it rather than starting another).
  const uint64_t want = checks_done_ + 1;
  ++check_waiters_;
  const auto deadline = std::chrono::steady_clock::now() + kCheckDeadline +
                        std::chrono::seconds(5);
  while (checks_done_ < want) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    check_cv_.WaitFor(&check_mu_, left);
  }
  --check_waiters_;
  if (checks_done_ < want || !cached_) {
    return failed(base::Say("update.net_error"));
  }
  return *cached_;
}

void UpdateApi::CheckTask() {
  auto r = update::Check(
      update::Stop::After(kCheckDeadline, check_stop_.get_token()), kVersion);
  update::CheckAnswer answer;
  base::TimePoint at = base::Now();
  if (r) {
    answer = *r;
  } else {
    base::Phrase reason = base::Say("update.net_error");
    std::string cause;
    if (const auto* ce = std::get_if<update::CheckError>(&r.error())) {
      reason = ce->reason;
      cause = ce->err.message();
    } else {
      const base::Error& e = std::get<base::Error>(r.error());
      cause = e.cause() ? e.cause()->message() : e.message();
    }
    // The cause may quote what the update server sent: log a bounded part.
    log_.Logf("检查更新失败: {}（{}）",
              base::TruncateRunes(reason.in(base::Lang::kZh), kLoggedRunes),
              base::TruncateRunes(cause, kLoggedRunes));
    answer.failed = true;
    answer.reason = reason;
    at -= kFailureAge;  // counts for the rest of its shorter life
  }
  base::MutexLock lock(&check_mu_);
  cached_ = std::move(answer);
  cached_at_ = at;
  checking_ = false;
  ++checks_done_;
  check_cv_.SignalAll();
}

DownloadStatus UpdateApi::CurrentStatus() const {
  base::MutexLock lock(&dl_mu_);
  DownloadStatus s = status_;
  if (s.state == "running" && s.last_at &&
      base::Now() - *s.last_at > kStallReport) {
    s.stalled = true;
    s.speed = 0;
  }
  s.can_install =
      s.state == "done" && !s.path.empty() && hooks_.installer != nullptr;
  return s;
}

void UpdateApi::StartDownload() {
  update::CheckAnswer r = CachedCheck(false);
  base::MutexLock lock(&dl_mu_);
  if (status_.state == "running") return;
  DownloadStatus s;
  if (!r.has_update) {
    s.state = "error";
    s.error = base::Say("update.no_update");
    status_ = s;
    return;
  }
  s.state = "running";
  s.total = r.size;
  s.dir = DownloadsDir();
  s.last_at = base::Now();
  std::stop_source stop;
  const update::Stop task_stop =
      update::Stop::After(kDownloadDeadline, stop.get_token());
  // Logged before the task starts, so that its own lines come after.
  log_.Logf("开始下载更新 v{}", r.version);
  // The task sets the status only after it took the lock, which is held
  // here until status_ says "running".
  if (!tasks_.Start([this, r, dir = s.dir, task_stop] {
        DownloadTask(r, dir, task_stop);
      })) {
    return;  // the service is closing
  }
  status_ = s;
  dl_stop_ = std::move(stop);
}

std::string DownloadsDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::TempDir();
  return base::JoinPath(home, "Downloads");
}

bool UpdateApi::RevealDownloaded() {
  std::string path;
  std::function<base::Status(const std::string&)> reveal = hooks_.reveal;
  {
    base::MutexLock lock(&dl_mu_);
    if (status_.state != "done" || status_.path.empty()) return false;
    path = status_.path;
  }
  if (!reveal) reveal = DefaultReveal;
  return reveal(path).has_value();
}

void UpdateApi::HandleInstall(httplib::Response& res, base::Lang lang) {
  base::MutexLock lock(&dl_mu_);
  const auto& installer = hooks_.installer;
  if (!installer) {
    lock.Unlock();
    InstallAnswer(res, base::SayIn(lang, "update.install_unsupported"));
    return;
  }
  if (busy_) {
    lock.Unlock();
    InstallAnswer(res, base::SayIn(lang, "update.install_running"));
    return;
  }
  if (status_.state != "done" || status_.path.empty()) {
    lock.Unlock();
    InstallAnswer(res, base::SayIn(lang, "update.install_nothing"));
    return;
  }
  // The one nesting of locks: the job store's under the download lock.
  int active = hooks_.active_jobs ? hooks_.active_jobs() : ActiveJobCount();
  if (active > 0) {
    lock.Unlock();
    InstallAnswer(res, base::SayIn(lang, "update.install_jobs_running"));
    return;
  }
  busy_ = true;
  std::string path = status_.path;
  lock.Unlock();

  auto started = installer(path);
  if (!started) {
    {
      base::MutexLock relock(&dl_mu_);
      busy_ = false;
    }
    log_.Logf("一键更新失败: {}", started.error().message());
    InstallAnswer(res, started.error().message(lang));
    return;
  }
  log_.Logf("一键更新完成，已启动新版本 {}，当前进程即将退出", *started);
  base::Json j = base::Json::object();
  j["ok"] = true;
  j["restarting"] = true;
  WriteJson(res, j);
  auto quit = hooks_.quit;
  auto quit_later = [quit] {
    std::this_thread::sleep_for(kQuitDelay);
    if (quit) {
      quit();
    } else {
      // Other threads still run: no static destructors under their feet.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  };
  // A task the service joins when it closes; while it is closing there is
  // none to start, and the quit step runs here (the answer is written).
  if (!tasks_.Start(quit_later)) quit_later();
}

void UpdateApi::OnDlProgress(SpeedSampler& sp, int64_t done, int64_t total) {
  base::MutexLock lock(&dl_mu_);
  base::TimePoint now = base::Now();
  if (done > status_.done) status_.last_at = now;
  status_.done = done;
  status_.total = total;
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
      if (sp.samples >= 2) status_.speed = static_cast<int64_t>(sp.smoothed);
    }
  } else if (done > sp.start) {
    sp.at = now;
    sp.bytes = done;
  }
}

void UpdateApi::DownloadTask(update::CheckAnswer r, std::string dir,
                             update::Stop stop) {
  SpeedSampler sampler;
  auto path = update::Download(stop, r, dir,
                               [this, &sampler](int64_t done, int64_t total) {
                                 OnDlProgress(sampler, done, total);
                               });
  if (path) {
    log_.Logf("更新下载完成: {}", *path);
  } else {
    log_.Logf("更新下载失败: {}",
              base::TruncateRunes(path.error().message(), kLoggedRunes));
  }
  base::MutexLock lock(&dl_mu_);
  DownloadStatus s;
  s.dir = dir;
  if (!path) {
    s.state = "error";
    s.error = path.error().phrase();
  } else {
    s.state = "done";
    s.done = r.size;
    s.total = r.size;
    s.name = BaseName(*path);
    s.path = *path;
  }
  status_ = s;
  dl_stop_ = std::stop_source(std::nostopstate);
}

}  // namespace server
