#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/stacktrace.h"
#include "base/strings.h"
#include "base/text.h"
#include "legacyconv/legacyconv.h"
#include "ooxml/package_kinds.h"
#include "pipeline/pipeline.h"
#include "server/jobs.h"

namespace server {

const char* const kVersion = PT_VERSION;

// The page as embedded at build time (embedded_page.cc, generated).
extern const unsigned char kEmbeddedPage[];
extern const size_t kEmbeddedPageSize;

namespace {

using httplib::Request;
using httplib::Response;

// Request handler threads. Each keep-alive connection holds one while it is
// open (up to 5 s idle), and a browser opens up to six per host; uploads and
// downloads hold one for their whole transfer. Connections waiting for a
// request, uploads and legacy conversions are each capped (connections.h,
// jobs.h) well below this, so that one client cannot take every thread.
constexpr size_t kWorkerThreads = 24;
// Requests served on one keep-alive connection before it is closed; the
// library's default of 5 makes every fifth poll reconnect.
constexpr size_t kKeepAliveMaxCount = 1000;

struct Route {
  std::string pattern;  // ends in "/": the whole subtree; else exact
  Handler handler;
};

// The route table, most specific pattern first wins.
std::vector<Route> BuildRoutes(const ServerOptions& options, RunLog& log,
                               JobService& jobs, UpdateApi& updates) {
  std::vector<Route> routes = {
      {"/", HandleIndex},
      // POSTs go to the streaming intake (see Start); this answers the rest.
      {kCompressPath, CompressMethodGuard},
      {"/api/log",
       [&log](const Request& req, Response& res) { log.HandleLog(req, res); }},
      {kJobsPath, [&jobs](const Request& req,
                          Response& res) { jobs.HandleJob(req, res); }},
      {kBatchZipPath,
       [&jobs](const Request& req, Response& res) {
         jobs.HandleBatchZip(req, res);
       }},
  };
  updates.RegisterRoutes([&routes](std::string pattern, Handler handler) {
    routes.push_back({std::move(pattern), std::move(handler)});
  });
  for (const auto& [pattern, handler] : options.extra_routes) {
    routes.push_back({pattern, handler});
  }
  return routes;
}

const Route* MatchRoute(const std::vector<Route>& routes,
                        const std::string& path) {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    bool match = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (match && (best == nullptr || r.pattern.size() > best->pattern.size())) {
      best = &r;
    }
  }
  return best;
}

// The plain 500 reply's text, the same words in every language.
std::string InternalError(const Request& req) {
  const base::Lang lang = RequestLang(req);
  return base::SayIn(lang, "server.internal_error");
}

void LogFault(RunLog& log, const Request& req, std::string_view what) {
  log.Logf("请求 {} {} 内部异常: {}\n{}", req.method, base::Quote(req.path),
           what, base::StackTrace(1));
}

// Runs a handler so that nothing it throws escapes: the client gets a plain
// 500 that does not reveal the exception, the log gets the fault.
void RunGuarded(RunLog& log, const Handler& h, const Request& req,
                Response& res) {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    LogFault(log, req, e.what());
    res = Response();
    PlainError(res, 500, InternalError(req));
  } catch (...) {
    LogFault(log, req, "unknown exception");
    res = Response();
    PlainError(res, 500, InternalError(req));
  }
}

// Expired jobs, and every job folder, cache folder and legacy conversion
// folder that this service does not own: it holds the instance lock, so they
// are left from services that ended, whatever their age (a kill -9 during a
// job leaves the upload and its cache copy, during a conversion LibreOffice's
// profile and output). Then this process's heartbeat. Failures are silent.
void RunStartupHousekeeping(JobService& jobs) {
  jobs.store().CleanupOld();
  jobs.store().CleanupOrphans(std::chrono::nanoseconds::zero());
  pipeline::RemoveOrphanCaches(jobs.cache().dir());
  legacyconv::RemoveLeftoverFolders();
  jobs.cache().Heartbeat();
}

void RunPeriodicHousekeeping(JobService& jobs) {
  jobs.cache().Heartbeat();
  jobs.store().CleanupOld();
  jobs.store().CleanupOrphans();
}

// Texts for the error statuses the library answers by itself: the status
// and HTTP's own reason phrase, the same in every language.
std::string StatusText(int status, base::Lang lang) {
  switch (status) {
    case 400:
      return base::SayIn(lang, "server.status_400");
    case 404:
      return base::SayIn(lang, "server.status_404");
    case 405:
      return base::SayIn(lang, "server.status_405");
    case 413:
      return base::SayIn(lang, "server.status_413");
    case 414:
      return base::SayIn(lang, "server.status_414");
    case 416:
      return base::SayIn(lang, "server.status_416");
    case 417:
      return base::SayIn(lang, "server.status_417");
    case 500:
      return base::SayIn(lang, "server.status_500");
    case 503:
      return base::SayIn(lang, "server.status_503");
  }
  return base::SayIn(lang, "server.status_other", status);
}

