// Download() against local HTTPS sources: resume, bad sources, the speed
// probe, stalls, limits and the partial file's fate; and the helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "testing/testing.h"
#include "update/update.h"
#include "update_testing.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_update::Conn;
using testing_update::TlsServer;

// A file that is missing or can't be opened reads as an empty string, the same as an empty file,
// so comparing it with the package bytes fails the test instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The parent folder has to exist already: the stream creates none
// and a failed open goes unreported, which is why callers run create_directories first.
void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Writes `body` in pieces of `chunk` bytes with `pause` between them.
bool SendPaced(Conn& c, std::string_view body, size_t chunk,
               milliseconds pause) {
  // The last piece may be shorter than `chunk`, and no pause follows it. 300000 bytes in pieces of
  // 16384 make 18 full pieces and one of 5088. A false from Write or Sleep (peer gone, server
  // stopping) ends the transfer at once, so a slow handler doesn't hold up the server's shutdown.
  while (!body.empty()) {
    size_t n = std::min(chunk, body.size());
    if (!c.Write(body.substr(0, n))) return false;
    body.remove_prefix(n);
    if (!body.empty() && pause.count() > 0 && !c.Sleep(pause)) return false;
  }
  return true;
}

// The first byte a "Range: bytes=N-" request asks for, or 0.
size_t RangeStart(const Conn& c) {
  // Header names are stored in lower case, so the lookup must be too. stoull stops at the dash:
  // "bytes=120000-" gives 120000. An explicit "bytes=0-" also gives 0, and RangeServer then
  // answers it like a request with no range.
  std::string range = c.req().header("range");
  if (!range.starts_with("bytes=")) return 0;
  return std::stoull(range.substr(6));
}

