/*
 * Performs an HTTPS GET with libcurl and passes head and body to the caller's callbacks as they
 * arrive. HttpGet follows redirects itself, with fresh handles for each hop. RunHop drives one hop
 * in its own loop over libcurl's multi interface, so that connect, TLS handshake, response head
 * and silence in the body can each have a time limit and a stop request can break the wait.
 * OnHeaderLine and OnBody run inside that loop and share the Hop with it; what they record there
 * decides the outcome.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/strings.h"
#include "update/proxy.h"
#include "update/url.h"

namespace update {
namespace {

// libcurl hands the body over in pieces of at most this size.
constexpr long kChunkSize = 65536;
// The longest the transfer loop sleeps between looks at its clocks.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

void InitCurlOnce() {
  static std::once_flag once;
  // Concurrent first callers wait here until the global set-up is complete, before any of them
  // creates a handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Other 3xx codes, such as 304, are handed to the caller as final answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// One hop: a single request on a fresh handle.
struct Hop {
  const HttpConfig* config = nullptr;
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  std::string url;

  HttpHead head;           // being read
  bool head_done = false;  // the final head was handed over
  std::optional<std::string> redirect_to;
  bool stopped = false;    // a callback asked to stop
  SteadyTime last_body{};  // the head's end, then the last body byte
};

// libcurl calls this for each header line, including the status line and the blank line at the
// end. Returning anything but len makes it abort the transfer, which is how a hop is ended early.
size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // Trailers after a chunked body arrive here too and must not alter the finished head.
  if (hop.head_done || hop.redirect_to) return len;
  if (line.starts_with("HTTP/")) {
    // A status line starts a new head, so fields of a 1xx answer do not leak into the final one.
    hop.head = HttpHead();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Takes at most three digits after the first space: "HTTP/1.1 206 Partial Content" gives
      // 206.
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      hop.head.status = code;
    }
    return len;
  }
  std::string_view trimmed = base::TrimSpace(line);
  if (!trimmed.empty()) {
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      // Names are lower-cased to match HttpHead::header; when a field is repeated, the last value
      // stays.
      hop.head.headers[base::ToLowerASCII(trimmed.substr(0, colon))] =
          std::string(base::TrimSpace(trimmed.substr(colon + 1)));
    }
    return len;
  }
  // The blank line that ends a head.
  if (hop.head.status < 200) return len;  // 1xx: another head follows
  if (IsRedirect(hop.head.status)) {
    std::string location = hop.head.header("location");
    if (!location.empty()) {
      // Location may be relative, so it is resolved against the URL of this hop before it is
      // judged.
      auto target = ResolveURL(hop.url, location);
      auto parsed = target ? ParseURL(*target) : std::nullopt;
      // A target that is not https, or that follow_redirect turns down, raises no error here: the
      // 3xx head goes to on_head as the final answer.
      if (parsed && parsed->scheme == "https" &&
          (!hop.config->follow_redirect ||
           hop.config->follow_redirect(*target))) {
        // Its body is of no interest: end this hop at once.
        hop.redirect_to = *target;
        return 0;
      }
    }
  }
  hop.head_done = true;
  // Starts the idle clock at the end of the head, so a body that never begins also counts as
  // stalled.
  hop.last_body = SteadyClock::now();
  if (*hop.on_head && !(*hop.on_head)(hop.head)) {
    hop.stopped = true;
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  size_t len = size * n;
  if (!hop.head_done) return len;  // the body of a redirect
  hop.last_body = SteadyClock::now();
  if (*hop.on_body && len > 0 && !(*hop.on_body)(std::string_view(data, len))) {
    // Set before the error return, so that RunHop reports kStopped and not the write error libcurl
    // makes of it.
    hop.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

// Turns a libcurl result into a readable text and an error code. The text is `detail`, libcurl's
// error buffer, or the general text for the code when that is empty.
base::Error CurlError(int curl_code, std::string_view detail, long os_errno,
                      bool via_proxy) {
  using base::ErrorCode;
  const auto rc = static_cast<CURLcode>(curl_code);
  std::string text(detail.empty() ? std::string_view(curl_easy_strerror(rc))
                                  : detail);
  if (os_errno != 0) {
    std::string sys = std::strerror(static_cast<int>(os_errno));
    // Added only if libcurl has not already said it: "Failed to connect" with ECONNREFUSED becomes
    // "Failed to connect: Connection refused".
    if (text.find(sys) == std::string::npos) text += ": " + sys;
  }
  // The kind comes from what libcurl and the system report, never from the
  // words of the message: a name that did not resolve, a certificate, a
  // time limit; then what the system said about the socket; then what the
  // transfer itself saw.
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return base::Error("lookup: no such host (" + text + ")",
                         ErrorCode::kHostNotFound);
    case CURLE_PEER_FAILED_VERIFICATION:
      return base::Error("x509: " + text, ErrorCode::kCertificate);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
      return base::Error(text, ErrorCode::kCertificate);
    case CURLE_OPERATION_TIMEDOUT:
      return base::Error("i/o timeout (" + text + ")", ErrorCode::kTimeout);
    default:
      break;
  }
  // What the socket reported outranks the defaults below. CURLE_PARTIAL_FILE with ETIMEDOUT gives
  // kTimeout; without a known system error it gives kConnectionLost.
  ErrorCode code = ErrorCode::kNone;
  switch (os_errno) {
    case ETIMEDOUT:
      code = ErrorCode::kTimeout;
      break;
    case ECONNREFUSED:
      code = ErrorCode::kRefused;
      break;
    case ECONNRESET:
    case EPIPE:
      code = ErrorCode::kConnectionLost;
      break;
  }
  switch (rc) {
    case CURLE_PARTIAL_FILE:
      if (code == ErrorCode::kNone) code = ErrorCode::kConnectionLost;
      return base::Error("unexpected EOF (" + text + ")", code);
    case CURLE_GOT_NOTHING:
      if (code == ErrorCode::kNone) code = ErrorCode::kConnectionLost;
      return base::Error("EOF (" + text + ")", code);
    case CURLE_PROXY:
      if (code == ErrorCode::kNone) code = ErrorCode::kProxy;
      return base::Error("proxyconnect: " + text, code);
    case CURLE_COULDNT_CONNECT:
      // Without a proxy the code may stay kNone. With one, a refused connection keeps kRefused,
      // and kProxy is used when the system gave no known reason.
      if (!via_proxy) return base::Error(text, code);
      if (code == ErrorCode::kNone) code = ErrorCode::kProxy;
      return base::Error("proxyconnect: " + text, code);
    default:
      return base::Error(text, code);
  }
}

namespace {

// When redirect_to is set, the hop ended in a redirect and HttpGet ignores `result`.
struct HopResult {
  HttpResult result;
  std::optional<std::string> redirect_to;
};

HopResult RunHop(const Stop& stop, Hop& hop) {
  HopResult out;
  auto fail = [&out](HttpOutcome o, base::Error e) {
    out.result.outcome = o;
    out.result.error = std::move(e);
    return out;
  };
  const HttpConfig& cfg = *hop.config;

  // Asked anew for each hop, because a redirect may lead to a host that needs another proxy or
  // none.
  auto proxy = ProxyFunc(hop.url);
  if (!proxy) {
    return fail(HttpOutcome::kSendFailed,
                base::Error::Wrap("proxyconnect: ", proxy.error(),
                                  base::ErrorCode::kProxy));
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) {
    return fail(HttpOutcome::kSendFailed, base::Error("curl: out of memory"));
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& h : cfg.headers) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l == nullptr) {
      return fail(HttpOutcome::kSendFailed, base::Error("curl: out of memory"));
    }
    // The appended list contains the old one, so the old pointer is given up without freeing
    // before the new head is taken over. If the append fails, the old list is still owned and gets
    // freed.
    headers.release();
    headers.reset(l);
  }
  // Starts empty, which is how CurlError can tell that libcurl wrote no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, hop by hop
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Always set: without it libcurl reads the proxy variables itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->value_or("").c_str());
  // An empty list keeps a no_proxy variable in the environment from overriding the choice made by
  // ProxyFunc.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // Otherwise the proxy's own 200 answer to CONNECT would reach OnHeaderLine and be taken for the
  // final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A back-stop for every connection; the loop below keeps the connect and
  // the handshake apart.
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((cfg.connect_timeout + cfg.tls_timeout).count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kChunkSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (!cfg.ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, cfg.ca_file.c_str());

  curl_multi_add_handle(multi.get(), e);
  CURLM* m = multi.get();

  const SteadyTime start = SteadyClock::now();
  std::optional<SteadyTime> connected_at, tls_at;
  std::optional<base::Error> abort_error;
  bool stalled = false;
  CURLcode rc = CURLE_OK;
  // A stop request wakes the poll below at once.
  auto wake = [m] { curl_multi_wakeup(m); };
  std::optional<std::stop_callback<decltype(wake)>> wake_on_stop;
  wake_on_stop.emplace(stop.token, wake);
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      abort_error = base::Error(curl_multi_strerror(mc));
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        finished = true;
      }
    }
    // Comes before the look at `stop`, so a transfer that finished in this round counts as
    // finished even if a stop arrived meanwhile.
    if (finished) break;
    if (hop.stopped) break;
    if (auto err = stop.Err()) {
      abort_error = *err;
      break;
    }
    SteadyTime now = SteadyClock::now();
    // libcurl reports 0 for a phase that is not over, so the first positive value marks its end.
    // The time noted is when this loop noticed it, and the next limit runs from there.
    if (!tls_at) {
      curl_off_t t = 0;
      if (curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &t) == CURLE_OK &&
          t > 0) {
        tls_at = now;
        if (!connected_at) connected_at = now;
      } else if (!connected_at &&
                 curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &t) ==
                     CURLE_OK &&
                 t > 0) {
        connected_at = now;
      }
    }
    std::optional<SteadyTime> next;
    // Either records the time-out or brings `next` forward, so that the poll wakes when the
    // nearest limit falls due.
    auto deadline = [&](SteadyTime at, const char* what) {
      if (now >= at) {
        if (!abort_error) {
          abort_error = base::Error(what, base::ErrorCode::kTimeout);
        }
        return;
      }
      if (!next || at < *next) next = at;
    };
    // One phase is timed at once, each from the end of the one before. If connecting takes 4 s and
    // the handshake may take 10 s, it must be over 14 s after the start.
    if (!hop.head_done && !hop.redirect_to) {
      if (!connected_at) {
        deadline(start + cfg.connect_timeout, "dial tcp: i/o timeout");
      } else if (!tls_at) {
        deadline(*connected_at + cfg.tls_timeout, "TLS handshake timeout");
      } else {
        deadline(*tls_at + cfg.header_timeout,
                 "timeout awaiting response headers");
      }
    } else if (hop.head_done && cfg.body_idle_timeout.count() > 0) {
      // Each piece of body moves last_body forward, so this bounds the silence between pieces and
      // not the length of the download. A limit of 0 turns it off.
      if (now >= hop.last_body + cfg.body_idle_timeout) {
        stalled = true;
        break;
      }
      next = hop.last_body + cfg.body_idle_timeout;
    }
    if (abort_error) break;
    // Caps the sleep at the deadline of `stop` too, so that the check of stop.Err() above comes
    // round in time.
    if (auto d = stop.deadline; d && (!next || *d < *next)) next = *d;
    auto wait = kMaxPollWait;
    if (next) {
      // Rounded up, because 0.4 ms cut down to 0 would make the loop spin until the limit is
      // reached.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), kMaxPollWait);
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // Unregistered (a run on another thread waited for) while m still lives.
  wake_on_stop.reset();
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(m, e);

  // The order of these checks matters: a callback that stops the transfer also leaves an error in
  // rc, so the recorded state is read first.
  if (hop.stopped) {
    out.result.outcome = HttpOutcome::kStopped;
    return out;
  }
  if (stalled) {
    return fail(HttpOutcome::kStalled,
                base::Error("body idle timeout", base::ErrorCode::kTimeout));
  }
  if (abort_error) {
    // Whether the final head was handed over separates a failed request from a broken body.
    return fail(
        hop.head_done ? HttpOutcome::kReadFailed : HttpOutcome::kSendFailed,
        *abort_error);
  }
  // Ending the hop from OnHeaderLine leaves a write error in rc, so the redirect has to be
  // recognised before rc is judged.
  if (hop.redirect_to) {
    out.redirect_to = hop.redirect_to;
    return out;
  }
  if (rc != CURLE_OK) {
    // The proxy is held responsible only if no connection had been noticed yet.
    return fail(
        hop.head_done ? HttpOutcome::kReadFailed : HttpOutcome::kSendFailed,
        CurlError(rc, errbuf, os_errno, proxy->has_value() && !connected_at));
  }
  // libcurl can finish without an error although no final head arrived; on_head was then never
  // called, which must not pass as success.
  if (!hop.head_done) {
    return fail(
        HttpOutcome::kSendFailed,
        base::Error("EOF (no response)", base::ErrorCode::kConnectionLost));
  }
  return out;
}

}  // namespace

// A missing field and an empty one both give an empty string.
std::string HttpHead::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HttpResult HttpGet(const Stop& stop, const std::string& url,
                   const HttpConfig& config,
                   const std::function<bool(const HttpHead&)>& on_head,
                   const std::function<bool(std::string_view)>& on_body) {
  InitCurlOnce();
  // Checks the first address only; redirect targets were already parsed in OnHeaderLine.
  if (!ParseURL(url)) {
    return HttpResult{
        HttpOutcome::kBuildFailed,
        base::Error(fmt::format("parse {}: invalid URL", base::Quote(url)))};
  }
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    // A new Hop for each request, so no head or redirect is carried over. The configured headers,
    // such as Range, are sent again on each hop.
    Hop hop;
    hop.config = &config;
    hop.on_head = &on_head;
    hop.on_body = &on_body;
    hop.url = current;
    HopResult r = RunHop(stop, hop);
    if (!r.redirect_to) return r.result;
    // Counts the redirects already followed: if kMaxRedirects were 3, three would be followed and
    // the fourth refused.
    if (redirects >= kMaxRedirects) {
      return HttpResult{HttpOutcome::kSendFailed,
                        base::Error(fmt::format("stopped after {} redirects",
                                                kMaxRedirects))};
    }
    current = *r.redirect_to;
  }
}

}  // namespace update
