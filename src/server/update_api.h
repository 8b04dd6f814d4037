// The update endpoints of the service:
//
//   /api/update/check     any method   the check's answer (cached: 6 h, a
//                                      failure 30 min; ?force=1 checks again)
//   /api/update/download  POST + X-PT  starts the download, answers
//                                      DownloadStatus
//   /api/update/status    any method   DownloadStatus
//   /api/update/install   POST + X-PT  {"ok",…}: refused without an installer
//   /api/update/reveal    POST + X-PT  {"ok"}: shows the downloaded file
//
// The sentences in a reply (a failed check's reason, a download's error, a
// refused install) are in the language the request asks for (RequestLang);
// the cache and the status hold them in every language.
//
// "POST + X-PT": only a POST with the header "X-PT: 1" passes; anything
// else gets 403 "forbidden". One download runs at a time, in the
// background, into the user's Downloads folder.
//
// Locks: the check lock and the download lock (neither held across network
// or disk work: the check runs on a task of its own) are never held
// together; the install step asks for the number of active jobs while
// it holds the download lock. The run log's lock comes after both.
#ifndef PAPERTRIM_SERVER_UPDATE_API_H_
#define PAPERTRIM_SERVER_UPDATE_API_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "server/jobs.h"
#include "server/runlog.h"
#include "update/update.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace server {

// The download status of a service.
struct DownloadStatus {
  std::string state = "idle";  // "idle", "running", "done", "error"
  int64_t done = 0;            // bytes present
  int64_t total = 0;           // size from the manifest, 0 when unknown
  std::string name;            // file name of the finished download
  std::string dir;             // the target folder
  base::Phrase error;          // the failure in state "error"
  int64_t speed = 0;           // smoothed bytes per second
  bool stalled = false;        // no new bytes for more than 3 s
  bool can_install = false;    // done, and an installer exists
  std::string path;            // full path of the finished file
  std::optional<base::TimePoint> last_at;  // when Done last grew
};

// {"state","done","total","name","dir","error","speed","stalled",
// "canInstall"} in this order; the last six left out when empty/0/false;
// the error in `lang`.
base::OrderedJson DownloadStatusJson(const DownloadStatus& s, base::Lang lang);

// What a platform layer may provide. Unset members: no installer (the
// install route refuses), the quit step ends the process, the active jobs
// are the unfinished ones of every job store, and the platform's file
// manager for reveal ("open -R" on macOS, xdg-open of the folder elsewhere).
struct UpdateHooks {
  // Installs the package at the path; returns what it started.
  std::function<base::Result<std::string>(const std::string& path)> installer;
  std::function<void()> quit;
  std::function<int()> active_jobs;
  std::function<base::Status(const std::string& path)> reveal;
};

struct UpdateOptions {
  UpdateHooks hooks;
  // The status the service starts from (tests: a running or finished
  // download).
  DownloadStatus status;
};

// The download task's speed sampler.
struct SpeedSampler {
  int64_t start = -1;                 // bytes present at the first report
  std::optional<base::TimePoint> at;  // time of the last sample
  int64_t bytes = 0;                  // bytes at the last sample
  double smoothed = 0;
  int samples = 0;
};

// The update state of one service: the cached check, the download status
// and the tasks it started (the download, the delayed quit), which are
// joined when it goes. Thread-safe. `log` must outlive it.
class UpdateApi {
 public:
  explicit UpdateApi(RunLog& log, UpdateOptions options = {});
  // Stops a running download and waits for its task and a pending quit.
  ~UpdateApi();
  UpdateApi(const UpdateApi&) = delete;
  UpdateApi& operator=(const UpdateApi&) = delete;

  // Adds the five routes through `add(pattern, handler)`; they use this
  // object, which must outlive them.
  using Route =
      std::function<void(const httplib::Request&, httplib::Response&)>;
  void RegisterRoutes(const std::function<void(std::string, Route)>& add);

  // The check, answered from the cache unless `force`. The network check
  // runs in the background, one at a time; callers that need its answer
  // wait for it (concurrent callers share one answer), at most
  // kMaxCheckWaiters of them at once so that a slow update server never
  // ties up the request workers: the others get the last answer, or
  // "正在检查更新，请稍后再试" as a failure when there is none.
  update::CheckAnswer CachedCheck(bool force) EXCLUDES(check_mu_);
  static constexpr int kMaxCheckWaiters = 2;
  // A copy of the status with stalled and can_install worked out.
  DownloadStatus CurrentStatus() const EXCLUDES(dl_mu_);
  // Starts the download of the offered update unless one is running.
  void StartDownload() EXCLUDES(check_mu_, dl_mu_);
  // Shows the finished download in the file manager; false before a
  // download has finished or when the command cannot be started.
  bool RevealDownloaded() EXCLUDES(dl_mu_);
  // The install step: {"ok":false,"error":…} with the error in `lang`, or
  // {"ok":true,"restarting":true} and the process ends 900 ms later.
  void HandleInstall(httplib::Response& res, base::Lang lang) EXCLUDES(dl_mu_);

  // The download's progress callback: updates the status under the download
  // lock. Public for tests.
  void OnDlProgress(SpeedSampler& sampler, int64_t done, int64_t total)
      EXCLUDES(dl_mu_);

 private:
  void DownloadTask(update::CheckAnswer r, std::string dir, update::Stop stop)
      EXCLUDES(dl_mu_);
  // The background check: the network work without the lock, then the
  // answer into the cache for the waiters.
  void CheckTask() EXCLUDES(check_mu_);

  RunLog& log_;

  base::Mutex check_mu_;
  base::CondVar check_cv_;  // signalled when a check ends
  std::optional<update::CheckAnswer> cached_ GUARDED_BY(check_mu_);
  base::TimePoint cached_at_ GUARDED_BY(check_mu_);
  bool checking_ GUARDED_BY(check_mu_) = false;
  uint64_t checks_done_ GUARDED_BY(check_mu_) = 0;
  int check_waiters_ GUARDED_BY(check_mu_) = 0;
  std::stop_source check_stop_;  // asked when the service goes

  mutable base::Mutex dl_mu_;
  DownloadStatus status_ GUARDED_BY(dl_mu_);
  bool busy_ GUARDED_BY(dl_mu_) = false;  // an install is running
  const UpdateHooks hooks_;
  // Stops the running download (none: no state).
  std::stop_source dl_stop_ GUARDED_BY(dl_mu_){std::nostopstate};

  JobThreads tasks_;  // last: joined before the fields above go
};

// $HOME/Downloads, or the temporary folder without a home folder.
std::string DownloadsDir();

}  // namespace server

#endif  // PAPERTRIM_SERVER_UPDATE_API_H_