// Requests that change something or start work: every method but GET and
// HEAD, and a forced update check (it goes out to the network).
bool StartsWork(const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return true;
  return req.path == "/api/update/check" && req.has_param("force");
}

}  // namespace

const base::Error& ErrAlreadyRunning() {
  static const base::Error* err =
      new base::Error(base::Say("server.already_running"));
  return *err;
}

std::string RunningServiceURL() {
  const std::string path =
      base::JoinPath(base::StateDirPath(), kInstanceLockName);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return "";
  char buf[64];
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "";
  // "<pid> <port>\n"; the pid tells a record of an ended service (it died
  // before its successor emptied the file) from the live one's.
  const char* p = buf;
  const char* end = buf + n;
  long pid = 0;
  int port = 0;
  auto [after_pid, pid_ec] = std::from_chars(p, end, pid);
  if (pid_ec != std::errc() || after_pid == end || *after_pid != ' ') {
    return "";
  }
  auto [after_port, port_ec] = std::from_chars(after_pid + 1, end, port);
  if (port_ec != std::errc() || port < 1 || port > 65535 ||
      !base::ProcessExists(pid)) {
    return "";
  }
  return fmt::format("http://127.0.0.1:{}", port);
}

bool FromAnotherSite(const Request& req,
                     const std::vector<std::string>& allow) {
  if (base::EqualsIgnoreCaseASCII(req.get_header_value("Sec-Fetch-Site"),
                                  "cross-site")) {
    return true;
  }
  if (!req.has_header("Origin")) return false;
  const std::string origin = base::ToLowerASCII(req.get_header_value("Origin"));
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return true;  // "null", https, file
  const std::string host = origin.substr(kScheme.size());
  return std::find(allow.begin(), allow.end(), host) == allow.end();
}

std::vector<std::string> HostAllowList(const std::string& addr) {
  std::vector<std::string> allow;
  if (!addr.empty()) allow.push_back(base::ToLowerASCII(addr));
  size_t colon = addr.rfind(':');
  if (colon != std::string::npos && colon + 1 < addr.size()) {
    std::string port = addr.substr(colon + 1);
    for (const char* host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
      allow.push_back(base::ToLowerASCII(host + port));
    }
  }
  return allow;
}

std::string ListenAddr(int port) {
  for (int p = port; p < port + kPortSpan; ++p) {
    if (p <= 0 || p > 65535) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::listen(fd, 1) == 0;
    ::close(fd);
    if (ok) return fmt::format("127.0.0.1:{}", p);
  }
  return "";
}

void WriteJson(Response& res, const base::Json& value) {
  res.status = 200;
  res.set_content(base::EncodeJson(value) + "\n",
                  "application/json; charset=utf-8");
}

void WriteJson(Response& res, const base::OrderedJson& value) {
  res.status = 200;
  res.set_content(base::EncodeJson(value) + "\n",
                  "application/json; charset=utf-8");
}

void JsonErr(Response& res, base::Lang lang, const base::Phrase& message) {
  // Through the encoder, not by pasting a quoted text: the log's quoting
  // writes control bytes and invalid UTF-8 as \x escapes, which no JSON
  // reader takes.
  base::OrderedJson body = base::OrderedJson::object();
  body["ok"] = false;
  body["error"] = base::HidePathsUnder(message.in(lang), base::StateDirPath());
  res.status = 200;
  res.set_content(base::EncodeJson(body), "application/json");
}

base::Lang RequestLang(const Request& req) {
  return base::ParseLang(req.get_param_value("lang")).value_or(base::Lang::kZh);
}

void PlainError(Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

namespace {

// What the page tells about legacy files, from what this system can do
// with them when the page is first served, in each language the page may
// show: {"zh": {"note": clause after the legacy extensions, "converting":
// status line, "hints": {".doc": hint, …}}, "en": {…}}.
std::string LegacyTextsJSON() {
  const legacyconv::ConverterState state = legacyconv::FindConverter();
  const base::Phrase note = legacyconv::LegacyNote(state);
  const base::Phrase converting = legacyconv::ConvertingLine(state);
  base::OrderedJson all = base::OrderedJson::object();
  for (base::Lang lang : base::kLangs) {
    base::OrderedJson texts = base::OrderedJson::object();
    texts["note"] = note.in(lang);
    texts["converting"] = converting.in(lang);
    base::OrderedJson hints = base::OrderedJson::object();
    for (const ooxml::PackageKind& k : ooxml::kPackageKinds) {
      if (k.legacy_ext.empty()) continue;
      hints[std::string(k.legacy_ext)] =
          legacyconv::LegacyHint(state, k.legacy_ext, k.ext).in(lang);
    }
    texts["hints"] = std::move(hints);
    all[std::string(base::LangName(lang))] = std::move(texts);
  }
  return base::EncodeJson(all);
}

}  // namespace

std::string ScriptJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<') {
      out += "\\u003c";
    } else if (json[i] == '{' && i > 0 && json[i - 1] == '{') {
      out += "\\u007b";
    } else {
      out += json[i];
    }
  }
  return out;
}

