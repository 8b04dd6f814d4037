// The update endpoints on the real service, against a local HTTPS release
// host.
#include "server/update_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "server/runlog.h"
#include "server/server.h"
#include "testing/testing.h"
#include "update/update_testing.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_update::Conn;
using testing_update::TlsServer;

// Binary mode keeps the bytes exact for comparison with the served package. A file that can't be
// opened yields an empty string, so the comparison fails instead of throwing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a real service against a local TLS release host, with HOME pointing into a temporary
// directory. Tests talk to the service over HTTP through Call(), or directly through Updates()
// when they need to feed it progress by hand.
class UpdateApiTest : public ::testing::Test {
 protected:
  // The order matters: the settings and the manifest both take their URLs from release_, so the
  // release host must exist before them, and the service starts last, once the settings are in
  // place.
  void SetUp() override {
    base::SetClockOffsetForTesting(std::chrono::nanoseconds(0));
    cert_ = testing_update::MakeTestCert(tmp_.path(), "srv");
    release_ = std::make_unique<TlsServer>(cert_, [this](Conn& c) {
      std::function<void(Conn&)> h;
      {
        // The handler is looked up per request and copied out under the lock, then run after the
        // lock is released. A handler that sleeps for a minute therefore doesn't block Handle() or
        // other requests.
        std::lock_guard<std::mutex> lock(mu_);
        auto it = handlers_.find(c.req().path);
        if (it != handlers_.end()) h = it->second;
      }
      if (h) {
        h(c);
      } else {
        c.Reply(404, "no");
      }
    });
    update::SetSettings(testing_update::TestSettings(*release_, cert_));
    // The expected sizes in the tests, such as "size" and "total", are this 300000.
    data_ = testing_update::PackageBytes(300000);
    manifest_ = testing_update::ManifestSigner::Default().Envelope(
        testing_update::ManifestPayload(
            "9.0.0", {{"test-platform",
                       {release_->URL("/dl/Papertrim_9.0.zip"),
                        testing_update::Sha256Hex(data_),
                        static_cast<int64_t>(data_.size()),
                        {}}}}));
    // By default this path holds the connection without an answer. Tests that want a check to fail
    // at once replace both /a and /b.
    Handle("/b", [](Conn& c) { c.Sleep(milliseconds(60000)); });
    StartService();
  }
  // The service goes first because it is the client of release_. The clock offset is global, so it
  // must return to zero or the next test would start in shifted time.
  void TearDown() override {
    service_.reset();
    base::SetClockOffsetForTesting(std::chrono::nanoseconds(0));
    release_.reset();
  }

