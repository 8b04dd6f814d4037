// The proxy rule: the environment, loopback, the macOS scutil text, and a
// check that really goes through a proxy.
#include "update/proxy.h"

#include <gtest/gtest.h>

#include "testing/testing.h"
#include "update/update.h"
#include "update_testing.h"

namespace update {
namespace {

using testing_update::ScopedEnv;

// Clears every proxy variable while it lives.
struct CleanProxyEnv {
  // Each member unsets one name when built and puts the old value back when destroyed, so a proxy
  // set in the developer's own shell cannot change a result. Both spellings are listed because
  // environment names are case-sensitive here.
  ScopedEnv a{"HTTPS_PROXY", std::nullopt}, b{"https_proxy", std::nullopt},
      c{"HTTP_PROXY", std::nullopt}, d{"http_proxy", std::nullopt},
      e{"NO_PROXY", std::nullopt}, f{"no_proxy", std::nullopt},
      g{"ALL_PROXY", std::nullopt}, h{"all_proxy", std::nullopt};
};

// Each row gives the variables to set, one URL and the expected proxy, where nullopt means a
// direct connection. The port rows show the default port at work: "updates.example.com:443" in
// NO_PROXY exempts an https URL that names no port, while the same host with ":8443" does not.
TEST(ProxyFunc, Environment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"nothing set", {}, "https://updates.example.com/x", std::nullopt},
      {"https proxy",
       {{"HTTPS_PROXY", "http://proxy.test:3128"}},
       "https://updates.example.com/x",
       "http://proxy.test:3128"},
      {"lower case",
       {{"https_proxy", "http://low.test:1"}},
       "https://updates.example.com/x",
       "http://low.test:1"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://up.test:1"},
        {"https_proxy", "http://low.test:1"}},
       "https://updates.example.com/x",
       "http://up.test:1"},
      {"bare host and port",
       {{"HTTPS_PROXY", "proxy.test:3128"}},
       "https://updates.example.com/x",
       "http://proxy.test:3128"},
      {"http proxy is not for https",
       {{"HTTP_PROXY", "http://proxy.test:3128"}},
       "https://updates.example.com/x",
       std::nullopt},
      {"http proxy for http",
       {{"HTTP_PROXY", "http://proxy.test:3128"}},
       "http://updates.example.com/x",
       "http://proxy.test:3128"},
      {"no_proxy domain",
       {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "example.com"}},
       "https://updates.example.com/x",
       std::nullopt},
      {"no_proxy leading dot",
       {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/x",
       "http://p.test:1"},
      {"no_proxy other port",
       {{"HTTPS_PROXY", "http://p.test:1"},
        {"NO_PROXY", "updates.example.com:8443"}},
       "https://updates.example.com/x",
       "http://p.test:1"},
      {"no_proxy same port",
       {{"HTTPS_PROXY", "http://p.test:1"},
        {"NO_PROXY", "a.test, updates.example.com:443"}},
       "https://updates.example.com/x",
       std::nullopt},
      {"no_proxy star",
       {{"HTTPS_PROXY", "http://p.test:1"}, {"no_proxy", "*"}},
       "https://updates.example.com/x",
       std::nullopt},
      {"no_proxy cidr",
       {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.1.2.3/x",
       std::nullopt},
      {"no_proxy suffix without dot",
       {{"HTTPS_PROXY", "http://p.test:1"}, {"NO_PROXY", "ample.com"}},
       "https://updates.example.com/x",
       "http://p.test:1"},
      {"localhost never proxied",
       {{"HTTPS_PROXY", "http://p.test:1"}},
       "https://localhost:9/x",
       std::nullopt},
      {"loopback never proxied",
       {{"HTTPS_PROXY", "http://p.test:1"}},
       "https://127.0.0.5:9/x",
       std::nullopt},
      {"IPv6 loopback never proxied",
       {{"HTTPS_PROXY", "http://p.test:1"}},
       "https://[::1]:9/x",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared before `set`, so it is destroyed after it: the row's variables go first, then the
    // shell's own values return. In the other order it would wipe what the row had just set.
    CleanProxyEnv clean;
    // ScopedEnv can be neither copied nor moved, so the vector holds pointers to the guards.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : c.env)
      set.push_back(std::make_unique<ScopedEnv>(k.c_str(), v));
    // The result has two layers: the outer one says whether the settings could be read, the inner
    // optional whether a proxy applies. The outer one must be asserted before `*got` is used.
    auto got = ProxyFunc(c.url);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  CleanProxyEnv clean;
  // The space makes the address invalid. This must come back as an error, since a nullopt would
  // look like a valid decision to connect directly.
  ScopedEnv bad("HTTPS_PROXY", "proxy test:3128");
  auto got = ProxyFunc("https://updates.example.com/x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("invalid proxy address"))
      << got.error().message();
}

TEST(ScutilProxy, Parse) {
  const char* kBoth = R"(<dictionary> {
  ExceptionsList : <array> {
    0 : *.local
    1 : 169.254/16
  }
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 8080
  HTTPProxy : http-proxy.corp.test
  HTTPSEnable : 1
  HTTPSPort : 8443
  HTTPSProxy : secure-proxy.corp.test
}
)";
  const char* kHttpOnly = R"(<dictionary> {
  HTTPEnable : 1
  HTTPPort : 3128
  HTTPProxy : 10.0.0.2
  HTTPSEnable : 0
  HTTPSPort : 3129
  HTTPSProxy : 10.0.0.3
}
)";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTPS wins over HTTP", kBoth, "http://secure-proxy.corp.test:8443"},
      {"HTTPS disabled", kHttpOnly, "http://10.0.0.2:3128"},
      {"nothing enabled", "<dictionary> {\n  HTTPEnable : 0\n}\n",
       std::nullopt},
      {"empty output", "", std::nullopt},
      {"enable without port", "HTTPSEnable : 1\nHTTPSProxy : p.test\n",
       std::nullopt},
      {"empty enable value",
       "HTTPSEnable : \nHTTPSProxy : p.test\nHTTPSPort : 1\n", std::nullopt},
      {"later line replaces earlier",
       "HTTPSEnable : 0\nHTTPSProxy : p.test\nHTTPSPort : 1\nHTTPSEnable : 1\n",
       "http://p.test:1"},
      {"refused HTTPS address does not fall back to HTTP",
       "HTTPSEnable : 1\nHTTPSProxy : bad/host\nHTTPSPort : 1\n"
       "HTTPEnable : 1\nHTTPProxy : good.test\nHTTPPort : 2\n",
       std::nullopt},
      {"key at the line start is not a key", " : 1\nHTTPSEnable : 1\n",
       std::nullopt},
      {"CRLF lines",
       "HTTPSEnable : 1\r\nHTTPSProxy : p.test\r\nHTTPSPort : 9\r\n",
       "http://p.test:9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseScutilProxy(c.text), c.want) << c.name;
  }
}