// Serves `data` honouring Range, paced.
std::function<void(Conn&)> RangeServer(std::string data, size_t chunk = 65536,
                                       milliseconds pause = milliseconds(0)) {
  // The handler owns its copy of the bytes, so it goes on serving them even if the test later
  // assigns something else to data_.
  return [data = std::move(data), chunk, pause](Conn& c) {
    size_t from = RangeStart(c);
    std::string head;
    // The end of a Content-Range is inclusive, hence size - 1. For 300000 bytes resumed at 120000
    // the header says "bytes 120000-299999/300000" and Content-Length is 180000. The offset must
    // not exceed the size of the data, since both the subtraction and the substr below rely on
    // that.
    if (from > 0) {
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
             std::to_string(from) + "-" + std::to_string(data.size() - 1) +
             "/" + std::to_string(data.size()) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    head += "Content-Length: " + std::to_string(data.size() - from) +
            "\r\nConnection: close\r\n\r\n";
    if (!c.Write(head)) return;
    SendPaced(c, std::string_view(data).substr(from), chunk, pause);
  };
}

// Runs Download() against one local server that picks its answer by request path. A test registers
// answers with Handle(), may put a partial file in place with PlantPartial(), calls Run(), then
// compares the returned path, the files on disk and the requests the server saw. Server threads,
// the progress callback and cancelling threads run beside the test, so handlers_, cancel_ and
// progress_ are changed under mu_.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing_update::MakeTestCert(tmp_.path(), "srv");
    server_ = std::make_unique<TlsServer>(cert_, [this](Conn& c) {
      // The handler is copied out under the lock and run after it is released. Some handlers sleep
      // for a minute; holding mu_ that long would block Handle(), the progress callback and the
      // threads that cancel a run.
      std::function<void(Conn&)> h;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = handlers_.find(c.req().path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(c);
      } else {
        // A path nobody registered gets a 404, so a request a test did not expect shows up as an
        // error instead of hanging.
        c.Reply(404, "no");
      }
    });
    SetSettings(testing_update::TestSettings(*server_, cert_, false));
    folder_ = tmp_.path() + "/Downloads";
    data_ = testing_update::PackageBytes(300000);
    result_.has_update = true;
    result_.version = "9.0.0";
    result_.url = server_->URL("/dl/Papertrim_9.0.zip");
    // Digest and size have to describe data_. A test that swaps data_ must set both again, as
    // AllSourcesSlowContinuesOnTheFastest does.
    result_.sha256 = testing_update::Sha256Hex(data_);
    result_.size = static_cast<int64_t>(data_.size());
  }

  // May be called while the server is running. A second call for the same path replaces the first
  // answer, which lets a test fail one Run() and let the next succeed.
  void Handle(const std::string& path, std::function<void(Conn&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = std::move(h);
  }
  // Mirrors the name Download() gives its partial file: the package name, the first eight
  // characters of the digest, then ".part". It follows result_.sha256, so changing the digest also
  // changes the path that PlantPartial() and the existence checks use.
  std::string PartPath() const {
    return folder_ + "/Papertrim_9.0.zip." + result_.sha256.substr(0, 8) +
           ".part";
  }
  std::string FinalPath() const { return folder_ + "/Papertrim_9.0.zip"; }
  // Plants a true prefix of data_, so a resumed download can still match the digest. With n equal
  // to the full size the partial file is already complete.
  void PlantPartial(size_t n) {
    fs::create_directories(folder_);
    WriteAll(PartPath(), std::string_view(data_).substr(0, n));
  }
  base::Result<std::string> Run(milliseconds deadline = milliseconds(10000)) {
    // A stop request can't be taken back, so each run gets a fresh source. Copies of a stop_source
    // share one state: cancel_.request_stop() from another thread therefore stops the token handed
    // to Download() here.
    std::stop_source cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_ = cancel;
      progress_.clear();
    }
    auto start = std::chrono::steady_clock::now();
    // The deadline bounds the whole call. Handlers that sleep for 60 s outlast the default 10 s,
    // so a test that expects recovery from such a handler only passes if Download() notices the
    // stall by itself.
    auto r = Download(Stop::After(deadline, cancel.get_token()), result_,
                      folder_, [this](int64_t done, int64_t total) {
                        std::lock_guard<std::mutex> lock(mu_);
                        progress_.emplace_back(done, total);
                      });
    elapsed_ = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - start);
    return r;
  }
  // One entry per request as "path range". A request without a Range header leaves a trailing
  // space, which is why expected values such as "/dl/Papertrim_9.0.zip " end in one. The list
  // covers everything since server_ was created, not just the last Run().
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests())
      out.push_back(r.path + " " + r.header("range"));
    return out;
  }

  testing_update::ScopedSettings restore_;
  testing_util::ScopedTempDir tmp_;
  testing_update::TestCert cert_;
  std::mutex mu_;
  std::map<std::string, std::function<void(Conn&)>> handlers_;
  // Declared after mu_ and handlers_ so that it is destroyed before them: its destructor joins the
  // connection threads, and those lock mu_ and look into handlers_.
  std::unique_ptr<TlsServer> server_;
  std::string folder_;
  std::string data_;
  CheckAnswer result_;
  // Starts without a stop state, so a stop requested before the first Run() has assigned its own
  // source does nothing.
  std::stop_source cancel_{std::nostopstate};  // of the last Run
  std::vector<std::pair<int64_t, int64_t>> progress_;
  milliseconds elapsed_{0};
};

TEST_F(DownloadTest, FreshDownload) {
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_, 16384));
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, FinalPath());
  EXPECT_EQ(ReadAll(*path), data_);
  EXPECT_FALSE(fs::exists(PartPath()));
  // The process mask can only be read by setting it, so it is cleared for a moment and put back by
  // the next call.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  // The folder is expected to be created as 0755 less the mask: 0755 under a mask of 022, 0700
  // under 077.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_GE(progress_.size(), 2u);
  // The first report comes at zero bytes and the last one at the full size, so a progress bar gets
  // both its start and its end.
  EXPECT_EQ(progress_.front(), std::make_pair(int64_t{0}, result_.size));
  EXPECT_EQ(progress_.back(), std::make_pair(result_.size, result_.size));
  EXPECT_EQ(Ranges(), std::vector<std::string>{"/dl/Papertrim_9.0.zip "});

  // A second download of the same release gets the next free name.
  path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder_ + "/Papertrim_9.0 (1).zip");
}

