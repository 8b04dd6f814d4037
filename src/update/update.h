// Updates: is there a newer release for this platform, and fetching it.
//
// Check() fetches a small signed manifest from every manifest URL at once
// (the configured ones, then the fallback), accepts only manifests whose
// RSA PKCS#1 v1.5 / SHA-256 signature verifies against the built-in public
// key, and answers with the newest release it saw. Download() fetches the
// package that a CheckAnswer offers into a folder, resuming a partial file with
// range requests across attempts, sources and program runs, and accepts the
// file only when its size and SHA-256 match the signed manifest.
//
// All traffic is HTTPS GET through the proxy rule of proxy.h. The deployment
// values (addresses, domains, key, channel, platform) are build settings;
// tests replace them, and shorten the timers, through SetSettings().
#ifndef PAPERTRIM_UPDATE_UPDATE_H_
#define PAPERTRIM_UPDATE_UPDATE_H_

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "update/stop.h"

namespace update {

// ---------------------------------------------------------------- settings

struct Settings {
  // Manifest addresses raced against each other; the fallback is always
  // appended after them.
  std::vector<std::string> manifest_urls;
  std::string fallback_manifest_url;
  // Every main package address must begin with this (exact prefix).
  std::string download_base;
  // Mirror hosts must be one of these or a sub-domain of one.
  std::vector<std::string> mirror_domains;
  // Only manifests of this channel count ("" for the release channel).
  std::string channel;
  // The key of this platform's entry in the manifest's "files".
  std::string platform;
  // The PEM text of the manifest signing key (SubjectPublicKeyInfo).
  std::string public_key_pem;

  // Tests only: a CA bundle trusted instead of the system's.
  std::string ca_file;

