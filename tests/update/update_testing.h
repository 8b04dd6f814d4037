// Helpers shared by the update tests and the update endpoint tests.
#ifndef PAPERTRIM_TESTS_UPDATE_UPDATE_TESTING_H_
#define PAPERTRIM_TESTS_UPDATE_UPDATE_TESTING_H_

#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tls_server.h"
#include "update/update.h"

namespace testing_update {

// Sets (or with nullopt unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Restores the update settings in force when it goes out of scope.
class ScopedSettings {
 public:
  ScopedSettings() : saved_(update::CurrentSettings()) {}
  ~ScopedSettings() { update::SetSettings(saved_); }

 private:
  update::Settings saved_;
};

// Settings that point everything at `server` ("/a" and "/b" as the two
// manifest URLs, "/dl/" as the download base, 127.0.0.1 and localhost as
// mirror domains), trust `cert`, verify with the default test signer, and
// use timers short enough for tests. Without `with_signer` the built-in key
// stays (downloads verify no manifest; this spares making an RSA key).
inline update::Settings TestSettings(const TlsServer& server,
                                     const TestCert& cert,
                                     bool with_signer = true) {
  update::Settings s = update::DefaultSettings();
  s.manifest_urls = {server.URL("/a")};
  s.fallback_manifest_url = server.URL("/b");
  s.download_base = server.URL("/dl/");
  s.mirror_domains = {"127.0.0.1", "localhost"};
  s.channel = "";
  s.platform = "test-platform";
  if (with_signer) s.public_key_pem = ManifestSigner::Default().PublicPem();
  s.ca_file = cert.cert_file;
  s.grace_wait = std::chrono::milliseconds(500);
  s.manifest_retry_pause = std::chrono::milliseconds(20);
  s.connect_timeout = std::chrono::milliseconds(2000);
  s.tls_timeout = std::chrono::milliseconds(2000);
  s.header_timeout = std::chrono::milliseconds(2000);
  s.retry_pause = std::chrono::milliseconds(20);
  s.stall_time = std::chrono::milliseconds(400);
  s.probe_window = std::chrono::milliseconds(300);
  s.probe_min_speed = 1.0;  // probing passes unless a test sets it
  return s;
}

struct TestFile {
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::vector<std::string> mirrors;
};

// A manifest payload: {"version","notes","released","channel"?,"files"}.
inline std::string ManifestPayload(const std::string& version,
                                   const std::map<std::string, TestFile>& files,
                                   const std::string& channel = "") {
  base::OrderedJson j;
  j["version"] = version;
  j["notes"] = "修复若干问题";
  j["released"] = "2025-01-01";
  if (!channel.empty()) j["channel"] = channel;
  j["files"] = base::OrderedJson::object();
  for (const auto& [key, f] : files) {
    base::OrderedJson fj;
    fj["url"] = f.url;
    fj["sha256"] = f.sha256;
    fj["size"] = f.size;
    if (!f.mirrors.empty()) fj["mirrors"] = f.mirrors;
    j["files"][key] = fj;
  }
  return base::EncodeJson(j);
}

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Deterministic bytes that do not compress.
inline std::string PackageBytes(size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace testing_update

#endif  // PAPERTRIM_TESTS_UPDATE_UPDATE_TESTING_H_
