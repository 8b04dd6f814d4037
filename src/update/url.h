// URL parsing for the update client (libcurl's URL parser underneath).
#ifndef PAPERTRIM_UPDATE_URL_H_
#define PAPERTRIM_UPDATE_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace update {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // as written, IPv6 without brackets; may be empty
  std::string port;    // as written; empty when absent
  std::string path;    // percent-decoded; "/" when absent
};

// Parses an absolute URL of any scheme. nullopt when it is malformed (no
// scheme, bad port, bad percent escape, control characters, ...).
std::optional<ParsedURL> ParseURL(std::string_view url);

// `ref` resolved against the absolute URL `base` (a Location header).
std::optional<std::string> ResolveURL(std::string_view base,
                                      std::string_view ref);

}  // namespace update

#endif  // PAPERTRIM_UPDATE_URL_H_
