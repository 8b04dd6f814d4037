// Check() against local HTTPS manifest sources: the race, the grace wait,
// failures and hostile sources.
#include <gtest/gtest.h>

#include <atomic>

#include "testing/testing.h"
#include "update/update.h"
#include "update_testing.h"

namespace update {
namespace {

using std::chrono::milliseconds;
using testing_update::Conn;
using testing_update::ManifestPayload;
using testing_update::ManifestSigner;
using testing_update::TestFile;
using testing_update::TlsServer;

// HostileSources also uses this text to pick the cases that get a short header timeout, so there
// the expected reason of a case affects its timing too.
const char kTimeoutSentence[] =
    "连接超时（网络较慢，或到更新服务器的线路不通，可尝试开启代理）";

// What one manifest path answers, and after how long.
struct Source {
  // The handler waits this long before it calls `answer`. An answer that writes nothing makes the
  // server close the connection without a reply.
  milliseconds delay{0};
  std::function<void(Conn&)> answer;
};

// Runs Check() against one TLS server whose paths play the separate manifest sources. A test fills
// sources_ through Serve(), usually for /a and /b, then calls RunCheck() and looks at the result
// and at elapsed_. The server's handler reads sources_ while a test may be changing it, so both
// sides take mu_.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing_update::MakeTestCert(tmp_.path(), "srv");
    server_ = std::make_unique<TlsServer>(cert_, [this](Conn& c) {
      Source src;
      {
        // The entry is copied under the lock and the lock is released before the sleep and the
        // answer. Otherwise a source that hangs for 60 s would block the other source and the next
        // Serve().
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sources_.find(c.req().path);
        if (it == sources_.end()) {
          // A path nobody registered answers 404; the redirect to /gone in HostileSources relies
          // on this.
          c.Reply(404, "no");
          return;
        }
        src = it->second;
      }
      // When Sleep() returns false the handler gives up without an answer.
      if (src.delay.count() > 0 && !c.Sleep(src.delay)) return;
      src.answer(c);
    });
    // Comes last because the settings are built from the running server and its certificate.
    SetSettings(testing_update::TestSettings(*server_, cert_));
  }

  // Replaces what the path answered before. A request already being handled keeps its own copy of
  // the old Source. Recorded hits are not reset, so a test that serves a path twice has to compare
  // counts.
  void Serve(const std::string& path, Source src) {
    std::lock_guard<std::mutex> lock(mu_);
    sources_[path] = std::move(src);
  }
  // A signed manifest for this platform with a package under the base.
  std::string SignedManifest(const std::string& version,
                             const std::string& channel = "") {
    // The version becomes part of the package name: "1.8.0" gives /dl/Papertrim_1.8.0.zip. No
    // package is served there; these tests only look at what Check() reports about it. The hash
    // and the size are placeholders that FirstNewerAnswerWinsAtOnce expects back unchanged.
    TestFile f{server_->URL("/dl/Papertrim_" + version + ".zip"),
               std::string(64, 'a'),
               1000,
               {}};
    return ManifestSigner::Default().Envelope(
        ManifestPayload(version, {{"test-platform", f}}, channel));
  }
  Source Manifest(const std::string& version,
                  milliseconds delay = milliseconds(0),
                  const std::string& channel = "") {
    // Signed here, once, and captured by value, so the handler needs nothing from the test's
    // stack.
    std::string body = SignedManifest(version, channel);
    return Source{delay, [body](Conn& c) { c.Reply(200, body); }};
  }
  static Source Status(int status) {
    return Source{milliseconds(0), [status](Conn& c) { c.Reply(status, "x"); }};
  }
  static Source Hang() {
    // 60 s is far beyond every deadline used in these tests, so to the client this source never
    // answers.
    return Source{milliseconds(60000), [](Conn&) {}};
  }

  // Measures the call into elapsed_, which the next call overwrites. The default deadline of 10 s
  // makes a check that hangs fail its test instead of stalling the run.
  CheckResult<CheckAnswer> RunCheck(
      const std::string& current, milliseconds deadline = milliseconds(10000)) {
    auto start = std::chrono::steady_clock::now();
    auto r = Check(Stop::After(deadline), current);
    elapsed_ = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - start);
    return r;
  }

  // Declared first and so destroyed last, after the server is gone.
  testing_update::ScopedSettings restore_;
  testing_util::ScopedTempDir tmp_;
  testing_update::TestCert cert_;
  std::mutex mu_;
  std::map<std::string, Source> sources_;
  // Must stay below mu_ and sources_: members are destroyed in reverse order, and the handler uses
  // both for as long as the server lives.
  std::unique_ptr<TlsServer> server_;
  milliseconds elapsed_{0};
};

