/*
 * Tests the run log twice over: as an object, with its ring of recent lines, its line format and
 * its file, and through "/api/log" of a started server, whose replies are compared with the same
 * log's Tail and file. The state folder follows the current ScopedTempDir, so tests that use the
 * file or a server create one first. Line counts depend on the lines the log and the server write
 * themselves: one when the file opens, one at the start.
 */
#include "server/runlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "re2/re2.h"
#include "server/server.h"
#include "testing/testing.h"

namespace server {
namespace {

using testing_util::Get;

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RunLogTest, LineFormatRingBoundAndTail) {
  testing_util::ScopedTempDir tmp;
  RunLog log;
  // Writes 0 to 800, one line more than the ring of 800 holds.
  for (int i = 0; i < 801; ++i) log.Logf("line {}", i);
  auto all = log.Tail(0);
  ASSERT_EQ(all.size(), kLogRingLines);
  // The 801st line pushed out the first.
  EXPECT_TRUE(all.front().ends_with(" | line 1")) << all.front();
  EXPECT_TRUE(all.back().ends_with(" | line 800"));
  EXPECT_TRUE(RE2::FullMatch(all.back(),
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| line 800)"));
  EXPECT_EQ(log.Tail(800).front(), all.front());
  EXPECT_EQ(log.Tail(2).size(), 2u);
  // Zero, negative and oversized counts all mean the whole ring.
  EXPECT_EQ(log.Tail(-5).size(), kLogRingLines);
  EXPECT_EQ(log.Tail(5000).size(), kLogRingLines);
  // Without a file, the path it would open.
  EXPECT_EQ(log.Path(),
            base::JoinPath(base::StateDirPath(), "papertrim_gui.log"));
}

// A 64 KB text from outside fills no screen of the log: each line of a
// message is cut, the lines of a stack trace stay.
TEST(RunLogTest, LongLinesAreCut) {
  RunLog log;
  log.Logf("检查更新失败: {}\n  #0 main", std::string(64 * 1024, 'x'));
  // One Logf call is one entry even when its text has a line break, so Tail(1) returns the trace
  // line as well.
  const std::string line = log.Tail(1).front();
  // The limit counts characters, not bytes, and leaves out the time stamp. "检查更新失败: " takes 8 of
  // them, the rest is filled with x, and the ellipsis comes on top.
  const std::string want =
      " | 检查更新失败: " + std::string(kMaxLogLineRunes - 8, 'x') +
      "…\n  #0 main";
  EXPECT_TRUE(line.ends_with(want)) << line.size();
}

TEST(RunLogTest, ConcurrentWritersLoseNoLine) {
  testing_util::ScopedTempDir tmp;
  RunLog log;
  log.OpenFile();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 150; ++i) log.Logf("t{} n{}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 150 lines each stay below the ring's bound, so a smaller count means a lost
  // line, not one pushed out.
  EXPECT_EQ(log.Tail(0).size(), 601u);  // 600 + the file's own line
  std::string file = Slurp(log.Path());
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 601);
}

class LogEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // StateDir, not StateDirPath: the folder has to exist before the next statement can write into
    // it.
    log_path_ = base::JoinPath(base::StateDir().value(), "papertrim_gui.log");
    // Lines of an earlier run stay in the file.
    std::ofstream(log_path_) << "2020-01-01 00:00:00 earlier run\n";
    auto s = Start(0);
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    port_ = server_->Port();
  }
  // Stops the server while the temporary folder still exists.
  void TearDown() override { server_.reset(); }

  testing_util::ScopedTempDir tmp_;
  std::string log_path_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(LogEndpointTest, JsonReplyKeysSortedAndExact) {
  auto r = Get(port_, "/api/log?n=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Reading the tail after the reply works because a request for the log adds no line to it.
  auto lines = server_->Log().Tail(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(r.body, "{\"file\":" + base::JsonString(log_path_) +
                        ",\"lines\":[" + base::JsonString(lines[0]) +
                        "],\"ok\":true,\"total\":1}\n");
}

TEST_F(LogEndpointTest, CountParameter) {
  // Start wrote two lines; make it 300 in all.
  for (int i = 0; i < 298; ++i) server_->Log().Logf("fill {}", i);
  // Anything that is not a positive number in range falls back to 200, overflow included. "%2B4"
  // decodes to "+4" and counts as 4, while a raw plus decodes to a space and is refused. With n
  // given twice, the first wins.
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {
      {"", 200},
      {"?n=", 200},
      {"?n=0", 200},
      {"?n=-5", 200},
      {"?n=abc", 200},
      {"?n=3x", 200},
      {"?n=3", 3},
      {"?n=%2B4", 4},
      {"?n=+4", 200},
      {"?n=250", 250},
      {"?n=99999", 300},
      {"?n=1&n=7", 1},
      {"?n=99999999999999999999", 200},
  };
  for (const auto& c : cases) {
    auto r = Get(port_, std::string("/api/log") + c.query);
    auto v = base::Json::parse(r.body, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << c.query;
    EXPECT_EQ(v["lines"].size(), c.want) << c.query;
    // The total is the number of lines sent, not the number held: n=3 gives 3 although 300 exist.
    EXPECT_EQ(v["total"], c.want) << c.query;
  }
}

TEST_F(LogEndpointTest, MethodsOtherThanGetRefused) {
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD"}) {
    auto r = testing_util::Request(port_, method, "/api/log",
                                   "127.0.0.1:" + std::to_string(port_));
    EXPECT_EQ(r.status, 405) << method;
    // A reply to HEAD carries no body, so only its status can be compared.
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "GET only\n");
    }
  }
}

