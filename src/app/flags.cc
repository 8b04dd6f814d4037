/*
 * Splits a command line into tokens and checks the values of the shared flags. Next() and
 * TakeValue() advance the same index, so a flag's value has to be taken before the following
 * Next(), or it would be read as an item of its own. The value parsers write their output only
 * after every check has passed.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/memory.h"
#include "base/strings.h"
#include "base/text.h"

namespace app {

FlagToken FlagScanner::Next() {
  FlagToken t;
  t.text = args_[at_++];
  if (only_arguments_ || t.text.size() < 2 || t.text[0] != '-') {
    t.kind = FlagToken::Kind::kArgument;
    return t;
  }
  if (t.text == "--") {
    only_arguments_ = true;
    t.kind = FlagToken::Kind::kEndOfFlags;
    return t;
  }
  std::string_view body(t.text);
  body.remove_prefix(body.starts_with("--") ? 2 : 1);
  // Rejects what is left without a usable name: "---x" leaves "-x" and "-=x" leaves "=x".
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    t.kind = FlagToken::Kind::kBadSyntax;
    return t;
  }
  t.kind = FlagToken::Kind::kFlag;
  const size_t eq = body.find('=');
  // Without "=", eq is npos and substr keeps the whole body. "--port=" gives the name "port" and
  // an empty value with has_value set, so TakeFlagValue leaves the next item alone.
  t.name = std::string(body.substr(0, eq));
  t.has_value = eq != std::string_view::npos;
  if (t.has_value) t.value = std::string(body.substr(eq + 1));
  return t;
}

std::optional<std::string> FlagScanner::TakeValue() {
  if (Done()) return std::nullopt;
  return args_[at_++];
}

std::optional<base::Phrase> TakeFlagValue(FlagScanner& scan, FlagToken& t) {
  if (t.has_value) return std::nullopt;
  std::optional<std::string> next = scan.TakeValue();
  if (!next) return base::Say("cli.flag_needs_value", t.name);
  t.value = std::move(*next);
  return std::nullopt;
}

std::optional<base::Phrase> ParseMemoryFlag(std::string_view value,
                                            int64_t& bytes) {
  int64_t mb = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, mb);
  // from_chars stops at the first character it can't use, so "512x" is caught by ptr != end.
  if (ec != std::errc() || ptr != end || mb < kMinMemoryMB ||
      mb > kMaxMemoryMB) {
    return base::Say("cli.bad_memory", base::Quote(value), kMinMemoryMB,
                     kMaxMemoryMB);
  }
  // The range check bounds the shift: 256 becomes 268435456, and the maximum 2^20 becomes 2^40.
  bytes = mb << 20;
  return std::nullopt;
}

std::optional<base::Phrase> ParsePortFlag(const std::string& value, int& port) {
  // strtoll sets errno on overflow but never clears it, so an older error would reject a good
  // value.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(value.c_str(), &end, 0);
  if (value.empty() || errno != 0 || end != value.c_str() + value.size() ||
      n < INT_MIN || n > INT_MAX) {
    return base::Say("cli.bad_port", base::Quote(value));
  }
  port = static_cast<int>(n);
  return std::nullopt;
}

std::string FlagUsage(std::string_view syntax, std::string_view description) {
  std::string usage = fmt::format("  -{}\n", syntax);
  for (std::string_view rest = description; !rest.empty();) {
    const size_t end = rest.find('\n');
    usage += fmt::format("    \t{}\n", rest.substr(0, end));
    // Skips the newline too, so a description ending in one adds no blank line.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return usage;
}

std::string MemoryFlagUsage(base::Lang lang) {
  return FlagUsage("mem MB", base::SayIn(lang, "cli.usage_mem",
                                         base::kDefaultMemoryBudget >> 20));
}

}  // namespace app
