#include "app/flags.h"

#include <string_view>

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
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    t.kind = FlagToken::Kind::kBadSyntax;
    return t;
  }
  t.kind = FlagToken::Kind::kFlag;
  const size_t eq = body.find('=');
  t.name = std::string(body.substr(0, eq));
  t.has_value = eq != std::string_view::npos;
  if (t.has_value) t.value = std::string(body.substr(eq + 1));
  return t;
}

std::optional<std::string> FlagScanner::TakeValue() {
  if (Done()) return std::nullopt;
  return args_[at_++];
}

}  // namespace app
