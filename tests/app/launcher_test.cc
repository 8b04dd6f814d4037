/*
 * Starts the built program as child processes and checks what its user would see: exit codes,
 * terminal text, the log file and the port that answers. Only the argument table calls the parser
 * directly; the other tests give each launch a TMPDIR inside a fresh temporary folder, so that
 * launches of different tests do not meet. Launches that must find each other get the same
 * environment, since that folder is where their shared state lives. A launch that becomes the
 * service does not end by itself, so a test polls its output before going on; a launch that should
 * end is run to completion and judged by its exit code.
 */
#include "app/launcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "re2/re2.h"
#include "testing/testing.h"

namespace app {
namespace {

using testing_util::Child;
using testing_util::Listener;
using testing_util::ScopedTempDir;
using namespace std::chrono_literals;

// Named by its full path, so the PATH that the browser test changes has no say in which program
// runs.
std::string Program() { return testing_util::BinaryDir() + "/papertrim"; }

// The environment of a launch with TMPDIR set to `tmp`, speaking Chinese,
// whatever the test's own environment says.
std::vector<std::string> ZhEnv(const ScopedTempDir& tmp) {
  // LC_ALL overrides LC_MESSAGES and LANG, so this one entry settles the language.
  return {"TMPDIR=" + tmp.path(), "LC_ALL=zh_CN.UTF-8"};
}

// The private state folder of a service run with TMPDIR set to `tmp`.
std::string StateDirIn(const ScopedTempDir& tmp) {
  // Must match the name the program builds for itself: with TMPDIR=/tmp/t and effective user id
  // 1000 it is /tmp/t/papertrim-1000. The child runs as the same user, so the ids agree.
  return tmp.path() + "/papertrim-" + std::to_string(::geteuid());
}

// A file that cannot be opened reads as an empty string, not as a failure. The browser test relies
// on this while it polls for a file that does not exist yet.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the child's standard output holds `needle`.
bool WaitForOutput(const Child& c, const std::string& needle,
                   std::chrono::milliseconds timeout = 10s) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (c.Out().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A foreign HTTP service: answers every connection with `reply`.
class FakeHttp {
 public:
  // The thread starts in the constructor's body, when the listener, the reply and the stop flag it
  // reads are all initialised. A port that could not be taken is not reported here; ask ok() for
  // that.
  FakeHttp(int port, std::string reply) : l_(port), reply_(std::move(reply)) {
    th_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept(l_.fd(), nullptr, nullptr);
        if (c < 0) return;
        // One read is made and thrown away, as the reply does not depend on the request.
        // MSG_NOSIGNAL below matters when the client hangs up early: the send then fails instead
        // of raising SIGPIPE, which would end the whole test program.
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FakeHttp() {
    // The order counts: the flag is set first, then the shutdown wakes the thread out of a
    // blocking accept, and the join waits for it to leave before the members it uses are
    // destroyed.
    stop_ = true;
    ::shutdown(l_.fd(), SHUT_RDWR);
    th_.join();
  }
  bool ok() const { return l_.ok(); }

 private:
  Listener l_;
  std::string reply_;
  // Atomic because the destructor writes it on one thread while the accept loop reads it on
  // another.
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Options take one or two dashes, and a value follows either "=" or as the next argument. The
// parser asks of a port only that it is a number that fits: -port=-3 passes as -3, while
// 99999999999 is too large for a 32-bit int and gives the same parse error as "abc".
TEST(ParseArgsTest, Forms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Decides which of the fields below are compared: port and nobrowser for kRun, error for
    // kError. In the other rows those fields are mere fillers, such as port 0 beside an error.
    ParsedArgs::Outcome outcome;
    int port;
    bool nobrowser;
    const char* error;
  } cases[] = {
      {"none", {}, ParsedArgs::Outcome::kRun, 8787, false, ""},
      {"separate value",
       {"-port", "8790"},
       ParsedArgs::Outcome::kRun,
       8790,
       false,
       ""},
      {"equals", {"-port=8790"}, ParsedArgs::Outcome::kRun, 8790, false, ""},
      {"double dash",
       {"--port", "8790", "--nobrowser"},
       ParsedArgs::Outcome::kRun,
       8790,
       true,
       ""},
      {"zero and negative pass",
       {"-port=-3"},
       ParsedArgs::Outcome::kRun,
       -3,
       false,
       ""},
      {"bool false",
       {"-nobrowser=false"},
       ParsedArgs::Outcome::kRun,
       8787,
       false,
       ""},
      {"bool 1", {"-nobrowser=1"}, ParsedArgs::Outcome::kRun, 8787, true, ""},
      {"help", {"-h"}, ParsedArgs::Outcome::kHelp, 8787, false, ""},
      {"help long", {"--help"}, ParsedArgs::Outcome::kHelp, 8787, false, ""},
      {"unknown",
       {"-x"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "flag provided but not defined: -x"},
      {"bad int",
       {"-port", "abc"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "invalid value \"abc\" for flag -port: parse error"},
      {"int overflow",
       {"-port=99999999999"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "invalid value \"99999999999\" for flag -port: parse error"},
      {"missing value",
       {"-port"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "flag needs an argument: -port"},
      {"bad bool",
       {"-nobrowser=yes"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "invalid boolean value \"yes\" for -nobrowser: parse error"},
      {"positional",
       {"report.docx"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "unexpected argument: report.docx"},
      {"triple dash",
       {"---port=1"},
       ParsedArgs::Outcome::kError,
       0,
       false,
       "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    ParsedArgs p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.name;
    if (c.outcome == ParsedArgs::Outcome::kRun) {
      EXPECT_EQ(p.options.port, c.port) << c.name;
      EXPECT_EQ(p.options.nobrowser, c.nobrowser) << c.name;
    }
    if (c.outcome == ParsedArgs::Outcome::kError) {
      EXPECT_EQ(p.error, c.error) << c.name;
    }
  }
}

// Usage goes to standard error even when it was asked for, so standard output stays empty; the
// exit code tells the two cases apart, 0 for help and 2 for a bad option.
TEST(LauncherProcessTest, HelpAndBadOptionsExitCodes) {
  ScopedTempDir tmp;
  std::vector<std::string> env = ZhEnv(tmp);
  for (const char* h : {"-h", "-help", "--help"}) {
    auto r = testing_util::Run({Program(), h}, env);
    EXPECT_EQ(r.exit_code, 0) << h;
    EXPECT_EQ(r.err, Usage(base::Lang::kZh)) << h;
    EXPECT_NE(r.err.find("端口 (default 8787)"), std::string::npos);
    EXPECT_TRUE(r.out.empty());
  }
  auto bad = testing_util::Run({Program(), "-bogus"}, env);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -bogus\n" + Usage(base::Lang::kZh));
  EXPECT_EQ(testing_util::Run({Program(), "-port", "x"}, env).exit_code, 2);
}

// The terminal speaks the environment's language, English when it names no
// Chinese locale; the shared log stays in the language the service logs in.
TEST(LauncherProcessTest, SpeaksTheEnvironmentsLanguageAndLogsInChinese) {
  ScopedTempDir tmp;
  // Empty LC_ALL and LC_MESSAGES count as unset, which leaves the choice to LANG. They are listed
  // so that values from the test's own environment cannot win.
  const std::vector<std::string> en = {
      "TMPDIR=" + tmp.path(), "LC_ALL=", "LC_MESSAGES=", "LANG=en_US.UTF-8"};
  auto help = testing_util::Run({Program(), "-h"}, en);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, Usage(base::Lang::kEn));
  EXPECT_NE(help.err.find("  -port int\n    \tPort (default 8787)\n"),
            std::string::npos)
      << help.err;
  auto bad = testing_util::Run({Program(), "-port", "x"}, en);
  EXPECT_EQ(bad.exit_code, 2);
  // The English terminal gets its own wording here, not the parser's text, which the table above
  // shows as: invalid value "abc" for flag -port: parse error.
  EXPECT_EQ(bad.err, "Invalid value \"x\" for -port: not a number\n" +
                         Usage(base::Lang::kEn));

  // LC_ALL=C beats the Chinese LANG, so the terminal line is English while the log line checked
  // below is still Chinese.
  Child c({Program(), "-port", "0", "-nobrowser"},
          {"TMPDIR=" + tmp.path(), "LC_ALL=C", "LANG=zh_CN.UTF-8"});
  ASSERT_TRUE(WaitForOutput(c, "Papertrim GUI started: http://127.0.0.1:"))
      << c.Out();
  EXPECT_TRUE(RE2::PartialMatch(
      Slurp(StateDirIn(tmp) + "/papertrim_gui.log"),
      R"(\d\d:\d\d:\d\d Papertrim GUI 已启动: http://127\.0\.0\.1:\d+\n)"));
}

TEST(LauncherProcessTest, PortZeroStartsOnASystemPortAndLogsToTheSharedFile) {
  ScopedTempDir tmp;
  Child c({Program(), "-port", "0", "-nobrowser"}, ZhEnv(tmp));
  ASSERT_TRUE(WaitForOutput(c, "Papertrim GUI 已启动: http://127.0.0.1:"))
      << c.Out();
  int port = 0;
  // With port 0 the system picks the port, so the printed address is the only place the test can
  // learn it from.
  ASSERT_TRUE(RE2::PartialMatch(
      c.Out(), R"(Papertrim GUI 已启动: http://127\.0\.0\.1:(\d+)\n)", &port));
  EXPECT_GT(port, 0);
  EXPECT_EQ(testing_util::Get(port, "/").status, 200);

  std::string log = Slurp(StateDirIn(tmp) + "/papertrim_gui.log");
  // Service lines put " | " between time and message; launcher lines a space.
  EXPECT_TRUE(RE2::PartialMatch(
      log, R"(\d\d:\d\d:\d\d \| Papertrim [^ ]+ 服务启动 \(pid=\d+\)\n)"))
      << log;
  EXPECT_TRUE(RE2::PartialMatch(
      log, R"(\d\d:\d\d:\d\d Papertrim GUI 已启动: http://127\.0\.0\.1:\d+\n)"))
      << log;
  // The page's log download includes the launcher's line too.
  EXPECT_NE(testing_util::Get(port, "/api/log?dl=1")
                .body.find(" Papertrim GUI 已启动"),
            std::string::npos);
}

TEST(LauncherProcessTest, FindsARunningInstanceBehindEmptyAndForeignPorts) {
  ScopedTempDir tmp;
  // Seven ports because a launch may try five in a row: the instance asked for at base+2 can reach
  // base+6, and the second launch starts from base.
  int base = testing_util::FreePortRun(7);
  ASSERT_GT(base, 0);
  std::vector<std::string> env = ZhEnv(tmp);
  // The instance on base+2; base is a foreign service, base+1 is empty.
  Child first({Program(), "-port", std::to_string(base + 2), "-nobrowser"},
              env);
  // The second launch must not begin before this one is up, or it could become the service itself.
  ASSERT_TRUE(WaitForOutput(first, "已启动")) << first.Out();
  FakeHttp foreign(base,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: "
                   "close\r\n\r\nhello");
  ASSERT_TRUE(foreign.ok());

  // Run waits for the program to end, so a launch that wrongly started a second service would not
  // return by itself.
  auto r = testing_util::Run(
      {Program(), "-port", std::to_string(base), "-nobrowser"}, env, 10s);
  EXPECT_EQ(r.exit_code, 0);
  // The address is the running instance's, not the one asked for: with base 9000 the launch names
  // 9002.
  EXPECT_EQ(r.out, "已有实例在跑: http://127.0.0.1:" +
                       std::to_string(base + 2) + "，直接打开页面\n");
}

TEST(LauncherProcessTest, ForeignServiceIsNotAnInstance) {
  ScopedTempDir tmp;
  int base = testing_util::FreePortRun(5);
  ASSERT_GT(base, 0);
  // The word only after the first 4096 bytes does not count.
  std::string body = std::string(5000, 'x') + "Papertrim";
  FakeHttp foreign(base, "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
  Child c({Program(), "-port", std::to_string(base), "-nobrowser"}, ZhEnv(tmp));
  // With base taken the service moves up by one, from 9000 to 9001 for example. The newline in the
  // needle keeps a longer port number that merely begins with the same digits from matching.
  EXPECT_TRUE(WaitForOutput(
      c, "已启动: http://127.0.0.1:" + std::to_string(base + 1) + "\n"))
      << c.Out();
}

TEST(LauncherProcessTest, AllFivePortsTakenBySilentListeners) {
  ScopedTempDir tmp;
  int base = testing_util::FreePortRun(5);
  ASSERT_GT(base, 0);
  // They accept connections (the kernel's backlog) but never answer. No
  // launch asks the ports whether a copy runs (the instance lock tells), so
  // the refusal comes at once.
  std::vector<Listener> taken;
  // The listeners stay in the vector until the test ends, so no port comes free while the launch
  // is trying them.
  for (int p = base; p < base + 5; ++p) taken.emplace_back(p);
  auto start = std::chrono::steady_clock::now();
  auto r = testing_util::Run(
      {Program(), "-port", std::to_string(base), "-nobrowser"}, ZhEnv(tmp),
      20s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "✗ 启动失败: 端口 " + std::to_string(base) + "-" +
                       std::to_string(base + 4) + " 均被占用\n");
  // The 20 seconds given to Run only cut off a launch that hangs; this tighter bound is what shows
  // that no time was spent waiting on the silent ports.
  EXPECT_LT(took, 3s);
  EXPECT_NE(Slurp(StateDirIn(tmp) + "/papertrim_gui.log").find("✗ 启动失败"),
            std::string::npos);
}

// Launches at the same moment: exactly one starts the service, every other
// one sends the browser to it. Ten launches once started two services when
// each probed the ports and found them silent.
TEST(LauncherProcessTest, LaunchesAtTheSameMomentStartOneService) {
  ScopedTempDir tmp;
  constexpr int kLaunches = 6;
  std::vector<std::unique_ptr<Child>> launches;
  for (int i = 0; i < kLaunches; ++i) {
    // Nothing is waited for between the starts, so the launches overlap and compete for the same
    // state folder.
    launches.push_back(std::make_unique<Child>(
        std::vector<std::string>{Program(), "-port", "0", "-nobrowser"},
        ZhEnv(tmp)));
  }
  // The ones that found a service end by themselves; the service keeps
  // running.
  int opened = 0;
  int service = -1;
  for (int i = 0; i < kLaunches; ++i) {
    // Winner and losers alike print a line, so the first newline means that this launch has made
    // its choice.
    ASSERT_TRUE(WaitForOutput(*launches[i], "\n", 20s)) << i;
    if (launches[i]->Out().find("已启动") != std::string::npos) {
      EXPECT_EQ(service, -1) << "a second service: " << launches[i]->Out();
      service = i;
    } else {
      ++opened;
    }
  }
  // Stops the test here when no launch reported a start, since -1 must not be used as an index
  // below.
  ASSERT_NE(service, -1);
  EXPECT_EQ(opened, kLaunches - 1);
  int port = 0;
  ASSERT_TRUE(RE2::PartialMatch(launches[service]->Out(),
                                R"(已启动: http://127\.0\.0\.1:(\d+)\n)",
                                &port));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < kLaunches; ++i) {
    // The service is left out because it keeps running, and waiting for it would only use up the
    // time limit.
    if (i == service) continue;
    auto r = launches[i]->Wait(10s);
    EXPECT_EQ(r.exit_code, 0) << i;
    EXPECT_EQ(r.out, "已有实例在跑: " + url + "，直接打开页面\n") << i;
  }
  EXPECT_EQ(testing_util::Get(port, "/").status, 200);

  // A service killed outright leaves its lock behind for no one: the next
  // launch starts afresh.
  launches[service]->Kill();
  // Uses the same TMPDIR, so it meets whatever files the killed service left in the state folder.
  Child next({Program(), "-port", "0", "-nobrowser"}, ZhEnv(tmp));
  EXPECT_TRUE(WaitForOutput(next, "已启动")) << next.Out();
}

TEST(LauncherProcessTest, OpensTheBrowserWithTheUrlAsItsOnlyArgument) {
  ScopedTempDir tmp;
  // A stand-in browser opener first in PATH records its arguments.
  std::string bin = tmp.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::string record = tmp.path() + "/opened";
  std::string script = bin + "/xdg-open";
  // The script writes the argument count and then each argument, with "|" after every item,
  // because printf repeats its format. One URL gives "1|URL|"; a URL split in two would begin with
  // "2|".
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << record
                        << "'\n";
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = ZhEnv(tmp);
  // The old PATH is kept behind the new folder so that other programs are still found. It may be
  // unset, and building a string from a null pointer is undefined, hence the fallback.
  env.push_back("PATH=" + bin + ":" + (path ? path : ""));
  Child c({Program(), "-port", "0"}, env);
  ASSERT_TRUE(WaitForOutput(c, "已启动")) << c.Out();
  int port = 0;
  ASSERT_TRUE(RE2::PartialMatch(c.Out(), R"(127\.0\.0\.1:(\d+))", &port));
  std::string got;
  // The opener is a process of its own and may finish after the start line is printed, so the
  // record is polled for up to 300 times 20 ms, 6 seconds. An empty read covers both a missing
  // file and one the shell has created but not yet filled.
  for (int i = 0; i < 300 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    got = Slurp(record);
  }
  EXPECT_EQ(got, "1|http://127.0.0.1:" + std::to_string(port) + "|");
}

}  // namespace
}  // namespace app