  // (Re)starts the service, with fresh update state made of `update`.
  void StartService(UpdateOptions update = {}) {
    // The old service is gone before the new one starts, so no cached check or download state
    // carries over between two calls in one test.
    service_.reset();
    ServerOptions opt;
    // Port 0 lets the system pick a free port. Call() asks the service for the actual one, which
    // changes after a restart.
    opt.port = 0;
    opt.update = std::move(update);
    auto s = Start(opt);
    ASSERT_TRUE(s) << s.error().message();
    service_ = std::move(*s);
  }
  UpdateApi& Updates() { return service_->Updates(); }
  // Looks for the text within single log lines, so a text spread over two lines is not found.
  bool LogHas(const std::string& text) {
    for (const auto& line : service_->Log().Tail(0)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Replaces the answer for a path while the server is running. A request already being handled
  // keeps the copy it started with.
  void Handle(const std::string& path, std::function<void(Conn&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[path] = std::move(h);
  }
  void ServeManifest(milliseconds delay = milliseconds(0)) {
    // The handler owns a copy of the body, so it doesn't read fixture members from the server's
    // thread.
    std::string body = manifest_;
    Handle("/a", [body, delay](Conn& c) {
      if (delay.count() > 0 && !c.Sleep(delay)) return;
      c.Reply(200, body);
    });
  }
  // Serves the package honouring Range, `chunk` bytes every `pause`.
  void ServePackage(size_t chunk, milliseconds pause,
                    size_t hold_after = SIZE_MAX) {
    std::string data = data_;
    Handle("/dl/Papertrim_9.0.zip", [data, chunk, pause, hold_after](Conn& c) {
      std::string range = c.req().header("range");
      // "bytes=" is six characters long and stoull stops at the dash, so "bytes=65536-" gives
      // 65536. Without a Range header the transfer starts at 0.
      size_t from =
          range.starts_with("bytes=") ? std::stoull(range.substr(6)) : 0;
      // For a start at 65536 the header reads "bytes 65536-299999/300000" and the content length
      // is 234464. The last position is inclusive, hence size minus one.
      std::string head =
          from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                         std::to_string(from) + "-" +
                         std::to_string(data.size() - 1) + "/" +
                         std::to_string(data.size()) + "\r\n"
                   : "HTTP/1.1 200 OK\r\n";
      head +=
          "Content-Length: " + std::to_string(data.size() - from) + "\r\n\r\n";
      if (!c.Write(head)) return;
      for (size_t at = from; at < data.size(); at += chunk) {
        // Compared with the offset in the whole package, not with the bytes sent in this reply.
        // With chunks of 32768 and a hold at 65536, two chunks go out and then the connection
        // stays open but silent. The default SIZE_MAX is never reached.
        if (at >= hold_after) {
          c.Sleep(milliseconds(60000));
          return;
        }
        // The last chunk is shorter: 300000 bytes in chunks of 32768 make nine full ones and a
        // rest of 5088.
        if (!c.Write(std::string_view(data).substr(
                at, std::min(chunk, data.size() - at))))
          return;
        if (pause.count() > 0 && !c.Sleep(pause)) return;
      }
    });
  }

  // Sends the X-PT header by default, as the state-changing routes require it. Passing nullptr
  // leaves it out, which the read-only calls do to show that they work without it.
  testing_util::HttpReply Call(const std::string& method,
                               const std::string& target,
                               const char* xpt = "1") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(service_->Port()) +
                      "\r\nConnection: close\r\n";
    if (xpt != nullptr) req += std::string("X-PT: ") + xpt + "\r\n";
    req += "Content-Length: 0\r\n\r\n";
    return testing_util::RawHttp(service_->Port(), req);
  }
  // Polls the status until its state is not "running".
  base::Json WaitForFinalState() {
    // The deadline uses the real steady clock, so shifting the test clock can't shorten or extend
    // it. After ten seconds the last status is returned, still "running", and the caller's
    // comparison fails instead of hanging.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto r = Call("GET", "/api/update/status", nullptr);
      // With exceptions off, a malformed body gives a discarded value. That is tested first below,
      // before the state is looked up in it.
      auto j = base::Json::parse(r.body, nullptr, false);
      if (j.is_discarded() || j["state"] != "running" ||
          std::chrono::steady_clock::now() > until) {
        return j;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  testing_util::ScopedTempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  testing_update::ScopedEnv home_{"HOME", tmp_.path()};
  testing_update::ScopedSettings restore_;
  testing_update::TestCert cert_;
  // Guards handlers_, which the test thread writes while the release host's threads read it.
  std::mutex mu_;
  std::map<std::string, std::function<void(Conn&)>> handlers_;
  std::unique_ptr<TlsServer> release_;
  std::unique_ptr<Server> service_;
  std::string data_;
  std::string manifest_;
};

TEST_F(UpdateApiTest, StateChangingRoutesNeedPostAndTheHeader) {
  for (const char* route :
       {"/api/update/download", "/api/update/install", "/api/update/reveal"}) {
    struct Case {
      const char* method;
      // Only the exact value "1" passes: "0" and "11" show that neither presence nor a prefix is
      // enough. GET and PUT are refused even with the right header.
      const char* xpt;
    } cases[] = {{"GET", "1"},
                 {"POST", nullptr},
                 {"POST", "0"},
                 {"POST", "11"},
                 {"PUT", "1"}};
    for (const auto& c : cases) {
      auto r = Call(c.method, route, c.xpt);
      EXPECT_EQ(r.status, 403) << route << " " << c.method;
      EXPECT_EQ(r.body, "forbidden\n") << route << " " << c.method;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Nothing was started or checked.
  EXPECT_EQ(Call("GET", "/api/update/status", nullptr).body,
            "{\"state\":\"idle\",\"done\":0,\"total\":0}\n");
  // Refused requests must not reach the release host, not even for a check.
  EXPECT_TRUE(release_->Requests().empty());
  // The read-only routes take any method.
  EXPECT_EQ(Call("POST", "/api/update/status", nullptr).status, 200);
}

TEST_F(UpdateApiTest, CheckIsCachedAndSharedByConcurrentCallers) {
  // The delay keeps the first check in flight long enough for the second caller to arrive and join
  // it.
  ServeManifest(milliseconds(300));
  testing_util::HttpReply replies[2];
  std::thread t1(
      [&] { replies[0] = Call("GET", "/api/update/check", nullptr); });
  std::thread t2(
      [&] { replies[1] = Call("GET", "/api/update/check", nullptr); });
  t1.join();
  t2.join();
  const std::string want =
      "{\"hasUpdate\":true,\"version\":\"9.0.0\",\"notes\":\"修复若干问题\","
      "\"url\":\"" +
      release_->URL("/dl/Papertrim_9.0.zip") + "\",\"size\":300000}\n";
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(release_->Hits("/a"), 1);

  // Cached for six hours; a forced check goes out at once.
  base::SetClockOffsetForTesting(std::chrono::hours(5) +
                                 std::chrono::minutes(59));
  EXPECT_EQ(Call("GET", "/api/update/check", nullptr).body, want);
  EXPECT_EQ(release_->Hits("/a"), 1);
  EXPECT_EQ(Call("GET", "/api/update/check?force=1", nullptr).body, want);
  EXPECT_EQ(release_->Hits("/a"), 2);
  // Only "1" forces a check; with another value the cached result is used and the count stays at
  // 2.
  EXPECT_EQ(Call("GET", "/api/update/check?force=yes", nullptr).body, want);
  EXPECT_EQ(release_->Hits("/a"), 2);
  // The forced check at 5:59 renewed the cache, which therefore lasts until 11:59. Twelve hours is
  // just past that, so a third request goes out.
  base::SetClockOffsetForTesting(std::chrono::hours(12));
  EXPECT_EQ(Call("GET", "/api/update/check", nullptr).body, want);
  EXPECT_EQ(release_->Hits("/a"), 3);
}

// A slow update server never ties up the request workers: one check goes
// out, at most two callers wait for it, the others are answered at once.
TEST_F(UpdateApiTest, SlowChecksRunOnceInTheBackground) {
  // A full second keeps the check open until the six callers have arrived, so they compete for the
  // waiting places.
  ServeManifest(milliseconds(1000));
  constexpr int kCallers = 6;
  testing_util::HttpReply replies[kCallers];
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      replies[i] = Call("GET", "/api/update/check?force=1", nullptr);
    });
  }
  for (std::thread& t : callers) t.join();
  int waited = 0, told_to_wait = 0;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200);
    // A caller either waited and got the real result, or was told to try again later. With two
    // waiting places, the six callers split into two and four.
    if (r.body.find("\"hasUpdate\":true") != std::string::npos) ++waited;
    if (r.body.find("正在检查更新，请稍后再试") != std::string::npos) {
      ++told_to_wait;
    }
  }
  EXPECT_EQ(waited, UpdateApi::kMaxCheckWaiters);
  EXPECT_EQ(told_to_wait, kCallers - UpdateApi::kMaxCheckWaiters);
  // Even forced requests join the check in progress instead of starting one each.
  EXPECT_EQ(release_->Hits("/a"), 1);
}

TEST_F(UpdateApiTest, FailedCheckCountsForThirtyMinutes) {
  // Both paths must fail, otherwise the check would depend on /b, which hangs by default.
  Handle("/a", [](Conn& c) { c.Reply(500, "down"); });
  Handle("/b", [](Conn& c) { c.Reply(500, "down"); });
  const std::string want =
      "{\"hasUpdate\":false,\"failed\":true,\"reason\":\"更新服务器返回 HTTP "
      "500\"}\n";
  EXPECT_EQ(Call("GET", "/api/update/check", nullptr).body, want);
  // The status appears twice because the log line adds it in parentheses after a reason that
  // already names it.
  EXPECT_TRUE(LogHas("检查更新失败: 更新服务器返回 HTTP 500（HTTP 500）"));
  EXPECT_EQ(release_->Hits("/a"), 1);
  // The cached failure reads in the language each request asks for.
  EXPECT_EQ(Call("GET", "/api/update/check?lang=en", nullptr).body,
            "{\"hasUpdate\":false,\"failed\":true,\"reason\":\"The update "
            "server returned HTTP 500\"}\n");
  EXPECT_EQ(Call("GET", "/api/update/check?lang=zh", nullptr).body, want);

  EXPECT_EQ(Call("GET", "/api/update/check", nullptr).body, want);
  // The two offsets sit on either side of the thirty minutes: at 29 the cached failure still
  // answers, at 31 a new check goes out.
  base::SetClockOffsetForTesting(std::chrono::minutes(29));
  EXPECT_EQ(Call("GET", "/api/update/check", nullptr).body, want);
  EXPECT_EQ(release_->Hits("/a"), 1);
  base::SetClockOffsetForTesting(std::chrono::minutes(31));
  EXPECT_EQ(Call("GET", "/api/update/check", nullptr).body, want);
  EXPECT_EQ(release_->Hits("/a"), 2);
  // Forced: at once, and a success replaces the failure.
  ServeManifest();
  // The failure cached at 31 minutes is still fresh, so only the force parameter makes this
  // request go out.
  EXPECT_NE(Call("GET", "/api/update/check?force=1", nullptr)
                .body.find("\"hasUpdate\":true"),
            std::string::npos);
  EXPECT_EQ(release_->Hits("/a"), 3);
}

TEST_F(UpdateApiTest, DownloadRevealAndInstallRefusal) {
  ServeManifest();
  // Ten chunks with 30 ms pauses stretch the download to about 0.3 seconds, so the second request
  // below arrives while it is still running.
  ServePackage(32768, milliseconds(30));
  std::string revealed;
  UpdateHooks hooks;
  // Records the path instead of opening anything. The empty Status means success, which the route
  // reports as "ok":true.
  hooks.reveal = [&revealed](const std::string& path) -> base::Status {
    revealed = path;
    return {};
  };
  StartService({hooks, {}});
  EXPECT_EQ(Call("POST", "/api/update/reveal").body, "{\"ok\":false}\n");

  const std::string dir = tmp_.path() + "/Downloads";
  auto first = Call("POST", "/api/update/download");
  EXPECT_EQ(first.status, 200);
  auto j = base::Json::parse(first.body);
  EXPECT_EQ(j["state"], "running");
  // The first answer already carries the full size, before the paced transfer can have finished.
  EXPECT_EQ(j["total"], 300000);
  EXPECT_EQ(j["dir"], dir);
  // A second request while it runs changes nothing.
  auto second = base::Json::parse(Call("POST", "/api/update/download").body);
  EXPECT_EQ(second["state"], "running");

  auto done = WaitForFinalState();
  // The parsed object is encoded again, so its keys come out in alphabetical order, unlike the raw
  // bodies compared elsewhere.
  EXPECT_EQ(base::EncodeJson(done),
            "{\"dir\":" + base::JsonString(dir) +
                ",\"done\":300000,\"name\":\"Papertrim_9.0.zip\",\"state\":"
                "\"done\",\"total\":300000}");
  EXPECT_EQ(ReadAll(dir + "/Papertrim_9.0.zip"), data_);
  // A single hit proves that the second request did not start another transfer.
  EXPECT_EQ(release_->Hits("/dl/Papertrim_9.0.zip"), 1);
  EXPECT_EQ(release_->Hits("/a"), 1);  // the download used the cached check
  EXPECT_TRUE(LogHas("开始下载更新 v9.0.0"));

  EXPECT_EQ(Call("POST", "/api/update/reveal").body, "{\"ok\":true}\n");
  EXPECT_EQ(revealed, dir + "/Papertrim_9.0.zip");
  // These hooks have no installer, so the route refuses although a finished package is there.
  auto install = Call("POST", "/api/update/install");
  EXPECT_EQ(install.body,
            "{\"error\":\"当前形态不支持一键更新，请点「打开文件夹」手动覆盖\","
            "\"ok\":false}\n");
  EXPECT_EQ(install.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      Call("POST", "/api/update/install?lang=en").body,
      "{\"error\":\"One-click update is not available here. Click "
      "\\\"Open folder\\\" and replace the app by hand\",\"ok\":false}\n");

  // After a finished download a new request fetches it again, under the
  // next free name.
  Call("POST", "/api/update/download");
  // The first file still occupies the plain name, so the number goes in before the extension.
  done = WaitForFinalState();
  EXPECT_EQ(done["name"], "Papertrim_9.0 (1).zip");
}

TEST_F(UpdateApiTest, DownloadWithoutAnUpdate) {
  Handle("/a", [](Conn& c) { c.Reply(500, "down"); });
  Handle("/b", [](Conn& c) { c.Reply(500, "down"); });
  // Nothing is cached yet, so the request runs the check itself. Its failure comes back in this
  // same answer as a missing update, without the HTTP reason.
  EXPECT_EQ(Call("POST", "/api/update/download").body,
            "{\"state\":\"error\",\"done\":0,\"total\":0,\"error\":"
            "\"没有可用的更新\"}\n");
  // The error is kept in the status and worded per request, so the same failure reads in English
  // here.
  EXPECT_EQ(Call("GET", "/api/update/status?lang=en", nullptr).body,
            "{\"state\":\"error\",\"done\":0,\"total\":0,\"error\":"
            "\"No update is available\"}\n");
  EXPECT_EQ(Call("POST", "/api/update/reveal").body, "{\"ok\":false}\n");
}

TEST_F(UpdateApiTest, DownloadFailureIsReported) {
  ServeManifest();
  Handle("/dl/Papertrim_9.0.zip", [](Conn& c) { c.Reply(404, "gone"); });
  Call("POST", "/api/update/download");
  auto j = WaitForFinalState();
  // The directory is already known, but no name appears and the total is 0, although the manifest
  // announced 300000 bytes.
  EXPECT_EQ(base::EncodeJson(j),
            "{\"dir\":" + base::JsonString(tmp_.path() + "/Downloads") +
                ",\"done\":0,\"error\":\"更新服务器返回异常（HTTP "
                "404），请稍后重试\",\"state\":\"error\","
                "\"total\":0}");
}

TEST_F(UpdateApiTest, SpeedAndStallInTheStatus) {
  DownloadStatus running;
  // A service seeded with a running status lets the test feed progress by hand, without a real
  // transfer behind it.
  running.state = "running";
  running.last_at = base::Now();
  StartService({{}, running});
  SpeedSampler sp;
  // Sets an absolute offset rather than adding to the last one, so the times below all count from
  // the same origin.
  auto at = [](int ms) { base::SetClockOffsetForTesting(milliseconds(ms)); };
  at(0);
  Updates().OnDlProgress(sp, 0, 10000);    // the start position
  Updates().OnDlProgress(sp, 100, 10000);  // the first sample
  at(600);
  // The rate is (700-100)/0.6: the 100 bytes reported at time 0 are the base of the first sample.
  Updates().OnDlProgress(sp, 700, 10000);  // 1000 B/s, one sample: no speed yet
  EXPECT_EQ(Updates().CurrentStatus().speed, 0);
  at(800);
  // Only 200 ms have passed since the sample at 600. The skipped call must not move the base,
  // which is why the next sample counts from 700 bytes and not from 900.
  Updates().OnDlProgress(sp, 900, 10000);  // under half a second: no sample
  EXPECT_EQ(sp.samples, 1);
  at(1200);
  Updates().OnDlProgress(
      sp, 1900,
      10000);  // (1900-700)/0.6 = 2000 B/s; 0.7*1000+0.3*2000
  EXPECT_EQ(sp.samples, 2);
  // The real clock moves a little between the calls: about 1300.
  auto j = base::Json::parse(Call("GET", "/api/update/status", nullptr).body);
  EXPECT_EQ(j["done"], 1900);
  // The tolerance absorbs the real time that passes between setting the offset and each call.
  EXPECT_NEAR(j["speed"].get<double>(), 1300, 10);
  // The field is left out when false, not sent as false.
  EXPECT_FALSE(j.contains("stalled"));

  // Four seconds without a byte: stalled, and no speed.
  at(5200);
  EXPECT_EQ(Call("GET", "/api/update/status", nullptr).body,
            "{\"state\":\"running\",\"done\":1900,\"total\":10000,\"stalled\":"
            "true}\n");
  // The stored status is unchanged: a new byte clears the stall, and the
  // four quiet seconds enter the average: (2000-1900)/4 = 25 B/s,
  // 0.7*1300 + 0.3*25 = 917.5.
  Updates().OnDlProgress(sp, 2000, 10000);
  auto s = Updates().CurrentStatus();
  EXPECT_FALSE(s.stalled);
  EXPECT_NEAR(static_cast<double>(s.speed), 917, 10);

  // A discarded partial file (fewer bytes than at the start) resets the
  // sampler; the speed needs two new samples.
  SpeedSampler resumed;
  // As above, the first call sets the start at 5000 and the second the base at 5100. The one at
  // 6000 ms then gives (5600-5100)/0.8 = 625 B/s as a first sample.
  Updates().OnDlProgress(resumed, 5000, 10000);
  Updates().OnDlProgress(resumed, 5100, 10000);
  at(6000);
  Updates().OnDlProgress(resumed, 5600, 10000);
  EXPECT_EQ(resumed.samples, 1);
  // Zero lies below the start of 5000, which marks the restart from scratch. The position becomes
  // the new start, the earlier sample is dropped and the visible progress falls back too.
  Updates().OnDlProgress(resumed, 0, 10000);
  EXPECT_EQ(resumed.start, 0);
  EXPECT_EQ(resumed.samples, 0);
  EXPECT_FALSE(resumed.at.has_value());
  EXPECT_EQ(resumed.smoothed, 0);
  EXPECT_EQ(Updates().CurrentStatus().done, 0);
}

TEST_F(UpdateApiTest, RealDownloadShowsTheStall) {
  update::Settings s = update::CurrentSettings();
  // The client must not give up during the test, or the state would turn to an error before the
  // stall can be seen.
  s.stall_time = std::chrono::seconds(20);  // the client itself waits
  update::SetSettings(s);
  ServeManifest();
  // Two chunks arrive without a pause, then the host goes silent with the connection open.
  ServePackage(32768, milliseconds(0), 65536);
  Call("POST", "/api/update/download");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Updates().CurrentStatus().done < 65536 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Fatal, because the stall checks below mean nothing unless the transfer has reached the point
  // where the host holds it.
  ASSERT_EQ(Updates().CurrentStatus().done, 65536);
  EXPECT_FALSE(Updates().CurrentStatus().stalled);
  // Moves the service's clock past the stall limit without waiting, while the download itself
  // stays open.
  base::SetClockOffsetForTesting(std::chrono::seconds(4));
  auto j = base::Json::parse(Call("GET", "/api/update/status", nullptr).body);
  EXPECT_EQ(j["state"], "running");
  EXPECT_EQ(j["stalled"], true);
  EXPECT_FALSE(j.contains("speed"));
}

TEST_F(UpdateApiTest, InstallThroughAPlatformHook) {
  // Shared: the quit step runs on a task of its own.
  auto jobs = std::make_shared<std::atomic<int>>(1);
  auto quit = std::make_shared<std::atomic<bool>>(false);
  auto fail = std::make_shared<std::atomic<bool>>(false);
  UpdateHooks hooks;
  hooks.installer =
      [fail](const std::string& path) -> base::Result<std::string> {
    // The flag is read on each call, so one service can show both a failed and a successful
    // install.
    if (*fail) return base::Fail("无法替换 {}", path);
    return std::string("Papertrim 9.0.0");
  };
  hooks.quit = [quit] { *quit = true; };
  hooks.active_jobs = [jobs] { return jobs->load(); };
  StartService({hooks, {}});

  EXPECT_EQ(
      Call("POST", "/api/update/install").body,
      "{\"error\":\"没有已下载的更新包，请先点「下载更新」\",\"ok\":false}\n");
  DownloadStatus done;
  done.state = "done";
  done.name = "P.zip";
  done.path = tmp_.path() + "/P.zip";
  // The seeded status stands for a finished download. P.zip is not created, which is enough
  // because the fake installer doesn't open it.
  StartService({hooks, done});
  EXPECT_EQ(base::Json::parse(
                Call("GET", "/api/update/status", nullptr).body)["canInstall"],
            true);
  EXPECT_EQ(
      Call("POST", "/api/update/install").body,
      "{\"error\":\"有文档正在处理，请等处理完成后再更新\",\"ok\":false}\n");
  *jobs = 0;
  *fail = true;
  // The installer's own message reaches the caller unchanged. JsonString escapes the path in the
  // same way as the service's answer.
  EXPECT_EQ(Call("POST", "/api/update/install").body,
            "{\"error\":" + base::JsonString("无法替换 " + done.path) +
                ",\"ok\":false}\n");
  EXPECT_TRUE(LogHas("一键更新失败: 无法替换"));
  *fail = false;
  // A failed install leaves the download in place, so the same request can succeed on a second try
  // without a new download.
  EXPECT_EQ(Call("POST", "/api/update/install").body,
            "{\"ok\":true,\"restarting\":true}\n");
  EXPECT_TRUE(
      LogHas("一键更新完成，已启动新版本 Papertrim 9.0.0，当前进程即将退出"));
  EXPECT_FALSE(quit->load());  // not before the answer is out
  // The quit hook runs later on its own task, so the test polls for up to three seconds instead of
  // expecting it at once.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!*quit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(quit->load());
}

TEST(UpdateApi, DownloadsDir) {
  testing_util::ScopedTempDir tmp;
  {
    // The inner scope ends this override before HOME is removed below, so the two don't overlap.
    testing_update::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(DownloadsDir(), "/home/someone/Downloads");
  }
  testing_update::ScopedEnv no_home("HOME", std::nullopt);
  // Without HOME the temporary directory itself is used, with no "Downloads" added to it.
  EXPECT_EQ(DownloadsDir(), tmp.path());
}

}  // namespace
}  // namespace server