// Each case plants 120000 good bytes and varies the answer to the request that tries to resume. A
// 200 carries the whole file and is used as it is, so one request is enough. A 206 that does not
// confirm the offset, or a 416, costs a second request without a range, because appending those
// bytes could corrupt the file.
TEST_F(DownloadTest, ResumeCases) {
  const size_t kHalf = 120000;
  struct Case {
    const char* name;
    std::function<void(Conn&)> first;  // answer to the resuming request
    std::vector<std::string> want_ranges;
  } cases[] = {
      {"206 at the right offset appends",
       RangeServer(data_),
       {"/dl/Papertrim_9.0.zip bytes=120000-"}},
      {"200 ignoring the range starts over",
       [this](Conn& c) { c.Reply(200, data_); },
       {"/dl/Papertrim_9.0.zip bytes=120000-"}},
      {"206 with another start deletes the partial file",
       [this](Conn& c) {
         c.Reply(206, data_, {"Content-Range: bytes 0-299999/300000"});
       },
       {"/dl/Papertrim_9.0.zip bytes=120000-", "/dl/Papertrim_9.0.zip "}},
      {"206 without Content-Range",
       [this](Conn& c) { c.Reply(206, data_.substr(kHalf)); },
       {"/dl/Papertrim_9.0.zip bytes=120000-", "/dl/Papertrim_9.0.zip "}},
      {"416 deletes the partial file",
       [](Conn& c) { c.Reply(416, ""); },
       {"/dl/Papertrim_9.0.zip bytes=120000-", "/dl/Papertrim_9.0.zip "}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    // The old server is stopped before the new one starts. A new server per case also empties the
    // request list, so Ranges() below holds this case alone.
    server_ = nullptr;
    server_ = std::make_unique<TlsServer>(cert_, [this, &c](Conn& conn) {
      // Only requests with a range get the answer under test. The retry from zero comes without
      // one and is served properly, so every case can end in a good file.
      if (conn.req().header("range").empty()) {
        RangeServer(data_)(conn);
      } else {
        c.first(conn);
      }
    });
    // The new server has its own port, so the settings and result_.url have to be built again from
    // it.
    Settings s = testing_update::TestSettings(*server_, cert_, false);
    SetSettings(s);
    result_.url = server_->URL("/dl/Papertrim_9.0.zip");
    PlantPartial(kHalf);
    auto path = Run();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(ReadAll(*path), data_);
    EXPECT_EQ(Ranges(), c.want_ranges);
    // The first report counts the planted bytes even in the cases that throw them away afterwards.
    EXPECT_EQ(progress_.front().first, static_cast<int64_t>(kHalf));
  }
}

// No handler is registered, and the request list must stay empty: with all 300000 bytes on disk,
// the digest alone decides whether the file is accepted.
TEST_F(DownloadTest, CompletePartialFileNeedsNoNetwork) {
  PlantPartial(data_.size());
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  EXPECT_TRUE(server_->Requests().empty());

  // The same size with other bytes: the only source is bad, the partial file
  // goes, still without a request.
  fs::remove(*path);
  fs::create_directories(folder_);
  WriteAll(PartPath(), testing_update::PackageBytes(data_.size(), 99));
  path = Run();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "下载内容校验失败（sha256 与清单不符）");
  EXPECT_FALSE(fs::exists(PartPath()));
  EXPECT_TRUE(server_->Requests().empty());
}

// 300005 bytes on disk against a stated size of 300000 can't be a prefix of the package. The
// single request without a range shows that the file was dropped and not resumed.
TEST_F(DownloadTest, OversizedPartialFileIsDiscarded) {
  fs::create_directories(folder_);
  WriteAll(PartPath(), data_ + "extra");
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_));
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  EXPECT_EQ(Ranges(), std::vector<std::string>{"/dl/Papertrim_9.0.zip "});
}

// Mirrors are tried before the main address. The first 300000 bytes from this mirror are in fact
// right, but a source that sends 300001 is not believed at all: the second request carries no
// range, so none of its bytes are kept.
TEST_F(DownloadTest, BadSourceIsMarkedAndTheNextOneStartsFromZero) {
  // The mirror sends one byte too many; the main address is good.
  result_.mirrors = {server_->URL("/m1/Papertrim_9.0.zip")};
  Handle("/m1/Papertrim_9.0.zip",
         [this](Conn& c) { c.Reply(200, data_ + "!"); });
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_));
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"/m1/Papertrim_9.0.zip ",
                                                "/dl/Papertrim_9.0.zip "}));
}

