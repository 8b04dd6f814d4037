// The pieces of the update check that need no network: base64url, the key,
// Verify, versions, mirrors and the network-error sentences.
#include <gtest/gtest.h>

#include "update/base64url.h"
#include "update/context.h"
#include "update/update.h"
#include "update_testing.h"

namespace update {
namespace {

using testing_update::ManifestSigner;

TEST(Base64URL, StrictDecoding) {
  struct Case {
    const char* name;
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
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64URL(c.in), c.want) << c.name;
  }
  // Round trip over every length of a few bytes.
  std::string bytes = testing_update::PackageBytes(64);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string enc = EncodeBase64URL(bytes.substr(0, n));
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(DecodeBase64URL(enc), bytes.substr(0, n)) << n;
  }
}

TEST(PublicKey, BuiltInKeyIsRSA2048) {
  auto key = PublicKey(DefaultSettings().public_key_pem);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  EXPECT_EQ(DefaultSettings().public_key_pem.size(), 451u);
}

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
      {"garbage body", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "x509: *"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey(c.pem);
    ASSERT_FALSE(key) << c.name;
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(key.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << key.error().message();
    } else {
      EXPECT_EQ(key.error().message(), c.want) << c.name;
    }
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = PublicKey(ManifestSigner::Default().PublicPem());
    ASSERT_TRUE(k);
    key_ = *k;
  }
  PublicKeyPtr key_;
};

TEST_F(VerifyTest, GoodEnvelope) {
  const auto& signer = ManifestSigner::Default();
  std::string payload = testing_update::ManifestPayload(
      "1.8.0", {{"test-platform", {"https://h/dl/P.zip", "ABCDEF0123", 42, {"https://m/x"}}}});
  auto m = Verify(key_.get(), signer.Envelope(payload));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.8.0");
  EXPECT_EQ(m->Notes, "修复若干问题");
  EXPECT_EQ(m->Released, "2025-01-01");
  EXPECT_EQ(m->Channel, "");
  ASSERT_EQ(m->Files.count("test-platform"), 1u);
  const File& f = m->Files.at("test-platform");
  EXPECT_EQ(f.URL, "https://h/dl/P.zip");
  EXPECT_EQ(f.SHA256, "ABCDEF0123");
  EXPECT_EQ(f.Size, 42);
  EXPECT_EQ(f.Mirrors, std::vector<std::string>{"https://m/x"});

  // Keys beside payload and sig are ignored.
  std::string env = signer.Envelope(payload);
  env.insert(1, "\"extra\":[1,2],");
  EXPECT_TRUE(Verify(key_.get(), env));
}