const std::string& IndexPage() {
  static const std::string page = [] {
    std::string p(reinterpret_cast<const char*>(kEmbeddedPage),
                  kEmbeddedPageSize);
    auto replace_all = [&p](std::string_view from, std::string_view to) {
      for (size_t at = p.find(from); at != std::string::npos;
           at = p.find(from, at + to.size())) {
        p.replace(at, from.size(), to);
      }
    };
    // The words of every language, for the page to speak the reader's;
    // filled first, and written so that no later placeholder matches in it.
    replace_all("{{TEXTS}}",
                ScriptJSON(fmt::format(R"({{"zh": {}, "en": {}}})",
                                       base::TableJSON(base::Lang::kZh),
                                       base::TableJSON(base::Lang::kEn))));
    replace_all("{{VERSION}}", kVersion);
    replace_all("{{EDITION}}", "");
    // The files the page accepts come from the table of package kinds.
    replace_all("{{PKG_KINDS}}", ooxml::PackageKindsJSON());
    // Limits the page tells the user before they bite.
    replace_all("{{MAX_UPLOAD}}", std::to_string(kMaxUploadBytes));
    replace_all("{{KEEP_HOURS}}", std::to_string(kDoneJobTTL.count()));
    replace_all("{{LEGACY_TEXTS}}", LegacyTextsJSON());
    return p;
  }();
  return page;
}

void HandleIndex(const Request& req, Response& res) {
  if (req.path != "/") {
    const base::Lang lang = RequestLang(req);
    PlainError(res, 404, base::SayIn(lang, "server.not_found"));
    return;
  }
  res.status = 200;
  res.set_content(IndexPage(), "text/html; charset=utf-8");
}

Server::~Server() { Close(); }

int Server::ActiveJobs() const {
  return jobs_ ? jobs_->store().ActiveCount() : 0;
}