// /a would take 60 s, so finishing within 2 s shows that a newer version from /b ends the check
// without waiting for the other source.
TEST_F(CheckTest, FirstNewerAnswerWinsAtOnce) {
  Serve("/a", Hang());
  Serve("/b", Manifest("1.8.0"));
  auto r = RunCheck("1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_TRUE(r->has_update);
  EXPECT_EQ(r->version, "1.8.0");
  // The test sets no notes; this text comes from ManifestPayload().
  EXPECT_EQ(r->notes, "修复若干问题");
  EXPECT_EQ(r->url, server_->URL("/dl/Papertrim_1.8.0.zip"));
  EXPECT_EQ(r->size, 1000);
  EXPECT_EQ(r->sha256, std::string(64, 'a'));
  EXPECT_LT(elapsed_, milliseconds(2000));
}

TEST_F(CheckTest, GraceWaitLetsAnotherSourceOfferSomethingNewer) {
  Settings s = CurrentSettings();
  s.grace_wait = milliseconds(3000);
  SetSettings(s);
  Serve("/a", Manifest("1.8.0"));
  Serve("/b", Manifest("2.0.0", milliseconds(200)));
  auto r = RunCheck("1.9.0");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_TRUE(r->has_update);
  EXPECT_EQ(r->version, "2.0.0");
  // Returned on the newer answer, not at the end of the grace wait.
  EXPECT_LT(elapsed_, milliseconds(3000));
}

// The only answer is older than the running version and the other source hangs, so the check has
// to sit out the grace wait and then report no update. The lower bound of 450 ms leaves 50 ms for
// timer inaccuracy; the upper one shows that it does not wait for /b.
TEST_F(CheckTest, GraceWaitEndsWithNoUpdate) {
  Serve("/a", Manifest("1.8.0"));
  Serve("/b", Hang());
  auto r = RunCheck("1.9.0");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_FALSE(r->has_update);
  // The grace wait is 500 ms in these tests.
  EXPECT_GE(elapsed_, milliseconds(450));
  EXPECT_LT(elapsed_, milliseconds(2000));
}

// The beta 9.0.0 arrives 150 ms before 1.8.0 and has the higher number, so getting 1.8.0 shows
// that the channel is checked before the version counts.
TEST_F(CheckTest, OtherChannelIsIgnored) {
  Serve("/a", Manifest("9.0.0", milliseconds(0), "beta"));
  Serve("/b", Manifest("1.8.0", milliseconds(150)));
  auto r = RunCheck("1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_EQ(r->version, "1.8.0");
  // A beta manifest alone starts no grace wait and offers nothing.
  Serve("/b", Manifest("9.0.0", milliseconds(0), "beta"));
  // /a still serves its beta manifest from above, so now neither source has anything for this
  // channel.
  r = RunCheck("1.7.1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_update);
}

// Every payload is properly signed, so only its content can rule it out. Three cases carry 9.0.0,
// which would be offered to 1.7.1 but for the platform or the package address; the fourth has
// exactly the running version, which does not count as newer. The /DL/ case pins down that the
// download base is compared with regard to case.
TEST_F(CheckTest, NothingUsableIsNoUpdateNotAnError) {
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"no entry for this platform",
       ManifestPayload("9.0.0", {{"other-platform",
                                  {server_->URL("/dl/P.zip"), "ab", 1, {}}}})},
      {"package outside the download base",
       ManifestPayload("9.0.0",
                       {{"test-platform",
                         {server_->URL("/elsewhere/P.zip"), "ab", 1, {}}}})},
      {"base differs in case",
       ManifestPayload("9.0.0", {{"test-platform",
                                  {server_->URL("/DL/P.zip"), "ab", 1, {}}}})},
      {"not newer",
       ManifestPayload("1.7.1", {{"test-platform",
                                  {server_->URL("/dl/P.zip"), "ab", 1, {}}}})},
  };
  for (const auto& c : cases) {
    std::string body = ManifestSigner::Default().Envelope(c.payload);
    // Both sources give the same body, so no other answer can decide the result.
    Serve("/a", Source{milliseconds(0),
                       [body](Conn& conn) { conn.Reply(200, body); }});
    Serve("/b", Source{milliseconds(0),
                       [body](Conn& conn) { conn.Reply(200, body); }});
    auto r = RunCheck("1.7.1");
    ASSERT_TRUE(r) << c.name << ": " << FailureText(r.error());
    EXPECT_FALSE(r->has_update) << c.name;
    // Without an update the JSON holds this one field; no empty version or address goes along.
    EXPECT_EQ(base::EncodeJson(CheckAnswerJson(*r, base::Lang::kZh)),
              R"({"hasUpdate":false})")
        << c.name;
  }
}

TEST_F(CheckTest, MirrorsAreFilteredInOrder) {
  TestFile f{
      server_->URL("/dl/P.zip"),
      "ab",
      1,
      {"https://localhost:1/m1", "http://127.0.0.1/plain",
       "https://evil127.0.0.1/x", "https://sub.localhost/m2", "not a url"}};
  std::string body = ManifestSigner::Default().Envelope(
      ManifestPayload("9.0.0", {{"test-platform", f}}));
  Serve("/a", Source{milliseconds(0), [body](Conn& c) { c.Reply(200, body); }});
  Serve("/b", Hang());
  auto r = RunCheck("1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_EQ(r->mirrors, (std::vector<std::string>{"https://localhost:1/m1",
                                                  "https://sub.localhost/m2"}));
}

