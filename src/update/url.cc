/*
 * Splits absolute URLs into parts and resolves references, with libcurl's URL handle doing the
 * parsing. Both public functions refuse a NUL, set the text on a handle of their own, and read
 * results back through Part(), which copies curl's allocated string and frees it. They share no
 * state, and failures come out as nullopt.
 */
#include "update/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/strings.h"

namespace update {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) {
    return std::nullopt;
  }
  std::string out(s);
  curl_free(s);
  return out;
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view url) {
  // libcurl stops at a NUL; a URL with one inside is malformed anyway.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedURL p;
  p.scheme = base::ToLowerASCII(Part(u.get(), CURLUPART_SCHEME, 0).value_or(""));
  p.host = Part(u.get(), CURLUPART_HOST, 0).value_or("");
  // curl keeps the brackets of an IPv6 host: "[::1]" becomes "::1" here.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = Part(u.get(), CURLUPART_PORT, 0).value_or("");
  auto path = Part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return std::nullopt;  // an escape that decodes badly
  p.path = *path;
  if (p.scheme.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> ResolveURL(std::string_view base,
                                      std::string_view ref) {
  if (base.find('\0') != std::string_view::npos ||
      ref.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string b(base), r(ref);
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, r.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return Part(u.get(), CURLUPART_URL, 0);
}

}  // namespace update
