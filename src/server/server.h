// The local web service: binds a loopback port, routes requests behind a
// guard that admits only the service's own Host values and refuses work
// that another site's page asks for, serves the embedded page and runs the
// periodic housekeeping.
//
//   auto server = server::Start(8787);    // or 0: a port the system picks
//   if (!server) { ...server.error()... }
//   (*server)->Wait();                     // until Close()
#ifndef PAPERTRIM_SERVER_SERVER_H_
#define PAPERTRIM_SERVER_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "server/connections.h"
#include "server/jobs.h"
#include "server/runlog.h"
#include "server/update_api.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace server {

// The version text shown in the page and the first log line.
extern const char* const kVersion;

// How many ports from the first one the service and the launcher try.
inline constexpr int kPortSpan = 5;

// The instance lock: a file of the private state folder (base::StateDir)
// that the running service holds locked (base::FileLock) from its start to
// the end of its Close, and into which it writes "<pid> <port>" once its
// port is bound. One service per user (and temporary folder) runs at a
// time.
inline constexpr char kInstanceLockName[] = "papertrim.lock";

// Start's error when another service holds the instance lock: "已有实例在运行".
const base::Error& ErrAlreadyRunning();

// "http://127.0.0.1:<port>" of the service that holds the instance lock, as
// its lock file records it; "" when the file records no port of a live
// process (no service runs, or the one that holds the lock has not bound its
// port yet).
std::string RunningServiceURL();

// A request handler of the route table.
using Handler =
    std::function<void(const httplib::Request&, httplib::Response&)>;

struct ServerOptions {
  // > 0: the first of kPortSpan ports to try; otherwise a port the system
  // picks.
  int port = 8787;
  // How often the housekeeping runs after the start.
  std::chrono::milliseconds housekeeping_period = std::chrono::minutes(10);
  // More routes beside the built-in ones (pattern, handler); a pattern that
  // ends in "/" takes its whole subtree. Used by tests.
  std::vector<std::pair<std::string, Handler>> extra_routes;
  // How the service's jobs run (legacy converter, test hooks).
  JobOptions jobs;
  // The update endpoints' platform hooks and starting status.
  UpdateOptions update;
  // Time limits of each phase of a request, and how many connections may
  // wait for a request at once.
  ConnectionLimits connections;
};

class Server {
 public:
  ~Server();  // Close()s.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The number of unfinished jobs (taken under the job store lock).
  int ActiveJobs() const;
  // The service's jobs: store, cache and runner threads.
  JobService& Jobs() { return *jobs_; }
  // The service's run log.
  RunLog& Log() { return *log_; }
  // The update endpoints' state.
  UpdateApi& Updates() { return *updates_; }
  // The bound address, "127.0.0.1:" and the port.
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  // Connections now waiting for a request (idle or reading headers).
  size_t WaitingConnections() const { return srv_->WaitingConnections(); }
  // "http://" + Addr().
  std::string URL() const { return "http://" + addr_; }

  // Stops accepting requests, waits for running jobs to end (their threads
  // are joined), releases Wait() and then the instance lock. Idempotent;
  // thread-safe.
  void Close() EXCLUDES(done_mu_);
  // Blocks until Close() has been called.
  void Wait() EXCLUDES(done_mu_);

 private:
  friend base::Result<std::unique_ptr<Server>> Start(const ServerOptions&);
  Server() = default;
  void HousekeepingLoop(std::chrono::milliseconds period) EXCLUDES(done_mu_);

  // First: everything below logs into it until it is gone.
  std::unique_ptr<RunLog> log_;
  std::unique_ptr<GuardedHttpServer> srv_;
  std::string addr_;
  int port_ = 0;
  std::thread serve_thread_;
  std::thread housekeeping_thread_;
  // Closed after the HTTP server and the housekeeping have stopped, so that
  // no handler or clean-up meets a closing job service.
  std::unique_ptr<JobService> jobs_;
  // Its download and quit tasks are joined when it goes, after the jobs.
  std::unique_ptr<UpdateApi> updates_;

  // Held from Start to the end of the first Close, which alone touches it.
  base::FileLock instance_lock_;

  base::Mutex done_mu_;
  base::CondVar done_cv_;  // signalled when done_ is set
  bool done_ GUARDED_BY(done_mu_) = false;
  bool closed_ GUARDED_BY(done_mu_) = false;
};

// Makes sure of the private state folder, takes the instance lock, opens the
// service's run log, binds the first free port of [port, port + 4] (or a
// system-chosen port when port < 1) and records it in the lock file, runs
// the start-up housekeeping (which removes every job and cache folder of the
// state folder that this service does not own) and starts serving. Fails
// with base::StateDir's refusal, with ErrAlreadyRunning() when another
// service holds the lock, with "端口 A-B 均被占用" when all five ports are
// taken, or with the listen error when the bind itself fails; a failed start
// holds no lock.
base::Result<std::unique_ptr<Server>> Start(const ServerOptions& options);
base::Result<std::unique_ptr<Server>> Start(int port);

// The first address "127.0.0.1:P" of P = port … port + 4 on which a listener
// can be opened (and is closed again at once), or "" when none can.
std::string ListenAddr(int port);

// The Host values the guard admits for a service bound at `addr`.
std::vector<std::string> HostAllowList(const std::string& addr);
// True for a request a page of another site made: "Sec-Fetch-Site:
// cross-site", or an Origin that is not "http://" + an entry of `allow`.
// Requests without these headers (scripts, curl) are not a page's.
bool FromAnotherSite(const httplib::Request& req,
                     const std::vector<std::string>& allow);

// The language a request asks its reply in: the query parameter "lang"
// ("zh" or "en"); Chinese, the language the service spoke first, when it is
// missing or names another. The page sends it with every request.
base::Lang RequestLang(const httplib::Request& req);

// Reply writers shared by every endpoint.
//
// JSON reply: status 200, "application/json; charset=utf-8", the encoding of
// the value and one line break.
void WriteJson(httplib::Response& res, const base::Json& value);
void WriteJson(httplib::Response& res, const base::OrderedJson& value);
// JSON error reply: status 200, "application/json", {"ok":false,"error":…}
// with the message in `lang` (the request's, RequestLang) encoded as every
// JSON string is (base/json.h), no line break. Paths under the state folder
// are cut to their file names.
void JsonErr(httplib::Response& res, base::Lang lang,
             const base::Phrase& message);
// Plain error reply: the status, "text/plain; charset=utf-8", nosniff, the
// message and one line break. The message is already in the reader's
// language: the protocol's short texts ("404 page not found", "bad path")
// come from the tables under "server." with the same words in every
// language, for the scripts that read them.
void PlainError(httplib::Response& res, int status, const std::string& message);

// "/": the embedded page with its placeholders filled, for the path "/"
// only; any other path gets 404 "404 page not found".
void HandleIndex(const httplib::Request& req, httplib::Response& res);

// The embedded page as served.
const std::string& IndexPage();

// `json` written to stand in a script element of the page: every "<" as
// "\u003c", so that no text in it ends the element or opens a comment, and
// the second of two "{" in a row as "\u007b", so that no text in it is taken
// for one of the page's placeholders. The same value to a JSON or script
// reader. REQUIRES: `json` is valid JSON (where "{{" occurs only inside a
// string).
std::string ScriptJSON(std::string_view json);

}  // namespace server

#endif  // PAPERTRIM_SERVER_SERVER_H_
