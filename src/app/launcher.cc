#include "app/launcher.h"

#include <curl/curl.h>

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
#include "base/text.h"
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

// The launcher's own log: every message to standard output in the
// terminal's language and, when the file could be opened, as "time message"
// to the shared log file in the language the service logs in.
class LauncherLog {
 public:
  explicit LauncherLog(base::Lang lang) : lang_(lang) {
    // A refused state folder leaves the lines on the console; the start
    // that follows says why.
    auto dir = base::StateDir();
    if (!dir) return;
    auto fd = base::OpenAppend(base::JoinPath(*dir, "papertrim_gui.log"));
    if (fd) fd_ = std::move(*fd);
  }
  void operator()(const base::Phrase& msg) {
    const std::string& shown = msg.in(lang_);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (fd_.valid()) {
      base::WriteAll(fd_.get(), base::FormatLocalTime(base::Now()) + " " +
                                    msg.in(base::Lang::kZh) + "\n");
    }
  }
  void Close() { fd_.reset(); }

 private:
  const base::Lang lang_;
  base::UniqueFd fd_;
};

}  // namespace

std::string Usage(base::Lang lang) {
  return base::SayIn(lang, "cli.gui_usage_title") + "\n" +
         MemoryFlagUsage(lang) +
         FlagUsage("nobrowser", base::SayIn(lang, "cli.usage_nobrowser")) +
         FlagUsage("port int",
                   base::SayIn(lang, "cli.usage_port", kDefaultPort));
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
  ParsedArgs r;
  auto fail = [&r](base::Phrase msg) {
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
        return fail(base::Say("cli.unexpected_argument", scan.Next().text));
      case FlagToken::Kind::kArgument:
        return fail(base::Say("cli.unexpected_argument", t.text));
      case FlagToken::Kind::kBadSyntax:
        return fail(base::Say("cli.bad_flag_syntax", t.text));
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
        return fail(base::Say("cli.bad_nobrowser", base::Quote(t.value)));
      }
      r.options.nobrowser = b;
    } else if (t.name == "mem" || t.name == "port") {
      std::optional<base::Phrase> error = TakeFlagValue(scan, t);
      if (!error) {
        error = t.name == "mem"
                    ? ParseMemoryFlag(t.value, r.options.memory_bytes)
                    : ParsePortFlag(t.value, r.options.port);
      }
      if (error) return fail(*error);
    } else {
      return fail(base::Say("cli.unknown_flag", t.name));
    }
  }
  return r;
}

int Main(const std::vector<std::string>& args) {
  const base::Lang lang = base::LangOfEnvironment();
  ParsedArgs parsed = ParseArgs(args);
  if (parsed.outcome == ParsedArgs::Outcome::kHelp) {
    std::fputs(Usage(lang).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParsedArgs::Outcome::kError) {
    std::fputs((parsed.error.in(lang) + "\n" + Usage(lang)).c_str(), stderr);
    return 2;
  }
  const LaunchOptions& opt = parsed.options;
  if (opt.memory_bytes > 0) base::ProcessBudget().SetCapacity(opt.memory_bytes);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  LauncherLog log(lang);
  // Whether a service runs is the instance lock's answer, not a probe of the
  // ports: launches at the same moment all found the ports silent and each
  // started a service, and a page on a port may be another user's service.
  const auto give_up = std::chrono::steady_clock::now() + kRunningPortWait;
  base::Result<std::unique_ptr<server::Server>> server =
      server::Start(opt.port);
  while (!server && server.error().Is(server::ErrAlreadyRunning())) {
    std::string running = server::RunningServiceURL();
    if (!running.empty()) {
      log(base::Say("cli.gui_already_running", running));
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
    log(base::Say("cli.gui_start_failed_prefix") + server.error().phrase());
    std::_Exit(1);
  }
  log(base::Say("cli.gui_started", (*server)->URL()));
  if (!opt.nobrowser) (void)base::OpenURL((*server)->URL());
  (*server)->Wait();
  log.Close();
  return 0;
}

}  // namespace app