// Outer spaces are trimmed, but a space, slash or backslash inside the host is refused. So are a
// missing host and a port above 65535. IPv6 brackets stay in the URL, to keep the address apart
// from the port.
TEST(ScutilProxy, HostPortURL) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"proxy.test:8080", "http://proxy.test:8080"},
      {"  proxy.test:8080 ", "http://proxy.test:8080"},
      {"[::1]:3128", "http://[::1]:3128"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"proxy test:1", std::nullopt},
      {"proxy.test/x:1", std::nullopt},
      {"proxy\\test:1", std::nullopt},
      {"proxy.test:99999999", std::nullopt},
      {":8080", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostPortUrl(c.in), c.want) << c.in;
  }
}

TEST(ProxyFunc, LinuxHasNoSystemProxy) {
#if defined(__APPLE__)
  // On macOS the answer depends on the machine's network settings, so no fixed value can be
  // expected.
  GTEST_SKIP() << "macOS reads scutil";
#else
  CleanProxyEnv clean;
  EXPECT_EQ(SystemProxy("https://updates.example.com/x"), std::nullopt);
  // With no variable set and no system proxy the call must still succeed; the empty inner optional
  // means a direct connection.
  auto got = ProxyFunc("https://updates.example.com/x");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
#endif
}

// A check whose manifest host (updates.example.com) is reached only through
// the proxy that HTTPS_PROXY names: the proxy tunnels to the local server,
// whose certificate also names that host. Nothing leaves 127.0.0.1.
TEST(ProxyFunc, RequestsGoThroughTheEnvironmentProxy) {
  testing_util::ScopedTempDir tmp;
  // Declared before the server and the proxy, so the old settings return only after both have
  // stopped.
  testing_update::ScopedSettings restore;
  auto cert = testing_update::MakeTestCert(tmp.path(), "srv");
  const std::string host_url =
      "https://updates.example.com/papertrim/latest.json";
  std::string body = testing_update::ManifestSigner::Default().Envelope(
      testing_update::ManifestPayload(
          "9.0.0", {{"test-platform",
                     {"https://updates.example.com/P.zip", "ab", 1, {}}}}));
  // The handler runs on the server's threads, so it captures its own copy of the body. It gives
  // the same manifest for any path.
  testing_update::TlsServer server(
      cert, [body](testing_update::Conn& c) { c.Reply(200, body); });
  testing_update::ConnectProxy proxy(server.port());
  Settings s = testing_update::TestSettings(server, cert);
  s.manifest_urls = {host_url};
  s.fallback_manifest_url = host_url;
  s.download_base = "https://updates.example.com/";
  SetSettings(s);

  CleanProxyEnv clean;
  // Set after `clean` has emptied the environment; the port is the one the kernel gave the proxy.
  ScopedEnv via("HTTPS_PROXY",
                "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto r = Check(Stop::After(std::chrono::seconds(10)), "1.7.1");
  ASSERT_TRUE(r) << FailureText(r.error());
  EXPECT_TRUE(r->has_update);
  // At least one rather than exactly one, because the same URL serves as main and fallback
  // manifest and may be fetched more than once.
  EXPECT_GE(proxy.Tunnels(), 1);
  // CONNECT names the port even though the URL leaves it out, while the Host header inside the
  // tunnel omits the default 443.
  EXPECT_EQ(proxy.LastTarget(), "updates.example.com:443");
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].header("host"), "updates.example.com");
  // The request carries no Accept-Encoding: no transparent compression.
  EXPECT_EQ(server.Requests()[0].header("accept-encoding"), "");

  // A proxy that refuses connections.
  int closed_port = testing_util::Listener(0).port();
  // This guard saves the value that `via` set and is destroyed before it, so the nested changes
  // unwind in the right order.
  ScopedEnv refused("HTTPS_PROXY",
                    "http://127.0.0.1:" + std::to_string(closed_port));
  // The server and the first proxy are still running, so a failure here shows that the client did
  // not fall back to another route.
  r = Check(Stop::After(std::chrono::seconds(10)), "1.7.1");
  ASSERT_FALSE(r);
  // The expected text says that the connection was refused, blocked by a proxy or firewall.
  EXPECT_EQ(FailureText(r.error()), "连接被拒绝（代理或防火墙拦截）");
}

}  // namespace
}  // namespace update
