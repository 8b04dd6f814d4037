// One HTTPS GET over libcurl, the way every update request is made:
// HTTPS only (redirect targets too), the proxy of ProxyFunc for every hop
// (never libcurl's own reading of the environment), no Accept-Encoding,
// separate time-outs for the TCP connect, the TLS handshake and the wait
// for response headers, an optional time-out for a body that stops
// flowing, and a Stop (stop request or deadline) that takes effect at once.
#ifndef PAPERTRIM_UPDATE_HTTP_H_
#define PAPERTRIM_UPDATE_HTTP_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/stop.h"

namespace update {

// Redirects followed at most, as browsers and most clients do.
inline constexpr int kMaxRedirects = 10;

struct HttpConfig {
  // A CA bundle trusted instead of the system's (tests); empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds tls_timeout{25000};
  std::chrono::milliseconds header_timeout{25000};
  // > 0: the transfer ends as kStalled when no body byte arrived for this
  // long after the headers (or the last byte).
  std::chrono::milliseconds body_idle_timeout{0};
  // Extra request headers ("Range: bytes=10-"), sent on every hop.
  std::vector<std::string> headers;
  // Decides whether a redirect to an absolute https URL is followed; unset:
  // every https target is. A refused redirect is the final response.
  std::function<bool(const std::string& url)> follow_redirect;
};

// The final response's head (not that of a redirect or of a 1xx reply).
struct HttpHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lower_name) const;
};

enum class HttpOutcome {
  kComplete,     // the body ended normally
  kBuildFailed,  // the URL is malformed; nothing was sent
  kSendFailed,   // no final response head: connect, TLS, proxy, time-outs
  kReadFailed,   // the body broke off after the head
  kStalled,      // no body byte for body_idle_timeout
  kStopped,      // a callback returned false
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::kComplete;
  // The failure for every outcome but kComplete and kStopped. Its text reads
  // like a network error and its code names the kind (kHostNotFound,
  // kCertificate, kTimeout, kRefused, kConnectionLost, kProxy, or kNone for
  // the rest); when `stop` ended the transfer, it is stop.Err().
  base::Error error{""};
};

// GETs `url`. `on_head` sees the final response head once; `on_body` then
// gets the body in chunks of up to 64 KiB. Either returns false to stop the
// transfer (kStopped). Blocks until the transfer ends or `stop` says so.
HttpResult HttpGet(const Stop& stop, const std::string& url,
                   const HttpConfig& config,
                   const std::function<bool(const HttpHead&)>& on_head,
                   const std::function<bool(std::string_view)>& on_body);

// The error of a transfer that libcurl failed with `curl_code` (a CURLcode),
// its message `detail` (the error buffer; empty: libcurl's text for the
// code) and the system's `os_errno` (0: none). `via_proxy`: the connection
// that failed was the one to the proxy. The text names the kind the way
// network errors usually do ("lookup: no such host (…)", "i/o timeout (…)",
// "EOF (…)", "x509: …", "proxyconnect: …"); the code is that kind.
base::Error CurlError(int curl_code, std::string_view detail, long os_errno,
                      bool via_proxy);

}  // namespace update

#endif  // PAPERTRIM_UPDATE_HTTP_H_