// Mirror and main address give the same bad answer, and the call must end with that answer's own
// text and no partial file left. For the two redirect cases the text names HTTP 302, which shows
// that the redirect was refused and not followed.
TEST_F(DownloadTest, EverySourceBad) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> answer;
    std::string want;
  } cases[] = {
      {"size", [this](Conn& c) { c.Reply(200, data_ + "!"); },
       "下载大小与清单不符"},
      {"digest",
       [this](Conn& c) {
         c.Reply(200, testing_update::PackageBytes(data_.size(), 5));
       },
       "下载内容校验失败（sha256 与清单不符）"},
      {"404", [](Conn& c) { c.Reply(404, "gone"); },
       "更新服务器返回异常（HTTP 404），请稍后重试"},
      {"redirect to plain http",
       [this](Conn& c) {
         c.Reply(302, "",
                 {"Location: http://127.0.0.1:" +
                  std::to_string(server_->port()) + "/dl/x"});
       },
       "更新服务器返回异常（HTTP 302），请稍后重试"},
      {"redirect outside the allowed hosts",
       [this](Conn& c) {
         c.Reply(302, "",
                 {"Location: https://127.0.0.2:" +
                  std::to_string(server_->port()) + "/dl/x"});
       },
       "更新服务器返回异常（HTTP 302），请稍后重试"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    result_.mirrors = {server_->URL("/m1/Papertrim_9.0.zip")};
    Handle("/m1/Papertrim_9.0.zip", c.answer);
    Handle("/dl/Papertrim_9.0.zip", c.answer);
    // The server's list grows over all cases, so the requests of this case are counted as a
    // difference: one for the mirror and one for the main address.
    int before = static_cast<int>(server_->Requests().size());
    auto path = Run();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.want);
    EXPECT_FALSE(fs::exists(PartPath()));
    // Each source once, no pause between them.
    EXPECT_EQ(static_cast<int>(server_->Requests().size()) - before, 2);
  }
  // Nothing but the folder's own files was written.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    // SetUp puts the certificate and its key beside the download folder, so those are expected
    // here; anything else would be a file written outside the folder.
    EXPECT_TRUE(e.path().filename() == "Downloads" ||
                e.path().extension() == ".crt" ||
                e.path().extension() == ".key")
        << e.path();
  }
}

TEST_F(DownloadTest, RedirectWithinTheAllowedHostsIsFollowed) {
  Handle("/dl/Papertrim_9.0.zip", [this](Conn& c) {
    c.Reply(302, "", {"Location: " + server_->LocalhostURL("/cdn/P.zip")});
  });
  Handle("/cdn/P.zip", RangeServer(data_));
  PlantPartial(1000);
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  // The range travels with the redirect.
  EXPECT_EQ(Ranges(),
            (std::vector<std::string>{"/dl/Papertrim_9.0.zip bytes=1000-",
                                      "/cdn/P.zip bytes=1000-"}));
}

// A 500 counts as passing trouble, unlike the 404 in EverySourceBad: the same source is asked
// again, and when the attempts run out the partial file stays and the message offers to resume.
TEST_F(DownloadTest, TransientFailuresKeepThePartialFile) {
  PlantPartial(5000);
  Handle("/dl/Papertrim_9.0.zip", [](Conn& c) { c.Reply(500, "down"); });
  auto path = Run();
  ASSERT_FALSE(path);
  EXPECT_EQ(
      path.error().message(),
      "更新服务器暂时不可用（HTTP 500）（已保存下载进度，再点一次会接着下）");
  EXPECT_EQ(path.error().message(base::Lang::kEn),
            "The update server is unavailable for now (HTTP 500). Progress is "
            "saved; click again to resume");
  // Ten requests to the only source, then the call gives up. None of the error bodies ("down") may
  // end up in the partial file, so it is still 5000 bytes long.
  EXPECT_EQ(server_->Requests().size(), 10u);
  EXPECT_EQ(fs::file_size(PartPath()), 5000u);
  // The next call resumes it.
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_));
  path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  // The list still holds the ten failed requests, so only the last entry belongs to this run.
  EXPECT_EQ(Ranges().back(), "/dl/Papertrim_9.0.zip bytes=5000-");
}

TEST_F(DownloadTest, StallIsDetectedAndResumed) {
  // The handler is copied for each connection, so the counter sits behind a shared_ptr to be
  // common to all copies, and it is atomic because connections are served on threads of their own.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Handle("/dl/Papertrim_9.0.zip", [this, calls](Conn& c) {
    if (calls->fetch_add(1) == 0) {
      // Headers and half the body, then nothing.
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: " +
              std::to_string(data_.size()) + "\r\n\r\n");
      // The 100000 bytes sent before the silence must survive the stall: the next request asks for
      // "bytes=100000-".
      c.Write(data_.substr(0, 100000));
      // Far longer than the deadline of Run(), so the client has to give up first. Sleep returns
      // early when the server stops, so the test does not wait out the minute.
      c.Sleep(milliseconds(60000));
      return;
    }
    RangeServer(data_)(c);
  });
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  EXPECT_EQ(Ranges(),
            (std::vector<std::string>{"/dl/Papertrim_9.0.zip ",
                                      "/dl/Papertrim_9.0.zip bytes=100000-"}));
  // Stall time 400 ms in these tests.
  EXPECT_GE(elapsed_, milliseconds(350));
  EXPECT_LT(elapsed_, milliseconds(3000));
}

