// The pieces of the update check that need no network: base64url, the key,
// Verify, versions, mirrors and the network-error sentences.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "update/base64url.h"
#include "update/http.h"
#include "update/stop.h"
#include "update/update.h"
#include "update_testing.h"

namespace update {
namespace {

using testing_update::ManifestSigner;

// Each row pairs an input with the exact bytes it decodes to, or nullopt for refusal. "QQ" is
// 010000 010000: the first eight bits are 'A' and the four left over are zero. "QR" leaves 0001
// over, so it is refused; otherwise two texts would stand for the same byte.
TEST(Base64URL, StrictDecoding) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the row with a NUL byte keeps its full length
    // of four.
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::string()},
      {"one byte", "QQ", std::string("A")},
      {"two bytes", "QUI", std::string("AB")},
      {"three bytes", "QUJD", std::string("ABC")},
      {"url-safe alphabet", "-_-_", std::string("\xfb\xff\xbf", 3)},
      {"padding", "QQ==", std::nullopt},
      {"padding after full group", "QUJD====", std::nullopt},
      {"standard alphabet plus", "a+b/", std::nullopt},
      {"lone character", "Q", std::nullopt},
      {"five characters", "QUJDR", std::nullopt},
      {"trailing bits set", "QR", std::nullopt},
      {"space inside", "QU JD", std::nullopt},
      {"trailing newline", "QUJD\n", std::nullopt},
      {"NUL byte", std::string("QU\0D", 4), std::nullopt},
  };
  // Both sides are optionals, so an empty input that decodes to an empty string counts as success
  // and stays distinct from a refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64URL(c.in), c.want) << c.name;
  }
  // Round trip over every length of a few bytes.
  std::string bytes = testing_update::PackageBytes(64);
  // Lengths 0 to 64 cover each remainder modulo 3, and so each shape of last group: a full one,
  // two characters for one spare byte, three for two.
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string enc = EncodeBase64URL(bytes.substr(0, n));
    // The encoder has to leave padding out, since the decoder refuses it.
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(DecodeBase64URL(enc), bytes.substr(0, n)) << n;
  }
}

TEST(PublicKey, BuiltInKeyIsRSA2048) {
  auto key = PublicKey(DefaultSettings().public_key_pem);
  // Fatal on failure, because the checks below dereference the key.
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  // Pins the whole text, line breaks included: 294 bytes of DER make 392 base64 characters on
  // seven lines, 399 with newlines, and the two marker lines with theirs add 27 and 25.
  EXPECT_EQ(DefaultSettings().public_key_pem.size(), 451u);
}