// Both sources would offer 9.0.0, so the empty request list shows that "dev" ends the check before
// any network traffic, and without an error.
TEST_F(CheckTest, UnparsableCurrentVersionMakesNoRequest) {
  Serve("/a", Manifest("9.0.0"));
  Serve("/b", Manifest("9.0.0"));
  auto r = RunCheck("dev");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_update);
  EXPECT_TRUE(server_->Requests().empty());
}

// The delay of 300 ms decides which failure comes last: first the forged manifest after the 404,
// then the 503 after the forged manifest.
TEST_F(CheckTest, EverySourceFailingReportsTheLastError) {
  Serve("/a", Status(404));
  std::string forged =
      ManifestSigner::Default().Envelope(ManifestPayload("9.0.0", {}));
  // The 7 skips the characters of "sig":" so that the first four of the signature itself are
  // overwritten. Length and JSON stay intact, which makes the signature check fail and not the
  // parser.
  forged.replace(forged.find("\"sig\":\"") + 7, 4, "AAAA");
  Serve("/b",
        Source{milliseconds(300), [forged](Conn& c) { c.Reply(200, forged); }});
  auto r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  const auto* ce = std::get_if<CheckError>(&r.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->reason.in(base::Lang::kZh),
            "更新清单校验失败（签名无效或格式错误）");
  // `reason` is the sentence for the user, `err` the underlying cause; the two are checked
  // separately.
  EXPECT_EQ(ce->err.message(), "清单签名无效");

  // The other way round: the HTTP status arrives last. A status is not
  // retried: one request per source.
  Serve("/a", Status(503));
  Serve("/b",
        Source{milliseconds(0), [forged](Conn& c) { c.Reply(200, forged); }});
  Serve("/a", Source{milliseconds(300), [](Conn& c) { c.Reply(503, "busy"); }});
  // /a was already asked in the first half, so only the difference counts. One more hit means that
  // the 503 was not retried.
  int before = server_->Hits("/a");
  r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureText(r.error()), "更新服务器返回 HTTP 503");
  EXPECT_EQ(std::get<CheckError>(r.error()).err.message(), "HTTP 503");
  EXPECT_EQ(server_->Hits("/a"), before + 1);
}

