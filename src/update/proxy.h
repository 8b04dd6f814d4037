// The proxy rule of every update request.
//
//   1. The environment: HTTPS_PROXY for https requests, HTTP_PROXY for http
//      ones (upper case first, then lower case), minus the hosts that
//      NO_PROXY names and minus localhost and loopback addresses. A proxy
//      named there, or a malformed value, is the final answer.
//   2. Otherwise "localhost", "127.0.0.1" and "::1" go direct.
//   3. Otherwise the system's proxy settings (SystemProxy): on macOS those
//      that `scutil --proxy` prints, the HTTPS entry before the HTTP entry;
//      on Linux there are none to read, so requests go direct.
#ifndef PAPERTRIM_UPDATE_PROXY_H_
#define PAPERTRIM_UPDATE_PROXY_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// The proxy for a request to `url`: a proxy URL ("http://host:port"), or
// nullopt for a direct connection. Fails when an environment variable holds
// an address that cannot be used. Thread-safe; on macOS it may run scutil
// (at most 2 s).
base::Result<std::optional<std::string>> ProxyFunc(const std::string& url);

// Step 1 alone: the environment's answer for `url` (nullopt: no proxy from
// the environment).
base::Result<std::optional<std::string>> EnvProxy(const std::string& url);

// Step 3 alone: the system proxy for `url`, nullopt for direct.
std::optional<std::string> SystemProxy(const std::string& url);

// Reads the output of `scutil --proxy`: lines of "key : value"; the HTTPS
// entry (HTTPSEnable starting with "1", HTTPSProxy, HTTPSPort) wins over the
// HTTP one. Returns the proxy as "http://host:port", or nullopt when no
// entry is enabled or the first enabled one names an unusable address.
std::optional<std::string> ParseScutilProxy(std::string_view text);

// "http://" + the trimmed "host:port", or nullopt when the text is empty,
// holds a space, "/" or "\", or does not parse with a host.
std::optional<std::string> HostPortUrl(std::string_view text);

}  // namespace update

#endif  // PAPERTRIM_UPDATE_PROXY_H_