TEST_F(VerifyTest, Failures) {
  const auto& signer = ManifestSigner::Default();
  const std::string payload = testing_update::ManifestPayload("1.8.0", {});
  const std::string p64 = EncodeBase64URL(payload);
  const std::string s64 = EncodeBase64URL(signer.Sign(payload));
  auto env = [](const std::string& p, const std::string& s) {
    return "{\"payload\":\"" + p + "\",\"sig\":\"" + s + "\"}";
  };
  std::string std_sig = s64;
  for (char& c : std_sig) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string other_payload = testing_update::ManifestPayload("9.9.9", {});
  std::string not_json = "version 1.8.0";
  ManifestSigner other(1024);  // any other key; small to make quickly

  struct Case {
    const char* name;
    std::string envelope;
    std::string want;  // exact, or a prefix ending in "*"
  } cases[] = {
      {"not JSON", "{\"payload\":", "清单格式错误: *"},
      {"array", "[]", "清单格式错误: *"},
      {"payload not a string", "{\"payload\":5,\"sig\":\"\"}", "清单格式错误: *"},
      {"padded payload", env(p64 + (p64.size() % 4 ? std::string(4 - p64.size() % 4, '=') : "===="), s64),
       "清单载荷编码错误"},
      {"standard alphabet in sig", env(p64, std_sig + "+/"), "清单签名编码错误"},
      {"padded sig", env(p64, s64 + "=="), "清单签名编码错误"},
      {"signature over other bytes", env(p64, EncodeBase64URL(signer.Sign(other_payload))),
       "清单签名无效"},
      {"signature over the base64 text", env(p64, EncodeBase64URL(signer.Sign(p64))),
       "清单签名无效"},
      {"another key", env(p64, EncodeBase64URL(other.Sign(payload))), "清单签名无效"},
      {"empty signature", env(p64, ""), "清单签名无效"},
      {"truncated signature", env(p64, s64.substr(0, 100)), "清单签名无效"},
      {"missing keys", "{}", "清单签名无效"},
      {"payload not JSON", signer.Envelope(not_json), "清单载荷错误: *"},
      {"size not an integer",
       signer.Envelope(R"({"version":"2","files":{"p":{"url":"u","sha256":"s","size":1.5}}})"),
       "清单载荷错误: *"},
      {"version not a string", signer.Envelope(R"({"version":2})"), "清单载荷错误: *"},
  };
  for (const auto& c : cases) {
    auto m = Verify(key_.get(), c.envelope);
    ASSERT_FALSE(m) << c.name;
    const std::string& got = m.error().message();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(Versions, ParseAndCompare) {
  using V = std::array<int64_t, 3>;
  struct Case {
    const char* in;
    std::optional<V> want;
  } cases[] = {
      {"1.7.1", V{1, 7, 1}},     {"v1.8", V{1, 8, 0}},     {" 2 ", V{2, 0, 0}},
      {"+1.+2.3", V{1, 2, 3}},   {"1.7.0", V{1, 7, 0}},    {"V1.8", std::nullopt},
      {"vv1", std::nullopt},     {"1.2.3.4", std::nullopt}, {"", std::nullopt},
      {"dev", std::nullopt},     {"1..2", std::nullopt},   {"1.-2", std::nullopt},
      {"1.2a", std::nullopt},    {"1. 2", std::nullopt},   {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseVer(c.in), c.want) << c.in;
  }
  struct Cmp {
    const char* a;
    const char* b;
    bool newer;
  } cmps[] = {
      {"1.7.1", "v1.8", true},  {"1.7", "1.7.0", false}, {"1.7.0", "1.7", false},
      {"1.7.1", "1.7.1", false}, {"1.9.0", "1.8.9", false}, {"1.7.1", "1.7.10", true},
      {"1.7.1", "2", true},     {"dev", "9.9.9", false},  {"1.7.1", "latest", false},
  };
  for (const auto& c : cmps) {
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " < " << c.b;
  }
}

TEST(IsAllowedMirror, Domains) {
  testing_update::ScopedSettings restore;
  Settings s = CurrentSettings();
  s.mirror_domains = {"objects.example.com", "storage.example.net", "updates.example.com"};
  SetSettings(s);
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

TEST(DescribeNetErr, Sentences) {
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {base::Error("lookup: no such host (Could not resolve host: x)"),
       "域名解析失败（解析不到更新服务器，请检查网络或代理）"},
      {base::Error("DNS server misbehaving"), "域名解析失败（解析不到更新服务器，请检查网络或代理）"},
      {base::Error("x509: SSL certificate problem: self-signed certificate"),
       "证书校验失败（系统时间不对，或网络设备拦截了 HTTPS）"},
      {ErrDeadlineExceeded(), "连接超时（网络较慢，或到更新服务器的线路不通，可尝试开启代理）"},
      {base::Error::Wrap("fetch: ", ErrDeadlineExceeded()),
       "连接超时（网络较慢，或到更新服务器的线路不通，可尝试开启代理）"},
      {base::Error("TLS handshake timeout"),
       "连接超时（网络较慢，或到更新服务器的线路不通，可尝试开启代理）"},
      {base::Error("Failed to connect: Connection refused"), "连接被拒绝（代理或防火墙拦截）"},
      {base::Error("Recv failure: Connection reset by peer"), "连接被中断（网络不稳定）"},
      {base::Error("unexpected EOF"), "连接被中断（网络不稳定）"},
      {base::Error("write: broken pipe"), "连接被中断（网络不稳定）"},
      {base::Error("proxyconnect: Received HTTP code 403 from proxy after CONNECT"),
       "代理连接失败（请检查系统代理设置）"},
      {base::Error("something else"), "网络错误"},
      // The first rule that matches decides.
      {base::Error("proxyconnect: connection refused"), "连接被拒绝（代理或防火墙拦截）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeNetErr(c.err), c.want) << c.err.message();
  }
}

TEST(ResultJson, KeysInOrderAndOmitted) {
  Result empty;
  EXPECT_EQ(base::EncodeJson(ResultJson(empty)), R"({"hasUpdate":false})");
  Result r;
  r.HasUpdate = true;
  r.Version = "1.8.0";
  r.Notes = "n";
  r.URL = "https://u/<P>.zip";
  r.Size = 5;
  r.SHA256 = "secret";
  r.Mirrors = {"https://m"};
  EXPECT_EQ(base::EncodeJson(ResultJson(r)),
            R"({"hasUpdate":true,"version":"1.8.0","notes":"n","url":"https://u/\u003cP\u003e.zip","size":5})");
  Result f;
  f.Failed = true;
  f.Reason = "网络错误";
  EXPECT_EQ(base::EncodeJson(ResultJson(f)),
            R"({"hasUpdate":false,"failed":true,"reason":"网络错误"})");
}

TEST(Context, CancelDeadlineAndSleep) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, std::chrono::hours(1));
  EXPECT_FALSE(child->Done());
  parent->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err()->Is(ErrCanceled()));
  EXPECT_FALSE(child->SleepFor(std::chrono::seconds(5)));

  auto timed = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto start = SteadyClock::now();
  EXPECT_FALSE(timed->SleepFor(std::chrono::seconds(5)));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(timed->Err()->Is(ErrDeadlineExceeded()));
  // A child inherits the earlier deadline.
  auto later = Context::WithTimeout(timed, std::chrono::hours(1));
  EXPECT_TRUE(later->Done());

  auto plain = Context::WithCancel(Context::Background());
  EXPECT_TRUE(plain->SleepFor(std::chrono::milliseconds(5)));
  std::thread canceller([plain] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plain->Cancel();
  });
  start = SteadyClock::now();
  EXPECT_FALSE(plain->SleepFor(std::chrono::seconds(5)));
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(1));
  canceller.join();
}

}  // namespace
}  // namespace update