// A usable key is accepted first, so the refusals below cannot come from a parser that refuses
// everything. The table then separates three outcomes: no PUBLIC KEY block found, a block that
// does not parse, and a sound key of another type.
TEST(PublicKey, RefusesWhatIsNotAnRSASubjectPublicKeyInfo) {
  const auto& signer = ManifestSigner::Default();
  EXPECT_TRUE(PublicKey(signer.PublicPem()));
  // Text before the block is skipped, as PEM readers do.
  EXPECT_TRUE(PublicKey("comment line\n" + signer.PublicPem()));

  struct Case {
    const char* name;
    std::string pem;
    std::string want;  // exact text, or a prefix ending in "*"
  } cases[] = {
      {"empty", "", "更新公钥缺失"},
      {"no block", "just text", "更新公钥缺失"},
      {"PKCS#1 label", signer.Pkcs1PublicPem(), "x509: *"},
      {"EC key", testing_update::EcPublicPem(), "更新公钥类型错误"},
      {"garbage body",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "x509: *"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey(c.pem);
    // Fatal, and so ends the whole table, because error() below is only meaningful on a failed
    // result.
    ASSERT_FALSE(key) << c.name;
    // A trailing "*" is cut off before comparing, so "x509: *" asks only for the six characters
    // "x509: " and leaves the parser's own wording open.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(key.error().message().starts_with(
          c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << key.error().message();
    } else {
      EXPECT_EQ(key.error().message(), c.want) << c.name;
    }
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use key_ without
  // checking it again.
  void SetUp() override {
    auto k = PublicKey(ManifestSigner::Default().PublicPem());
    ASSERT_TRUE(k);
    // Copies the owning pointer out of the result, which is gone when SetUp returns.
    key_ = *k;
  }
  // Verify takes a raw pointer, so the fixture holds the owner for as long as the test body runs.
  PublicKeyPtr key_;
};

// Follows one payload through signing, enveloping and Verify, and checks that each field comes
// back as it was written.
TEST_F(VerifyTest, GoodEnvelope) {
  const auto& signer = ManifestSigner::Default();
  // The digest is ten upper-case digits, not a real SHA-256: Verify hands it on as it stands,
  // without checking its length or changing its case.
  std::string payload = testing_update::ManifestPayload(
      "1.8.0", {{"test-platform",
                 {"https://h/dl/P.zip", "ABCDEF0123", 42, {"https://m/x"}}}});
  auto m = Verify(key_.get(), signer.Envelope(payload));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.8.0");
  EXPECT_EQ(m->notes, "修复若干问题");
  EXPECT_EQ(m->released, "2025-01-01");
  // ManifestPayload leaves the "channel" key out when the channel is empty, so this checks that a
  // missing key reads as an empty string.
  EXPECT_EQ(m->channel, "");
  // Fatal, because at() on the next line throws when the key is absent.
  ASSERT_EQ(m->files.count("test-platform"), 1u);
  const File& f = m->files.at("test-platform");
  EXPECT_EQ(f.url, "https://h/dl/P.zip");
  EXPECT_EQ(f.sha256, "ABCDEF0123");
  EXPECT_EQ(f.size, 42);
  EXPECT_EQ(f.mirrors, std::vector<std::string>{"https://m/x"});

  // Keys beside payload and sig are ignored.
  std::string env = signer.Envelope(payload);
  // Position 1 is just after the opening brace, which gives {"extra":[1,2],"payload":... The
  // signature covers the payload alone, so it still holds.
  env.insert(1, "\"extra\":[1,2],");
  EXPECT_TRUE(Verify(key_.get(), env));
}

// The rows follow the stages of Verify: envelope JSON, payload encoding, signature encoding,
// signature, payload JSON. Each row breaks one stage and expects that stage's message. An envelope
// of "{}" fails at the signature, not as bad JSON, so absent keys are not a format error.
TEST_F(VerifyTest, Failures) {
  const auto& signer = ManifestSigner::Default();
  const std::string payload = testing_update::ManifestPayload("1.8.0", {});
  // The padded row fills this text up to a multiple of four, so a remainder of 3 gets one "=" and
  // a remainder of 0 gets "====". Strict decoding refuses it either way, before the signature is
  // looked at.
  const std::string p64 = EncodeBase64URL(payload);
  const std::string s64 = EncodeBase64URL(signer.Sign(payload));
  // Joins the parts without JSON escaping, which works because the base64 characters used here
  // need none.
  auto env = [](const std::string& p, const std::string& s) {
    return "{\"payload\":\"" + p + "\",\"sig\":\"" + s + "\"}";
  };
  std::string std_sig = s64;
  // Turns the signature back into the standard base64 alphabet. The row also appends "+/", so it
  // contains refused characters even if this signature had no "-" or "_" to replace.
  for (char& c : std_sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Signed with the right key but sent beside a different payload, which shows that the signature
  // is bound to the bytes. Likewise a signature over p64 fails, because what is signed is the
  // decoded payload and not its base64 text.
  std::string other_payload = testing_update::ManifestPayload("9.9.9", {});
  // This goes through signer.Envelope, so its signature is good and the failure comes from parsing
  // the payload, the last stage.
  std::string not_json = "version 1.8.0";
  ManifestSigner other(1024);  // any other key; small to make quickly

  // The truncated signature keeps 100 characters, 25 full groups, so it still decodes (to 75
  // bytes) and fails as an invalid signature rather than as a bad encoding.
  struct Case {
    const char* name;
    std::string envelope;
    std::string want;  // exact, or a prefix ending in "*"
  } cases[] = {
      {"not JSON", "{\"payload\":", "清单格式错误: *"},
      {"array", "[]", "清单格式错误: *"},
      {"payload not a string", "{\"payload\":5,\"sig\":\"\"}",
       "清单格式错误: *"},
      {"padded payload",
       env(p64 +
               (p64.size() % 4 ? std::string(4 - p64.size() % 4, '=') : "===="),
           s64),
       "清单载荷编码错误"},
      {"standard alphabet in sig", env(p64, std_sig + "+/"),
       "清单签名编码错误"},
      {"padded sig", env(p64, s64 + "=="), "清单签名编码错误"},
      {"signature over other bytes",
       env(p64, EncodeBase64URL(signer.Sign(other_payload))), "清单签名无效"},
      {"signature over the base64 text",
       env(p64, EncodeBase64URL(signer.Sign(p64))), "清单签名无效"},
      {"another key", env(p64, EncodeBase64URL(other.Sign(payload))),
       "清单签名无效"},
      {"empty signature", env(p64, ""), "清单签名无效"},
      {"truncated signature", env(p64, s64.substr(0, 100)), "清单签名无效"},
      {"missing keys", "{}", "清单签名无效"},
      {"payload not JSON", signer.Envelope(not_json), "清单载荷错误: *"},
      {"size not an integer",
       signer.Envelope(
           R"({"version":"2","files":{"p":{"url":"u","sha256":"s","size":1.5}}})"),
       "清单载荷错误: *"},
      {"version not a string", signer.Envelope(R"({"version":2})"),
       "清单载荷错误: *"},
  };
  for (const auto& c : cases) {
    auto m = Verify(key_.get(), c.envelope);
    ASSERT_FALSE(m) << c.name;
    const std::string& got = m.error().message();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Parts left out count as zero, so "v1.8" gives {1, 8, 0}. One lower-case "v", outer spaces and a
// plus sign are tolerated; a fourth part, an empty part, or a number too large for int64_t makes
// the whole version unreadable.
TEST(Versions, ParseAndCompare) {
  using V = std::array<int64_t, 3>;
  struct Case {
    const char* in;
    std::optional<V> want;
  } cases[] = {
      {"1.7.1", V{1, 7, 1}},
      {"v1.8", V{1, 8, 0}},
      {" 2 ", V{2, 0, 0}},
      {"+1.+2.3", V{1, 2, 3}},
      {"1.7.0", V{1, 7, 0}},
      {"V1.8", std::nullopt},
      {"vv1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"dev", std::nullopt},
      {"1..2", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.2a", std::nullopt},
      {"1. 2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVer(c.in), c.want) << c.in;
  }
  struct Cmp {
    const char* a;
    const char* b;
    // True when b is newer than a. Parts compare as numbers from the left: 1.7.10 beats 1.7.1, and
    // 1.9.0 beats 1.8.9. If either side cannot be parsed the answer is false, so a "dev" build is
    // offered nothing.
    bool newer;
  } cmps[] = {
      {"1.7.1", "v1.8", true},    {"1.7", "1.7.0", false},
      {"1.7.0", "1.7", false},    {"1.7.1", "1.7.1", false},
      {"1.9.0", "1.8.9", false},  {"1.7.1", "1.7.10", true},
      {"1.7.1", "2", true},       {"dev", "9.9.9", false},
      {"1.7.1", "latest", false},
  };
  for (const auto& c : cmps) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " < " << c.b;
  }
}

TEST(IsAllowedMirror, Domains) {
  // Must come before SetSettings: it saves the settings in force now and puts them back at the
  // end, so later tests do not inherit this domain list.
  testing_update::ScopedSettings restore;
  // Starts from the current settings so that only the domain list changes.
  Settings s = CurrentSettings();
  s.mirror_domains = {"objects.example.com", "storage.example.net",
                      "updates.example.com"};
  SetSettings(s);
  // A host matches when it equals a listed domain or ends in one after a dot:
  // "bucket.objects.example.com" passes, "evilobjects.example.com" does not. Letter case and port
  // play no part, the scheme must be https, and text before "@" is not taken for the host.
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://objects.example.com/p/P.zip", true},
      {"https://bucket.objects.example.com/p/P.zip", true},
      {"HTTPS://Bucket.OBJECTS.example.com/P.zip", true},
      {"https://updates.example.com:8443/P.zip", true},
      {"http://objects.example.com/P.zip", false},
      {"https://evilobjects.example.com/P.zip", false},
      {"https://objects.example.com.evil.test/P.zip", false},
      {"https://example.com/P.zip", false},
      {"https://user@evil.test/P.zip", false},
      {"ftp://objects.example.com/P.zip", false},
      {"objects.example.com/P.zip", false},
      {"https:///P.zip", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedMirror(c.url), c.want) << c.url;
  }
}

// The sentence follows the error's code through any wrapping; the words of
// the message play no part.
TEST(DescribeNetError, SentencesByCode) {
  using base::Error;
  using base::ErrorCode;
  const char kTimeout[] =
      "连接超时（网络较慢，或到更新服务器的线路不通，可尝试开启代理）";
  struct Case {
    // Wrap with two arguments keeps the inner error's code, so a wrapped deadline still reads as a
    // time-out. With a third argument the outer code decides, as in the proxy row.
    Error err;
    const char* want;
  } cases[] = {
      {Error("lookup: no such host (x)", ErrorCode::kHostNotFound),
       "域名解析失败（解析不到更新服务器，请检查网络或代理）"},
      {Error("x509: self-signed certificate", ErrorCode::kCertificate),
       "证书校验失败（系统时间不对，或网络设备拦截了 HTTPS）"},
      {Error("TLS handshake timeout", ErrorCode::kTimeout), kTimeout},
      {ErrDeadlineExceeded(), kTimeout},
      {Error::Wrap("fetch: ", ErrDeadlineExceeded()), kTimeout},
      {Error("Failed to connect: Connection refused", ErrorCode::kRefused),
       "连接被拒绝（代理或防火墙拦截）"},
      {Error("unexpected EOF", ErrorCode::kConnectionLost),
       "连接被中断（网络不稳定）"},
      {Error("proxyconnect: HTTP code 403", ErrorCode::kProxy),
       "代理连接失败（请检查系统代理设置）"},
      {Error::Wrap("proxyconnect: ", Error("invalid proxy address \"dns\""),
                   ErrorCode::kProxy),
       "代理连接失败（请检查系统代理设置）"},
      {ErrCancelled(), "网络错误"},
      {Error("something else"), "网络错误"},
      // Words alone decide nothing.
      {Error("Connection refused after timeout: no such host"), "网络错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeNetError(c.err).in(base::Lang::kZh), c.want)
        << c.err.message();
  }
  // The English reader gets the same choice in English.
  EXPECT_EQ(DescribeNetError(ErrDeadlineExceeded()).in(base::Lang::kEn),
            "Connection timed out (a slow network, or no route to the update "
            "server; try a proxy)");
  EXPECT_EQ(DescribeNetError(Error("something else")).in(base::Lang::kEn),
            "Network error");
}

// What a libcurl failure becomes: its text, its kind and so the sentence
// the user reads. The kind comes from libcurl's code and the system's errno.
TEST(CurlError, TextAndKind) {
  using base::ErrorCode;
  // When os_errno is not 0 its system text is added after the detail, unless the detail already
  // has it. A failed connection through a proxy gets the "proxyconnect: " prefix, and its kind is
  // kProxy, except that a refusal stays kRefused. The errno texts expected here are those of the C
  // library on Linux.
  struct Case {
    const char* name;
    CURLcode rc;
    const char* detail;
    long os_errno;
    bool via_proxy;
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"no such host", CURLE_COULDNT_RESOLVE_HOST,
       "Could not resolve host: x.test", 0, false,
       "lookup: no such host (Could not resolve host: x.test)",
       ErrorCode::kHostNotFound},
      {"proxy name", CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: p",
       0, true, "lookup: no such host (Could not resolve proxy: p)",
       ErrorCode::kHostNotFound},
      {"certificate", CURLE_PEER_FAILED_VERIFICATION,
       "SSL certificate problem: unable to get local issuer certificate", 0,
       false,
       "x509: SSL certificate problem: unable to get local issuer certificate",
       ErrorCode::kCertificate},
      {"CA file", CURLE_SSL_CACERT_BADFILE,
       "error setting certificate file: /x", 0, false,
       "error setting certificate file: /x", ErrorCode::kCertificate},
      {"curl's time-out", CURLE_OPERATION_TIMEDOUT,
       "Operation timed out after 5 ms", 0, false,
       "i/o timeout (Operation timed out after 5 ms)", ErrorCode::kTimeout},
      {"refused", CURLE_COULDNT_CONNECT,
       "Failed to connect to 127.0.0.1 port 1 after 0 ms", ECONNREFUSED, false,
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused",
       ErrorCode::kRefused},
      {"errno already in the text", CURLE_COULDNT_CONNECT,
       "Failed to connect to h port 1: Connection refused", ECONNREFUSED, false,
       "Failed to connect to h port 1: Connection refused",
       ErrorCode::kRefused},
      {"refused by the proxy", CURLE_COULDNT_CONNECT,
       "Failed to connect to p port 3128", ECONNREFUSED, true,
       "proxyconnect: Failed to connect to p port 3128: Connection refused",
       ErrorCode::kRefused},
      {"proxy unreachable", CURLE_COULDNT_CONNECT,
       "Failed to connect to p port 3128", ENETUNREACH, true,
       "proxyconnect: Failed to connect to p port 3128: Network is unreachable",
       ErrorCode::kProxy},
      {"host unreachable", CURLE_COULDNT_CONNECT,
       "Failed to connect to h port 443", EHOSTUNREACH, false,
       "Failed to connect to h port 443: No route to host", ErrorCode::kNone},
      {"proxy handshake", CURLE_PROXY, "Can't complete SOCKS5 connection", 0,
       true, "proxyconnect: Can't complete SOCKS5 connection",
       ErrorCode::kProxy},
      {"reset", CURLE_RECV_ERROR, "Recv failure", ECONNRESET, false,
       "Recv failure: Connection reset by peer", ErrorCode::kConnectionLost},
      {"broken pipe", CURLE_SEND_ERROR, "Send failure", EPIPE, false,
       "Send failure: Broken pipe", ErrorCode::kConnectionLost},
      {"a timed-out socket is a time-out", CURLE_RECV_ERROR, "Recv failure",
       ETIMEDOUT, false, "Recv failure: Connection timed out",
       ErrorCode::kTimeout},
      {"body cut short", CURLE_PARTIAL_FILE,
       "transfer closed with 5 bytes remaining to read", 0, false,
       "unexpected EOF (transfer closed with 5 bytes remaining to read)",
       ErrorCode::kConnectionLost},
      {"empty reply", CURLE_GOT_NOTHING, "Empty reply from server", 0, false,
       "EOF (Empty reply from server)", ErrorCode::kConnectionLost},
      {"plain http refused by the client", CURLE_UNSUPPORTED_PROTOCOL,
       "Protocol \"http\" not supported", 0, false,
       "Protocol \"http\" not supported", ErrorCode::kNone},
      {"handshake failure", CURLE_SSL_CONNECT_ERROR,
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", 0, false,
       "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", ErrorCode::kNone},
  };
  for (const auto& c : cases) {
    base::Error e = CurlError(c.rc, c.detail, c.os_errno, c.via_proxy);
    EXPECT_EQ(e.message(), c.text) << c.name;
    EXPECT_EQ(e.code(), c.code)
        << c.name << ": " << base::ErrorCodeName(e.code());
  }
}

TEST(CheckAnswerJson, KeysInOrderAndOmitted) {
  // A default answer writes hasUpdate alone; the other keys appear only when they have something
  // to say.
  CheckAnswer empty;
  EXPECT_EQ(base::EncodeJson(CheckAnswerJson(empty, base::Lang::kZh)),
            R"({"hasUpdate":false})");
  CheckAnswer r;
  r.has_update = true;
  r.version = "1.8.0";
  r.notes = "n";
  r.url = "https://u/<P>.zip";
  r.size = 5;
  // The digest and the mirrors are filled in to show that they stay out of the JSON.
  r.sha256 = "secret";
  r.mirrors = {"https://m"};
  EXPECT_EQ(
      base::EncodeJson(CheckAnswerJson(r, base::Lang::kZh)),
      R"({"hasUpdate":true,"version":"1.8.0","notes":"n","url":"https://u/\u003cP\u003e.zip","size":5})");
  CheckAnswer f;
  f.failed = true;
  // Holds a message key rather than finished words, so the language is chosen when the answer is
  // encoded.
  f.reason = base::Say("update.net_error");
  EXPECT_EQ(base::EncodeJson(CheckAnswerJson(f, base::Lang::kZh)),
            R"({"hasUpdate":false,"failed":true,"reason":"网络错误"})");
  // Only the reason's words change with the reader's language.
  EXPECT_EQ(base::EncodeJson(CheckAnswerJson(f, base::Lang::kEn)),
            R"({"hasUpdate":false,"failed":true,"reason":"Network error"})");
}

TEST(Stop, RequestDeadlineAndSleep) {
  // A part stops with the whole, and carries its deadline.
  std::stop_source whole;
  Stop parent = Stop::After(std::chrono::hours(1), whole.get_token());
  // Held in an optional so that the test can end the part's scope by hand with reset().
  std::optional<ScopedStopSource> part(std::in_place, parent);
  Stop child = part->stop();
  EXPECT_EQ(child.deadline, parent.deadline);
  EXPECT_FALSE(child.Done());
  whole.request_stop();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err()->code(), base::ErrorCode::kCancelled);
  EXPECT_TRUE(child.Err()->Is(ErrCancelled()));
  // False means the sleep was cut short; with the stop already requested it cannot run its full
  // time.
  EXPECT_FALSE(child.SleepFor(std::chrono::seconds(5)));

  // ...and at the end of its scope, without the whole stopping.
  Stop alone = Stop::After(std::chrono::hours(1));
  // Replaces the first part with one under a parent that has not stopped, so only the end of the
  // part's own scope can stop the child.
  part.emplace(alone);
  child = part->stop();
  part.reset();
  EXPECT_TRUE(child.Done());
  // Stopping passes from the whole to its parts and not back.
  EXPECT_FALSE(alone.Done());

  Stop timed = Stop::After(std::chrono::milliseconds(30));
  auto start = SteadyClock::now();
  EXPECT_FALSE(timed.SleepFor(std::chrono::seconds(5)));
  // The limit lies far above the 30 ms deadline and far below the 5 s asked for, so a slow machine
  // passes while a sleep that ignores the deadline fails.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(timed.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_EQ(timed.Err()->code(), base::ErrorCode::kTimeout);
  // Past the deadline, a stop request does not change the reason.
  std::stop_source late;
  // The deadline has already passed here, since the sleep above ended on it. Err() therefore has
  // both reasons to choose from and must report the deadline.
  Stop both{late.get_token(), timed.deadline};
  late.request_stop();
  EXPECT_TRUE(both.Err()->Is(ErrDeadlineExceeded()));
  // The temporary lives until the end of this statement, so Done() is true because of the
  // inherited deadline and not because the source was destroyed.
  EXPECT_TRUE(ScopedStopSource(timed).stop().Done());

  // A sleep ends when another thread asks.
  std::stop_source source;
  Stop plain{source.get_token(), std::nullopt};
  // With no stop and no deadline the sleep runs its full time and returns true.
  EXPECT_TRUE(plain.SleepFor(std::chrono::milliseconds(5)));
  std::thread canceller([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    source.request_stop();
  });
  start = SteadyClock::now();
  // Starts with no stop requested and has no deadline, so only the other thread's request, about
  // 30 ms in, can end it early.
  EXPECT_FALSE(plain.SleepFor(std::chrono::seconds(5)));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(1));
  // Needed before the test returns: destroying a thread that can still be joined ends the program,
  // and the thread uses source by reference.
  canceller.join();
  // A default Stop never ends.
  EXPECT_FALSE(Stop().Done());
  EXPECT_TRUE(Stop().SleepFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace update