// Every attempt gets headers and then silence, so the attempts run out and the stall text itself
// is returned.
TEST_F(DownloadTest, StallTextAfterTheLastAttempt) {
  Handle("/dl/Papertrim_9.0.zip", [](Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
    c.Sleep(milliseconds(60000));
  });
  Settings s = CurrentSettings();
  // Shorter than the fixture's values, so that all the attempts and the pauses between them fit
  // into the deadline; otherwise the call could end on the deadline and not on the last stall.
  s.stall_time = milliseconds(100);
  s.retry_pause = milliseconds(1);
  SetSettings(s);
  auto path = Run();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(),
            "网络长时间没有数据（已保存下载进度，再点一次会接着下）");
  // No body byte ever arrived and no partial file was planted, so the file exists merely because a
  // transfer had begun.
  EXPECT_TRUE(fs::exists(PartPath()));
}

TEST_F(DownloadTest, EarlyEndAndBrokenBody) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Without a length: the body just ends early (transient); with a length
  // the connection breaks ("下载中断", transient). Both resume.
  Handle("/dl/Papertrim_9.0.zip", [this, calls](Conn& c) {
    int n = calls->fetch_add(1);
    if (n == 0) {
      // With neither a length nor chunked coding, the close of the connection is a regular end of
      // the body. Only the manifest size tells that 50000 bytes are too few for 300000.
      c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      c.Write(data_.substr(0, 50000));
      return;
    }
    if (n == 1) {
      // Promises 250000 bytes and sends 50000. Together with the first 50000 that makes 100000,
      // the offset of the third request.
      c.Write(
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes "
          "50000-299999/300000\r\n"
          "Content-Length: 250000\r\n\r\n");
      c.Write(data_.substr(50000, 50000));
      return;
    }
    RangeServer(data_)(c);
  });
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  EXPECT_EQ(Ranges(),
            (std::vector<std::string>{"/dl/Papertrim_9.0.zip ",
                                      "/dl/Papertrim_9.0.zip bytes=50000-",
                                      "/dl/Papertrim_9.0.zip bytes=100000-"}));
}

// The first mirror stays well under the limit, so the transfer moves on while it is still running.
// The second mirror is fast and finishes the file, so the main address is never asked: two
// requests in all.
TEST_F(DownloadTest, SpeedProbeMovesToAFasterSourceKeepingTheBytes) {
  Settings s = CurrentSettings();
  s.probe_min_speed = 400e3;  // 400 KB/s
  SetSettings(s);
  result_.mirrors = {server_->URL("/m1/Papertrim_9.0.zip"),
                     server_->LocalhostURL("/m2/Papertrim_9.0.zip")};
  Handle("/m1/Papertrim_9.0.zip",
         RangeServer(data_, 4096, milliseconds(50)));  // ~80 KB/s
  Handle("/m2/Papertrim_9.0.zip", RangeServer(data_));
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_));
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  auto ranges = Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "/m1/Papertrim_9.0.zip ");
  // How many bytes the slow mirror delivered before the switch depends on timing, so only the
  // presence of a range is checked, not its offset.
  EXPECT_TRUE(ranges[1].starts_with("/m2/Papertrim_9.0.zip bytes="))
      << ranges[1];
}

