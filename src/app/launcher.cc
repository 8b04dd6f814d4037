#include "app/launcher.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/flags.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/memory.h"
#include "base/platform.h"
#include "base/strings.h"
#include "server/server.h"

namespace app {
namespace {

// A second launch waits this long for the service that holds the instance
// lock to record its port (it does so right after binding it), looking
// again at these intervals.
constexpr auto kRunningPortWait = std::chrono::seconds(15);
constexpr auto kRunningPortPoll = std::chrono::milliseconds(50);

bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

// The launcher's own log: every message to standard output and, when the
// file could be opened, as "time message" to the shared log file.
class LauncherLog {
 public:
  LauncherLog() {
    // A refused state folder leaves the lines on the console; the start
    // that follows says why.
    auto dir = base::StateDir();
    if (!dir) return;
    auto fd = base::OpenAppend(base::JoinPath(*dir, "papertrim_gui.log"));
    if (fd) fd_ = std::move(*fd);
  }
  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    std::string msg = fmt::format(format, std::forward<Args>(args)...);
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (fd_.valid()) {
      base::WriteAll(fd_.get(),
                     base::FormatLocalTime(base::Now()) + " " + msg + "\n");
    }
  }
  void Close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
};

}  // namespace

std::string Usage() {
  return fmt::format(
      "Usage of gui:\n"
      "{}"
      "  -nobrowser\n"
      "    \t不自动打开浏览器\n"
      "  -port int\n"
      "    \t端口 (default {})\n",
      kMemoryFlagUsage, kDefaultPort);
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  auto fail = [&r](std::string msg) {
    r.outcome = ParsedArgs::Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  FlagScanner scan(args);
  while (!scan.Done()) {
    FlagToken t = scan.Next();
    switch (t.kind) {
      case FlagToken::Kind::kEndOfFlags:
        if (scan.Done()) return r;
        return fail(fmt::format("unexpected argument: {}", scan.Next().text));
      case FlagToken::Kind::kArgument:
        return fail(fmt::format("unexpected argument: {}", t.text));
      case FlagToken::Kind::kBadSyntax:
        return fail(fmt::format("bad flag syntax: {}", t.text));
      case FlagToken::Kind::kFlag:
        break;
    }
    if (t.name == "h" || t.name == "help") {
      r.outcome = ParsedArgs::Outcome::kHelp;
      return r;
    }
    if (t.name == "nobrowser") {
      bool b = true;
      if (t.has_value && !ParseBool(t.value, b)) {
        return fail(
            fmt::format("invalid boolean value {} for -nobrowser: parse error",
                        base::Quote(t.value)));
      }
      r.options.nobrowser = b;
    } else if (t.name == "mem" || t.name == "port") {
      std::optional<std::string> error = TakeFlagValue(scan, t);
      if (!error) {
        error = t.name == "mem"
                    ? ParseMemoryFlag(t.value, r.options.memory_bytes)
                    : ParsePortFlag(t.value, r.options.port);
      }
      if (error) return fail(*error);
    } else {
      return fail(fmt::format("flag provided but not defined: -{}", t.name));
    }
  }
  return r;
}

int Main(const std::vector<std::string>& args) {
  ParsedArgs parsed = ParseArgs(args);
  if (parsed.outcome == ParsedArgs::Outcome::kHelp) {
    std::fputs(Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParsedArgs::Outcome::kError) {
    std::fputs((parsed.error + "\n" + Usage()).c_str(), stderr);
    return 2;
  }
  const LaunchOptions& opt = parsed.options;
  if (opt.memory_bytes > 0) base::ProcessBudget().SetCapacity(opt.memory_bytes);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  LauncherLog log;
  // Whether a service runs is the instance lock's answer, not a probe of the
  // ports: launches at the same moment all found the ports silent and each
  // started a service, and a page on a port may be another user's service.
  const auto give_up = std::chrono::steady_clock::now() + kRunningPortWait;
  base::Result<std::unique_ptr<server::Server>> server =
      server::Start(opt.port);
  while (!server && server.error().Is(server::ErrAlreadyRunning())) {
    std::string running = server::RunningServiceURL();
    if (!running.empty()) {
      log("已有实例在跑: {}，直接打开页面", running);
      if (!opt.nobrowser) (void)base::OpenURL(running);
      log.Close();
      return 0;
    }
    // The holder has not bound its port yet, or it failed to start and let
    // go of the lock: look again, or take its place.
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kRunningPortPoll);
    server = server::Start(opt.port);
  }
  if (!server) {
    log("{}", "✗ 启动失败: " + server.error().message());
    std::_Exit(1);
  }
  log("Papertrim GUI 已启动: {}", (*server)->URL());
  if (!opt.nobrowser) (void)base::OpenURL((*server)->URL());
  (*server)->Wait();
  log.Close();
  return 0;
}

}  // namespace app