TEST_F(CheckTest, ForgedManifestLosesToAVerifiedOne) {
  // A well-formed envelope, but signed by a signer other than the one whose key the client is
  // given. It arrives first, and its failure must not end the race before 1.8.0 comes 150 ms
  // later.
  std::string other_key =
      ManifestSigner(1024).Envelope(ManifestPayload("99.0.0", {}));
  Serve("/a", Source{milliseconds(0),
                     [other_key](Conn& c) { c.Reply(200, other_key); }});
  Serve("/b", Manifest("1.8.0", milliseconds(150)));
  auto r = RunCheck("1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_EQ(r->version, "1.8.0");
}

// Running out of time with no answer at all is an error with the timeout sentence, unlike the end
// of the grace wait, which means no update. The bound of 1500 ms leaves 1200 ms of slack over the
// deadline.
TEST_F(CheckTest, CallerDeadlineEndsTheCheck) {
  Serve("/a", Hang());
  Serve("/b", Hang());
  auto r = RunCheck("1.7.1", milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureText(r.error()), kTimeoutSentence);
  EXPECT_LT(elapsed_, milliseconds(1500));
}

// Each case is served by both sources, so no good answer can hide the failure. It names the
// sentence expected and the deadline given to Check(), which may be overrun by at most one second.
TEST_F(CheckTest, HostileSources) {
  const std::string good = SignedManifest("1.8.0");
  struct Case {
    const char* name;
    Source source;
    std::string reason;
    milliseconds deadline;
  } cases[] = {
      {"huge body with a length",
       Source{milliseconds(0),
              [](Conn& c) { c.Reply(200, std::string(4 << 20, ' ') + "{}"); }},
       "更新清单校验失败（签名无效或格式错误）", milliseconds(5000)},
      {"huge chunked body",
       Source{milliseconds(0),
              [](Conn& c) {
                // Chunked framing announces no total size, so the client cannot refuse the body
                // from its head.
                c.Write(
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                    "chunked\r\nConnection: close\r\n\r\n");
                // The size line is hexadecimal: 10000 is 65536 bytes, and 64 chunks make 4 MiB.
                // Each '[' opens another array, so a parser would meet extreme nesting. The loop
                // stops once Write() fails because the client has hung up.
                std::string chunk =
                    "10000\r\n" + std::string(0x10000, '[') + "\r\n";
                for (int i = 0; i < 64 && c.Write(chunk); ++i) {
                }
              }},
       "更新清单校验失败（签名无效或格式错误）", milliseconds(5000)},
      {"slow body",
       Source{milliseconds(0),
              [good](Conn& c) {
                c.Write("HTTP/1.1 200 OK\r\nContent-Length: " +
                        std::to_string(good.size()) + "\r\n\r\n");
                // The head arrives at once and the body at one byte per 100 ms, so about six bytes
                // get through before the 600 ms deadline. The client sees steady progress and
                // still has to stop.
                for (char ch : good) {
                  if (!c.Write(std::string(1, ch)) ||
                      !c.Sleep(milliseconds(100)))
                    return;
                }
              }},
       kTimeoutSentence, milliseconds(600)},
      {"invalid JSON",
       Source{milliseconds(0), [](Conn& c) { c.Reply(200, "<html>"); }},
       "更新清单校验失败（签名无效或格式错误）", milliseconds(5000)},
      {"redirect to http",
       Source{milliseconds(0),
              [this](Conn& c) {
                // The expected error names the 302 itself, which shows that the step down from
                // https is not followed.
                c.Reply(302, "",
                        {"Location: http://127.0.0.1:" +
                         std::to_string(server_->port()) + "/b"});
              }},
       "更新服务器返回 HTTP 302", milliseconds(5000)},
      {"redirect to another host without a manifest",
       Source{milliseconds(0),
              [this](Conn& c) {
                // Here the error is the 404 of /gone and not the 302, so this redirect was
                // followed.
                c.Reply(302, "",
                        {"Location: " + server_->LocalhostURL("/gone")});
              }},
       "更新服务器返回 HTTP 404", milliseconds(5000)},
      {"no answer after the request",
       Source{milliseconds(0), [](Conn& c) { c.Sleep(milliseconds(60000)); }},
       kTimeoutSentence, milliseconds(5000)},
      {"connection closed without a reply",
       Source{milliseconds(0), [](Conn&) {}}, "连接被中断（网络不稳定）",
       milliseconds(5000)},
  };
  for (auto& c : cases) {
    // Short only where the wait for a reply is the point: a slow machine
    // (or a sanitizer) takes a while to answer with 4 MiB.
    Settings s = CurrentSettings();
    // `reason` is a std::string, so this compares text and not pointers. "slow body" and "no
    // answer after the request" get 300 ms, the others 3000 ms.
    s.header_timeout =
        c.reason == kTimeoutSentence ? milliseconds(300) : milliseconds(3000);
    SetSettings(s);
    Serve("/a", c.source);
    Serve("/b", c.source);
    auto r = RunCheck("1.7.1", c.deadline);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(FailureText(r.error()), c.reason) << c.name;
    EXPECT_LT(elapsed_, c.deadline + milliseconds(1000)) << c.name;
  }
}

TEST_F(CheckTest, RedirectToAnotherHttpsHostIsFollowed) {
  std::string body = SignedManifest("1.8.0");
  Serve("/a", Source{milliseconds(0), [this](Conn& c) {
                       c.Reply(301, "",
                               {"Location: " + server_->LocalhostURL("/real")});
                     }});
  Serve("/b", Hang());
  Serve("/real",
        Source{milliseconds(0), [body](Conn& c) { c.Reply(200, body); }});
  auto r = RunCheck("1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_EQ(r->version, "1.8.0");
  EXPECT_EQ(server_->Hits("/real"), 1);
}

TEST_F(CheckTest, TransportFailureIsRetriedOnce) {
  std::string body = SignedManifest("1.8.0");
  // Shared through a pointer because the handler copies the Source for each request; a plain
  // counter in the lambda would start at 0 again in every copy.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Serve("/a", Source{milliseconds(0), [calls, body](Conn& c) {
                       // fetch_add returns the value before the addition: 0 for the first request,
                       // which gets no reply, and 1 for the retry, which gets the manifest.
                       if (calls->fetch_add(1) == 0)
                         return;  // closed without a reply
                       c.Reply(200, body);
                     }});
  Serve("/b", Hang());
  auto r = RunCheck("1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_EQ(r->version, "1.8.0");
  EXPECT_EQ(server_->Hits("/a"), 2);
}