TEST_F(DownloadTest, AllSourcesSlowContinuesOnTheFastest) {
  Settings s = CurrentSettings();
  // A limit that none of the sources can reach, so each of them is probed and found too slow.
  s.probe_min_speed = 1e9;
  SetSettings(s);
  data_ = testing_update::PackageBytes(200000);
  result_.sha256 = testing_update::Sha256Hex(data_);
  result_.size = static_cast<int64_t>(data_.size());
  result_.mirrors = {server_->URL("/m1/Papertrim_9.0.zip"),
                     server_->URL("/m2/Papertrim_9.0.zip")};
  Handle("/m1/Papertrim_9.0.zip", RangeServer(data_, 4096, milliseconds(50)));
  // The fastest of the three, at 16384 bytes every 50 ms or about 330 KB/s, against about 80 for
  // the first mirror and 40 for the main address. That is why the fourth request in the expected
  // list returns to /m2/.
  Handle("/m2/Papertrim_9.0.zip", RangeServer(data_, 16384, milliseconds(50)));
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_, 2048, milliseconds(50)));
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
  std::vector<std::string> paths;
  for (const auto& r : server_->Requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/m1/Papertrim_9.0.zip", "/m2/Papertrim_9.0.zip",
                       "/dl/Papertrim_9.0.zip", "/m2/Papertrim_9.0.zip"}));
  // Every later request resumed where the last one stopped.
  auto ranges = Ranges();
  EXPECT_TRUE(ranges[1].find("bytes=") != std::string::npos);
  // From the second mirror the whole file takes 13 pieces and 12 pauses, about 0.6 s. From the
  // main address it would be 98 pieces and 97 pauses, about 4.9 s before any probing, so settling
  // on the slowest source would break this limit.
  EXPECT_LT(elapsed_, milliseconds(5000));
}

TEST_F(DownloadTest, CancelKeepsTheProgress) {
  // 74 pieces with 73 pauses take about 3.6 s, so a stop after 300 ms lands in the middle of the
  // body with some bytes already on disk.
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_, 4096, milliseconds(50)));
  std::thread canceller([this] {
    std::this_thread::sleep_for(milliseconds(300));
    // Run() assigns cancel_ under the same lock. The wait before it gives Run() time to do so,
    // since a request on the old source would not reach this download.
    std::lock_guard<std::mutex> lock(mu_);
    cancel_.request_stop();
  });
  auto path = Run();
  // Joined before any ASSERT: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "下载已取消，进度已保存");
  ASSERT_TRUE(fs::exists(PartPath()));
  EXPECT_GT(fs::file_size(PartPath()), 0u);
  EXPECT_LT(elapsed_, milliseconds(2000));
}

// A stop request reaches a transfer that waits for its reply at once, not
// at the transfer loop's next look at its clocks (up to a second later).
TEST_F(DownloadTest, CancelWhileWaitingForTheReply) {
  // Shared with the handler, which stays in handlers_ after this test body has returned.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  Handle("/dl/Papertrim_9.0.zip", [asked](Conn& c) {
    *asked = true;
    c.Sleep(milliseconds(60000));
  });
  std::chrono::steady_clock::time_point stopped_at;
  std::thread canceller([this, asked, &stopped_at] {
    // The wait is bounded so that the thread still ends, and can be joined, if the request never
    // arrives.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*asked && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    // The client is in its wait for the reply by now.
    std::this_thread::sleep_for(milliseconds(50));
    std::lock_guard<std::mutex> lock(mu_);
    stopped_at = std::chrono::steady_clock::now();
    cancel_.request_stop();
  });
  auto path = Run();
  // Taken before the join so that the canceller's own run time is not counted. stopped_at is
  // written by that thread and is read only after the join.
  auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "下载已取消，进度已保存");
  EXPECT_LT(returned_at - stopped_at, milliseconds(500));
}

// A size of zero stands for "not stated". The reply has no Content-Length either, so the end of
// the connection ends the body and the digest alone decides whether it is complete.
TEST_F(DownloadTest, ManifestSizeZeroReliesOnTheDigest) {
  result_.size = 0;
  Handle("/dl/Papertrim_9.0.zip", [this](Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    c.Write(data_);
  });
  auto path = Run();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadAll(*path), data_);
}