TEST_F(LogEndpointTest, DownloadSendsTheWholeFile) {
  server_->Log().Logf("现在的一行");
  // With dl=1 the count is ignored: the earlier run's line arrives too.
  auto r = Get(port_, "/api/log?dl=1&n=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=papertrim_gui.log");
  EXPECT_EQ(r.body, Slurp(log_path_));
  EXPECT_TRUE(r.body.starts_with("2020-01-01 00:00:00 earlier run\n"));
  EXPECT_NE(r.body.find(" | 现在的一行\n"), std::string::npos);
  // dl other than "1" is the JSON view.
  EXPECT_EQ(Get(port_, "/api/log?dl=true").header("Content-Type"),
            "application/json; charset=utf-8");
}

TEST_F(LogEndpointTest, DownloadOfAVanishedFileIs500) {
  // The download looks the file up by its path at the time of the request, so removing the name is
  // enough to make it fail.
  ASSERT_EQ(::unlink(log_path_.c_str()), 0);
  auto r = Get(port_, "/api/log?dl=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(LogWithoutFileTest, MemoryOnlyWhenTheFileCannotOpen) {
  testing_util::ScopedTempDir tmp;
  // A folder stands where the file would be.
  const std::string path =
      base::JoinPath(base::StateDir().value(), "papertrim_gui.log");
  // A folder of that name cannot be opened for writing whatever the user's rights, so this also
  // works for root.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto s = Start(0);
  ASSERT_TRUE(s);
  int port = (*s)->Port();
  auto v = base::Json::parse(Get(port, "/api/log").body, nullptr, false);
  EXPECT_EQ(v["file"], path);
  EXPECT_EQ(v["total"], 1);  // the start line only: no file line
  auto dl = Get(port, "/api/log?dl=1");
  EXPECT_EQ(dl.status, 200);
  // With no file to send, the reply is built from the lines in memory and is not marked as an
  // attachment.
  EXPECT_EQ(dl.header("Content-Disposition"), "");
  EXPECT_EQ(dl.body, (*s)->Log().Tail(0)[0] + "\n");
  s->reset();
}

}  // namespace
}  // namespace server