TEST_F(CheckTest, NetworkFailuresGiveTheirSentences) {
  // A certificate that the client does not trust.
  auto foreign = testing_update::MakeTestCert(tmp_.path(), "foreign");
  // A second server with its own certificate; the client's settings were built with the one from
  // SetUp().
  TlsServer untrusted(foreign, [](Conn& c) { c.Reply(200, "{}"); });
  Settings s = CurrentSettings();
  // The list and the fallback are both redirected, here and below, so that no working source is
  // left to answer.
  s.manifest_urls = {untrusted.URL("/a")};
  s.fallback_manifest_url = untrusted.URL("/b");
  SetSettings(s);
  auto r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureText(r.error()),
            "证书校验失败（系统时间不对，或网络设备拦截了 HTTPS）");

  // Nothing listens on the port.
  int closed_port = testing_util::Listener(0).port();
  // The temporary Listener was closed at the end of its statement, so the port it had been given
  // now refuses connections.
  s.manifest_urls = {"https://127.0.0.1:" + std::to_string(closed_port) + "/a"};
  s.fallback_manifest_url = s.manifest_urls[0];
  SetSettings(s);
  r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureText(r.error()), "连接被拒绝（代理或防火墙拦截）");

  // A plain-http source is refused by the client itself.
  s.manifest_urls = {"http://127.0.0.1:" + std::to_string(server_->port()) +
                     "/a"};
  s.fallback_manifest_url = s.manifest_urls[0];
  SetSettings(s);
  r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(FailureText(r.error()), "网络错误");
  // Covers the whole test: the first two parts went to other ports, and the http address was
  // turned down before anything was sent to this server.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(CheckTest, KeyAndAddressErrorsAreNotCheckErrors) {
  Settings s = CurrentSettings();
  s.public_key_pem = "";
  SetSettings(s);
  auto r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  // Problems with the client's own configuration come back as base::Error; CheckError is kept for
  // sources that failed.
  ASSERT_TRUE(std::holds_alternative<base::Error>(r.error()));
  EXPECT_EQ(FailureText(r.error()), "更新公钥缺失");

  s = CurrentSettings();
  // The key is put back first, otherwise the key error would hide the one for the address, whose
  // bracket is never closed.
  s.public_key_pem = ManifestSigner::Default().PublicPem();
  s.manifest_urls = {"https://[::1"};
  s.fallback_manifest_url = "https://[::1";
  SetSettings(s);
  r = RunCheck("1.7.1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<base::Error>(r.error()));
  // Neither half sent a request, so both errors are found before any source is contacted.
  EXPECT_TRUE(server_->Requests().empty());
}

}  // namespace
}  // namespace update