// The folder in its place makes opening the partial file fail. Another source or another attempt
// would not help with a local error, so there is a single request and the error comes back without
// the usual retries.
TEST_F(DownloadTest, LocalWriteFailureIsHard) {
  fs::create_directories(PartPath());  // a folder where the partial file goes
  Handle("/dl/Papertrim_9.0.zip", RangeServer(data_));
  auto path = Run();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("open "))
      << path.error().message();
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Each case spoils one field of a good answer and expects a refusal before any request is sent or
// any folder created. The digest is checked as strictly as the address because its first eight
// characters go into the partial file's name: "../../x" there would lead out of the folder.
TEST_F(DownloadTest, RefusedBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::function<void(CheckAnswer&)> edit;
    std::string want;
  } cases[] = {
      {"no update", [](CheckAnswer& r) { r.has_update = false; },
       "没有可下载的更新"},
      {"no digest", [](CheckAnswer& r) { r.sha256.clear(); },
       "没有可下载的更新"},
      {"short digest", [](CheckAnswer& r) { r.sha256 = "abc"; },
       "没有可下载的更新"},
      {"digest prefix not hex",
       [](CheckAnswer& r) { r.sha256 = "../../x" + r.sha256; },
       "没有可下载的更新"},
      {"outside the download base",
       [](CheckAnswer& r) {
         r.url = "https://updates.example.com/Papertrim.zip";
       },
       "下载地址不在允许范围"},
      {"mirror-only host as main",
       [this](CheckAnswer& r) { r.url = server_->LocalhostURL("/dl/P.zip"); },
       "下载地址不在允许范围"},
      {"encoded backslash",
       [this](CheckAnswer& r) { r.url = server_->URL("/dl/..%5Cevil.zip"); },
       "下载文件名无效"},
      {"encoded dots",
       [this](CheckAnswer& r) { r.url = server_->URL("/dl/%2E%2E"); },
       "下载文件名无效"},
      {"colon", [this](CheckAnswer& r) { r.url = server_->URL("/dl/a:b.zip"); },
       "下载文件名无效"},
      {"control character",
       [this](CheckAnswer& r) { r.url = server_->URL("/dl/a%0Ab.zip"); }, "*"},
      {"over-long name",
       [this](CheckAnswer& r) {
         r.url = server_->URL("/dl/" + std::string(240, 'a'));
       },
       "下载文件名无效"},
  };
  for (auto& c : cases) {
    // Works on a copy, so one case's edit does not leak into the next. Download() is called
    // directly, with no progress callback.
    CheckAnswer r = result_;
    c.edit(r);
    auto path =
        Download(Stop::After(std::chrono::seconds(5)), r, folder_, nullptr);
    ASSERT_FALSE(path) << c.name;
    // "*" accepts whatever text comes back; the call must still fail.
    if (c.want != "*") {
      EXPECT_EQ(path.error().message(), c.want) << c.name;
    }
  }
  EXPECT_TRUE(server_->Requests().empty());
  // Has to stand before the loop below, whose downloads succeed and create the folder.
  EXPECT_FALSE(fs::exists(folder_));

  // Whatever the address's path says, the files land in the folder.
  for (const char* p : {"/dl/a%2F..%2F..%2Fevil.zip", "/dl/sub/evil.zip/"}) {
    CheckAnswer r = result_;
    // The first address decodes to "a/../../evil.zip", of which only the last part is kept; in the
    // second the slash at the end is ignored. Both give "evil.zip" in the same folder, so the
    // second file gets a numbered name, and the check below looks at the start of the name only.
    r.url = server_->URL(p);
    Handle(p, RangeServer(data_));
    auto path =
        Download(Stop::After(std::chrono::seconds(5)), r, folder_, nullptr);
    ASSERT_TRUE(path) << p << ": " << path.error().message();
    EXPECT_EQ(fs::path(*path).parent_path(), fs::path(folder_)) << p;
    EXPECT_TRUE(fs::path(*path).filename().string().starts_with("evil")) << p;
  }
}

// The two helpers work in steps: PackageFileName takes the last non-empty part of the path and
// decodes it, and ValidFileName judges the result. Query and fragment are cut off before decoding,
// so "a%3Fb" becomes the name "a?b" and is then turned down, while "?x=1#f" just disappears.
TEST(DownloadHelpers, PackageFileName) {
  struct Case {
    const char* url;
    const char* name;
    bool valid;
  } cases[] = {
      {"https://h/dl/Papertrim_1.8.zip", "Papertrim_1.8.zip", true},
      {"https://h/dl/Papertrim%201.8.zip", "Papertrim 1.8.zip", true},
      {"https://h/dl/%E6%9B%B4%E6%96%B0.zip", "更新.zip", true},
      {"https://h/dl/pkg.zip//", "pkg.zip", true},
      {"https://h/dl/pkg.zip?x=1#f", "pkg.zip", true},
      {"https://h/", "", false},
      {"https://h", "", false},
      {"https://h/dl/%2E", ".", false},
      {"https://h/dl/a%3Fb", "a?b", false},
      {"https://h/dl/a%22b", "a\"b", false},
      {"https://h/dl/a%7Cb", "a|b", false},
  };
  for (const auto& c : cases) {
    auto name = PackageFileName(c.url);
    ASSERT_TRUE(name) << c.url;
    EXPECT_EQ(*name, c.name) << c.url;
    EXPECT_EQ(ValidFileName(*name), c.valid) << c.url;
  }
  // An encoded zero byte or text that is no address gives an error at the first step, not a name
  // for ValidFileName to reject.
  EXPECT_FALSE(PackageFileName("https://h/dl/a%00b"));
  EXPECT_FALSE(PackageFileName("not a url"));
}

