/*
 * Picks the proxy for a request URL and normalises the settings it can come from. ProxyFunc asks
 * EnvProxy first: an error or a proxy from there is returned as it stands, while nullopt, which
 * also covers hosts that NoProxyMatches exempts, lets the decision go on to the local names and
 * SystemProxy. Hosts are lower-cased before matching, and addresses are compared in binary form
 * through ParseIP. ParseScutilProxy and HostPortUrl turn settings text into a proxy URL. Nothing
 * is cached, so each call reads the environment again.
 */
#include "update/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/strings.h"
#include "update/url.h"

namespace update {
namespace {

// A variable that is set but empty counts as unset: with HTTPS_PROXY="" the lower-case https_proxy
// still gets to answer.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// A proxy variable's value as a URL; a bare "host:port" means an HTTP proxy.
base::Result<std::string> ParseProxyValue(const std::string& value) {
  auto p = ParseURL(value);
  if (p && !p->host.empty() &&
      (p->scheme == "http" || p->scheme == "https" || p->scheme == "socks5" ||
       p->scheme == "socks5h")) {
    return value;
  }
  std::string with_scheme = "http://" + value;
  auto q = ParseURL(with_scheme);
  if (!q || q->host.empty()) {
    return base::Fail("invalid proxy address {}", base::Quote(value));
  }
  return with_scheme;
}

// An IP address in binary form: 4 or 16 bytes.
struct IP {
  std::array<unsigned char, 16> bytes{};
  int len = 0;  // 4 or 16
};

std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                              0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.len = 4;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.len == 4) return ip.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

bool PrefixMatch(const IP& net, int bits, const IP& ip) {
  if (net.len != ip.len) return false;
  for (int i = 0; i < net.len && bits > 0; ++i, bits -= 8) {
    // With 20 bits the first two bytes are compared in full, and the third has 4 bits left: 0xFF
    // << 4, cut to a byte, gives 0xF0. Zero bits match every address of the same family.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port" (brackets dropped); fails without a
// port.
bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() ||
        s[close + 1] != ':') {
      return false;
    }
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address such as "::1"; it is refused
  // here so that the caller takes the whole text as the host.
  if (colon == std::string::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

// Whether NO_PROXY exempts host:port (host lower case).
bool NoProxyMatches(const std::string& no_proxy, const std::string& host,
                    const std::string& port) {
  std::optional<IP> ip = ParseIP(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string p = base::ToLowerASCII(base::TrimSpace(
        std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    // An IP network: a.b.c.d/n or v6/n.
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto net = ParseIP(p.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(p.c_str() + slash + 1, &end, 10);
      if (net && end && *end == '\0' && slash + 1 < p.size() && bits >= 0 &&
          bits <= net->len * 8) {
        if (ip && PrefixMatch(*net, static_cast<int>(bits), *ip)) return true;
      }
      continue;
    }
    std::string phost = p, pport;
    if (std::string h, pt; SplitHostPort(p, h, pt)) {
      if (h.empty()) continue;
      phost = h;
      pport = pt;
    }
    if (auto pip = ParseIP(phost)) {
      if (ip && ip->len == pip->len &&
          std::memcmp(ip->bytes.data(), pip->bytes.data(), ip->len) == 0 &&
          (pport.empty() || pport == port)) {
        return true;
      }
      continue;
    }
    if (phost.empty()) continue;
    // "example.com" matches it and its sub-domains; ".example.com" and
    // "*.example.com" only the sub-domains.
    if (phost.starts_with("*.")) phost = phost.substr(1);
    // "example.com" becomes ".example.com" with match_host set: "api.example.com" ends with it,
    // "example.com" equals it without the dot, and "notexample.com" fails because of the dot.
    bool match_host = phost[0] != '.';
    if (match_host) phost = "." + phost;
    if (host.ends_with(phost) || (match_host && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::string>> EnvProxy(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return std::optional<std::string>();
  std::string value;
  if (u->scheme == "https") {
    value = GetEnvAny("HTTPS_PROXY", "https_proxy");
  } else if (u->scheme == "http") {
    value = GetEnvAny("HTTP_PROXY", "http_proxy");
  }
  if (value.empty()) return std::optional<std::string>();
  auto proxy = ParseProxyValue(value);
  // The value is checked before any exemption, so a malformed proxy variable fails the request
  // even for localhost or a host listed in NO_PROXY.
  if (!proxy) return tl::unexpected(proxy.error());

  std::string host = base::ToLowerASCII(u->host);
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  if (host == "localhost") return std::optional<std::string>();
  if (auto ip = ParseIP(host); ip && IsLoopback(*ip)) {
    return std::optional<std::string>();
  }
  if (NoProxyMatches(GetEnvAny("NO_PROXY", "no_proxy"), host, port)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(*proxy);
}

base::Result<std::optional<std::string>> ProxyFunc(const std::string& url) {
  auto env = EnvProxy(url);
  if (!env || *env) return env;
  if (auto u = ParseURL(url)) {
    std::string host = base::ToLowerASCII(u->host);
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
      return std::optional<std::string>();
    }
  }
  return SystemProxy(url);
}

std::optional<std::string> HostPortUrl(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.find_first_of(" /\\") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string url = "http://" + std::string(t);
  auto p = ParseURL(url);
  if (!p || p->host.empty()) return std::nullopt;
  return url;
}

std::optional<std::string> ParseScutilProxy(std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    size_t sep = line.find(" : ");
    if (sep == std::string_view::npos || sep == 0) continue;
    // Both sides are trimmed, so an indented "  HTTPSPort : 8080" is stored as "HTTPSPort" with
    // "8080". A key that appears twice keeps its last value.
    kv[std::string(base::TrimSpace(line.substr(0, sep)))] =
        std::string(base::TrimSpace(line.substr(sep + 3)));
  }
  for (const char* prefix : {"HTTPS", "HTTP"}) {
    std::string p(prefix);
    auto enable = kv.find(p + "Enable");
    auto host = kv.find(p + "Proxy");
    auto port = kv.find(p + "Port");
    if (enable == kv.end() || !enable->second.starts_with("1") ||
        host == kv.end() || port == kv.end()) {
      continue;
    }
    return HostPortUrl(host->second + ":" + port->second);
  }
  return std::nullopt;
}

}  // namespace update