  // How long the race waits for something newer once a source answered with
  // nothing newer.
  std::chrono::milliseconds grace_wait{6000};
  // Pause before the second fetch of one manifest.
  std::chrono::milliseconds manifest_retry_pause{1000};
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds tls_timeout{25000};
  std::chrono::milliseconds header_timeout{25000};
  // Download: pause after a transient failure, time without data that
  // counts as a stall, the speed probe's window and minimum speed.
  std::chrono::milliseconds retry_pause{2000};
  std::chrono::milliseconds stall_time{15000};
  std::chrono::milliseconds probe_window{5000};
  double probe_min_speed = 256000.0;  // bytes per second
};

// The build's values: one manifest URL, the fallback, the download base,
// the mirror domains, the channel, the platform key and the embedded key.
Settings DefaultSettings();
// The settings in force (a copy). Thread-safe.
Settings CurrentSettings();
// Replaces the settings in force for later calls (tests; the service sets
// manifest_urls at start). Thread-safe.
void SetSettings(Settings settings);

// ------------------------------------------------------------- data model

struct File {
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::vector<std::string> mirrors;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string released;
  std::string channel;
  std::map<std::string, File> files;
};

// The answer of Check: whether there is a newer release and where to fetch
// it; the service marks a failed check in it. Sent to the page as JSON
// (CheckAnswerJson).
struct CheckAnswer {
  bool has_update = false;
  std::string version;
  std::string notes;
  std::string url;
  int64_t size = 0;
  std::string sha256;                // not sent
  std::vector<std::string> mirrors;  // not sent; allowed ones, in order
  bool failed = false;               // set by the service
  base::Phrase reason;               // set by the service
};

// {"hasUpdate":…,"version","notes","url","size","failed","reason"} in this
// order, each but "hasUpdate" left out when empty, zero or false; the
// reason in `lang`.
base::OrderedJson CheckAnswerJson(const CheckAnswer& r, base::Lang lang);

// A check failure with a sentence for the user (`reason`) and the error it
// stands for (`err`).
struct CheckError {
  base::Phrase reason;
  base::Error err;
};

// What a check fails with: a CheckError (a network problem, an HTTP status,
// a manifest that fails verification), or a plain error (the key, a
// malformed manifest URL).
using CheckFailure = std::variant<CheckError, base::Error>;
template <typename T>
using CheckResult = tl::expected<T, CheckFailure>;

// The text of a failure in `lang`: the reason of a CheckError, else the
// error's text.
std::string FailureText(const CheckFailure& f,
                        base::Lang lang = base::Lang::kZh);

// ------------------------------------------------------------------ check

// Whether a newer release than `current` exists for this platform. Returns
// an empty CheckAnswer when there is nothing newer, when `current` is not a
// version (no traffic then), or when the newest manifest has no package for
// this platform or one outside the download base. Fails only when no
// verdict could be reached (every source failed, the key is unusable, a
// manifest URL is malformed). Ends early when `stop` says so; a deadline
// that passes first fails with the timeout sentence.
CheckResult<CheckAnswer> Check(const Stop& stop, const std::string& current);

using PublicKeyPtr = std::shared_ptr<EVP_PKEY>;

// The built-in key of the settings in force, or the key of `pem`: the first
// PEM block, which must be labelled "PUBLIC KEY" (SubjectPublicKeyInfo) and
// hold an RSA key. Errors: "更新公钥缺失" without a block, "更新公钥类型错误"
// for another kind of key, the parser's error otherwise.
base::Result<PublicKeyPtr> PublicKey();
base::Result<PublicKeyPtr> PublicKey(std::string_view pem);

// Checks a signed envelope {"payload","sig"} (both unpadded URL-safe
// base64) against `key` and decodes the payload as a Manifest. Errors:
// "清单格式错误: …", "清单载荷编码错误", "清单签名编码错误", "清单签名无效",
// "清单载荷错误: …".
base::Result<Manifest> Verify(EVP_PKEY* key, std::string_view envelope);

// A version "1", "1.7" or "v1.7.1" as {major, minor, patch}; nullopt for
// anything else (four parts, empty, non-numeric, negative parts).
std::optional<std::array<int64_t, 3>> ParseVer(std::string_view v);
// True when `b` is strictly newer than `a`; false when either does not
// parse.
bool Newer(std::string_view a, std::string_view b);

// An https address whose host is one of the mirror domains or a sub-domain
// of one.
bool IsAllowedMirror(const std::string& address);

// The user's sentence for a network failure, chosen by the error's code:
// kHostNotFound, kCertificate, kTimeout, kRefused, kConnectionLost and
// kProxy each have their own; every other error is "网络错误".
base::Phrase DescribeNetError(const base::Error& err);

// -------------------------------------------------------------- download

// Progress: (bytes of the package present, Size from the manifest). The
// first value can go down when a partial file is discarded.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Largest package that can be downloaded (and the read limit when the
// manifest gives no size).
inline constexpr int64_t kMaxPackageSize = 256LL << 20;

// Fetches the package `r` offers into `folder` (created with its parents)
// and returns the path of the finished, verified file. The partial file
// ("<name>.<sha8>.part") survives transient failures so that a later call
// resumes it; it is deleted when it is found unusable. Errors are
// sentences for the user: "没有可下载的更新", "下载地址不在允许范围",
// "下载文件名无效", "下载已取消，进度已保存", a source's failure, or after 10
// transient failures the last one + "（已保存下载进度，再点一次会接着下）".
// `progress` may be empty. Runs in the caller's thread; one at a time.
// Ends early when `stop` says so.
base::Result<std::string> Download(const Stop& stop, const CheckAnswer& r,
                                   const std::string& folder,
                                   const Progress& progress);

// Deletes the files "Papertrim_*.part" in `folder` older than 7 days.
void CleanStaleParts(const std::string& folder);
// folder/name when that is free, else folder/"stem (N)ext" for the first
// free N from 1.
std::string UniquePath(const std::string& folder, const std::string& name);
// The start of a "bytes 1000-1999/5000" header value.
std::optional<int64_t> ContentRangeStart(std::string_view header);
// The package's file name of a download address: the last element of its
// path, percent-decoded; nullopt when the URL does not parse. The name is
// not checked.
std::optional<std::string> PackageFileName(const std::string& url);
// Whether a package file name is safe to create in the target folder.
bool ValidFileName(std::string_view name);

}  // namespace update

#endif  // PAPERTRIM_UPDATE_UPDATE_H_