// The number is looked for after the first space, and the unit before it is not checked: "
// 1000-1999/5000" still gives 1000, but "bytes=7-9/10" has no space and gives nothing. A number
// too large for int64_t gives nothing instead of wrapping to a wrong offset.
TEST(DownloadHelpers, ContentRangeStart) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"bytes 1000-1999/5000", 1000},
      {"bytes  0-1/2", 0},
      {"bytes=7-9/10", std::nullopt},
      {" 1000-1999/5000", 1000},
      {"bytes", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"bytes 10", std::nullopt},
      {"bytes x-1/2", std::nullopt},
      {"bytes -1-2/3", std::nullopt},
      {"bytes +5-6/7", 5},
      {"", std::nullopt},
      {"bytes 99999999999999999999-1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContentRangeStart(c.in), c.want) << c.in;
  }
}

// The number goes before the last dot, so "a.tar.gz" becomes "a.tar (1).gz", and at the end of a
// name without a dot. Counting goes on until a name is free.
TEST(DownloadHelpers, UniquePath) {
  testing_util::ScopedTempDir tmp;
  const std::string d = tmp.path();
  EXPECT_EQ(UniquePath(d, "P.zip"), d + "/P.zip");
  WriteAll(d + "/P.zip", "x");
  EXPECT_EQ(UniquePath(d, "P.zip"), d + "/P (1).zip");
  WriteAll(d + "/P (1).zip", "x");
  EXPECT_EQ(UniquePath(d, "P.zip"), d + "/P (2).zip");
  WriteAll(d + "/noext", "x");
  EXPECT_EQ(UniquePath(d, "noext"), d + "/noext (1)");
  WriteAll(d + "/a.tar.gz", "x");
  EXPECT_EQ(UniquePath(d, "a.tar.gz"), d + "/a.tar (1).gz");
  // A dangling link counts as taken: the rename never replaces it.
  ASSERT_EQ(symlink((d + "/nowhere").c_str(), (d + "/L.zip").c_str()), 0);
  EXPECT_EQ(UniquePath(d, "L.zip"), d + "/L (1).zip");
}

TEST(DownloadHelpers, CleanStaleParts) {
  testing_util::ScopedTempDir tmp;
  const std::string d = tmp.path();
  // Writes the file first and sets its times afterwards, because writing would make it new again.
  // Both the access and the modification time are moved back.
  auto age = [&d](const std::string& name, std::chrono::hours hours) {
    WriteAll(d + "/" + name, "x");
    auto t = std::chrono::system_clock::to_time_t(base::Now() - hours);
    timeval tv[2] = {{t, 0}, {t, 0}};
    utimes((d + "/" + name).c_str(), tv);
  };
  // Eight days old is removed and six days old is kept, so the age limit lies between the two. The
  // 30-day-old files below stay because of their names: one does not start with "Papertrim", the
  // other does not end in ".part".
  age("Papertrim_1.7.zip.aaaaaaaa.part", std::chrono::hours(24 * 8));
  age("Papertrim_1.8.zip.bbbbbbbb.part", std::chrono::hours(24 * 6));
  age("Other_1.7.zip.cccccccc.part", std::chrono::hours(24 * 30));
  age("Papertrim_1.7.zip", std::chrono::hours(24 * 30));
  fs::create_directories(d + "/Papertrim_dir.part");
  CleanStaleParts(d);
  EXPECT_FALSE(fs::exists(d + "/Papertrim_1.7.zip.aaaaaaaa.part"));
  EXPECT_TRUE(fs::exists(d + "/Papertrim_1.8.zip.bbbbbbbb.part"));
  EXPECT_TRUE(fs::exists(d + "/Other_1.7.zip.cccccccc.part"));
  EXPECT_TRUE(fs::exists(d + "/Papertrim_1.7.zip"));
  EXPECT_TRUE(fs::exists(d + "/Papertrim_dir.part"));
  CleanStaleParts(d + "/missing");  // no folder: nothing happens
}

}  // namespace
}  // namespace update