void Server::Close() {
  {
    base::MutexLock lock(&done_mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (srv_) srv_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
  // No handler runs any more: no job can start; wait for the running ones.
  if (jobs_) jobs_->Close();
  {
    base::MutexLock lock(&done_mu_);
    done_ = true;
  }
  done_cv_.SignalAll();
  if (housekeeping_thread_.joinable()) housekeeping_thread_.join();
  if (instance_lock_.held()) {
    (void)instance_lock_.Replace("");
    instance_lock_.Release();
  }
}

void Server::Wait() {
  base::MutexLock lock(&done_mu_);
  while (!done_) done_cv_.Wait(&done_mu_);
}

void Server::HousekeepingLoop(std::chrono::milliseconds period) {
  base::MutexLock lock(&done_mu_);
  for (;;) {
    const auto next = std::chrono::steady_clock::now() + period;
    while (!done_) {
      const auto left = next - std::chrono::steady_clock::now();
      if (left <= left.zero()) break;
      done_cv_.WaitFor(&done_mu_, left);
    }
    if (done_) return;
    lock.Unlock();
    RunPeriodicHousekeeping(*jobs_);
    lock.Lock();
  }
}

base::Result<std::unique_ptr<Server>> Start(int port) {
  ServerOptions options;
  options.port = port;
  return Start(options);
}

base::Result<std::unique_ptr<Server>> Start(const ServerOptions& options) {
  auto state = base::StateDir();
  if (!state) return tl::unexpected(state.error());
  auto lock =
      base::FileLock::TryAcquire(base::JoinPath(*state, kInstanceLockName));
  if (!lock) {
    return base::WrapFail(lock.error(),
                          base::Say("server.instance_lock_failed_prefix"));
  }
  if (!*lock) return base::Fail(ErrAlreadyRunning());
  // What a service that ended wrote must not be read as this one's port.
  (void)(*lock)->Replace("");

  auto log = std::make_unique<RunLog>();
  log->OpenFile();
  log->Logf("Papertrim {} 服务启动 (pid={})", kVersion, ::getpid());

  std::string addr;
  if (options.port > 0) {
    addr = ListenAddr(options.port);
    if (addr.empty()) {
      return base::Fail(base::Say("server.ports_busy", options.port,
                                  options.port + kPortSpan - 1));
    }
  }

  std::unique_ptr<Server> server(new Server());
  server->log_ = std::move(log);
  RunLog* run_log = server->log_.get();
  server->jobs_ = std::make_unique<JobService>(*run_log, options.jobs);
  JobService* jobs = server->jobs_.get();
  server->updates_ = std::make_unique<UpdateApi>(*run_log, options.update);
  auto srv = std::make_unique<GuardedHttpServer>(options.connections);
  // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second
  // copy of the program share the port silently.
  srv->set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Without it Nagle and delayed ACKs stall every keep-alive reply by ~40 ms.
  srv->set_tcp_nodelay(true);
  srv->set_keep_alive_max_count(kKeepAliveMaxCount);
  srv->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };

  int port = 0;
  errno = 0;
  if (options.port < 1) {
    port = srv->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      return base::Fail("listen tcp 127.0.0.1:0: {}",
                        errno ? std::strerror(errno) : "bind failed");
    }
    addr = fmt::format("127.0.0.1:{}", port);
  } else {
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    if (!srv->bind_to_port("127.0.0.1", port)) {
      return base::Fail("listen tcp {}: {}", addr,
                        errno ? std::strerror(errno) : "bind failed");
    }
  }
  server->addr_ = addr;
  server->port_ = port;
  // A second launch opens the browser on this port from now on; requests
  // wait in the listening socket's queue until serving begins below.
  (void)(*lock)->Replace(fmt::format("{} {}\n", ::getpid(), port));
  server->instance_lock_ = std::move(**lock);

  // Every request passes the host guard first; then the route table. All
  // routing happens here so that no path ever meets the library's
  // std::regex matcher.
  auto routes = std::make_shared<const std::vector<Route>>(
      BuildRoutes(options, *run_log, *jobs, *server->updates_));
  auto allow =
      std::make_shared<const std::vector<std::string>>(HostAllowList(addr));
  srv->set_pre_routing_handler(
      [routes, allow, run_log](const Request& req, Response& res) {
        const base::Lang lang = RequestLang(req);
        std::string host = base::ToLowerASCII(req.get_header_value("Host"));
        if (std::find(allow->begin(), allow->end(), host) == allow->end()) {
          PlainError(res, 403, base::SayIn(lang, "server.forbidden_host"));
          return httplib::Server::HandlerResponse::Handled;
        }
        // A page of another site must not make the service work for it: a
        // visited page could otherwise push uploads or start downloads.
        if (StartsWork(req) && FromAnotherSite(req, *allow)) {
          PlainError(res, 403, base::SayIn(lang, "server.forbidden_origin"));
          return httplib::Server::HandlerResponse::Handled;
        }
        // The intake reads its body as it streams in, which only the
        // library's own content-reader routing can give it.
        if (req.method == "POST" && req.path == kCompressPath) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        const Route* route = MatchRoute(*routes, req.path);
        if (route == nullptr) {
          PlainError(res, 404, base::SayIn(lang, "server.not_found"));
        } else {
          RunGuarded(*run_log, route->handler, req, res);
        }
        return httplib::Server::HandlerResponse::Handled;
      });
  srv->Post(kCompressPath, httplib::Server::HandlerWithContentReader(
                               [jobs](const Request& req, Response& res,
                                      const httplib::ContentReader& reader) {
                                 jobs->HandleCompress(req, res, reader);
                               }));
  // Bodies with a Content-Length above the limit are refused by the library
  // (the intake sees status 413); chunked ones are counted by the intake.
  srv->set_payload_max_length(static_cast<size_t>(kMaxUploadBytes));
  // Replies the library makes itself (bad request line, URI too long, body
  // too large) get a plain text body; replies with a body of ours are kept.
  srv->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const Request& req, Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        PlainError(res, res.status, StatusText(res.status, RequestLang(req)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // A fault that escapes a handler: a 500 that names nothing, the fault in
  // the log.
  srv->set_exception_handler(
      [run_log](const Request& req, Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        LogFault(*run_log, req, what);
        res = Response();
        PlainError(res, 500, InternalError(req));
      });

  RunStartupHousekeeping(*jobs);

  server->srv_ = std::move(srv);
  httplib::Server* raw = server->srv_.get();
  server->serve_thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // The library's stop() does nothing until the accept loop runs, so a
  // Close() right after Start() would hang; wait for the loop. The socket is
  // already bound, so early requests queue meanwhile.
  while (!raw->is_running()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Server* self = server.get();
  auto period = options.housekeeping_period;
  server->housekeeping_thread_ =
      std::thread([self, period] { self->HousekeepingLoop(period); });
  return server;
}

}  // namespace server
