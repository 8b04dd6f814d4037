// The command-line syntax both programs share: "-name", "--name",
// "-name=value" and "-name value" (for flags that take one); "--" ends the
// flags; anything else not starting with "-" (and "-" alone) is an
// argument. What each flag means, and its error texts, stay with the
// program, except for the values both programs take (see TakeFlagValue
// and below).
//
//   app::FlagScanner scan(args);
//   while (!scan.Done()) {
//     app::FlagToken t = scan.Next();
//     if (t.kind == app::FlagToken::Kind::kFlag && t.name == "port") {
//       std::optional<base::Phrase> error = app::TakeFlagValue(scan, t);
//       if (!error) error = app::ParsePortFlag(t.value, port);
//       ...
#ifndef PAPERTRIM_APP_FLAGS_H_
#define PAPERTRIM_APP_FLAGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace app {

struct FlagToken {
  enum class Kind {
    kFlag,        // name, and value when has_value ("-name=value")
    kArgument,    // text: not a flag, or anything after "--"
    kEndOfFlags,  // "--"
    kBadSyntax,   // text: "---x", "-=x", "--"-prefixed nothing
  };
  Kind kind = Kind::kArgument;
  std::string name;
  std::string value;
  bool has_value = false;
  std::string text;  // the item as given
};

class FlagScanner {
 public:
  explicit FlagScanner(const std::vector<std::string>& args) : args_(args) {}

  bool Done() const { return at_ >= args_.size(); }
  // The next item. REQUIRES: !Done().
  FlagToken Next();
  // The item after a flag that takes a value and was given without "=":
  // consumed whatever it looks like; nullopt at the end.
  std::optional<std::string> TakeValue();

 private:
  const std::vector<std::string>& args_;
  size_t at_ = 0;
  bool only_arguments_ = false;
};

// The flag values both programs take. Each function below returns a usage
// error as its text, the same in both programs (quoted below as the Chinese
// table has it), or nullopt when there is none; on an error its outputs are
// left as they were.

// Sets t.value to the value of flag `t`, which takes one: what followed
// "=", else the next item of `scan` (consumed whatever it looks like).
// Error "flag needs an argument: -<name>" when no item is left.
std::optional<base::Phrase> TakeFlagValue(FlagScanner& scan, FlagToken& t);

// The value of "-mem": whole megabytes (2^20 bytes) from kMinMemoryMB to
// kMaxMemoryMB, set in `bytes`. Error "invalid value "<value>" for flag
// -mem: whole MB from 256 to 1048576", the value quoted as base::Quote does.
inline constexpr int64_t kMinMemoryMB = 256;
inline constexpr int64_t kMaxMemoryMB = 1 << 20;
std::optional<base::Phrase> ParseMemoryFlag(std::string_view value,
                                            int64_t& bytes);

// The value of "-port": an int as C reads it (decimal, "0x" hex, "0"
// octal, with a sign), set in `port`; whether the port can be used is the
// service's to say. Error "invalid value "<value>" for flag -port: parse
// error".
std::optional<base::Phrase> ParsePortFlag(const std::string& value, int& port);

// One option of a usage text as both programs lay it out: "  -<syntax>"
// on a line of its own, then each line of `description` indented by four
// spaces and a tab (the layout that the manual page's test reads).
std::string FlagUsage(std::string_view syntax, std::string_view description);

// The help lines of "-mem" in `lang`, the same in both programs.
std::string MemoryFlagUsage(base::Lang lang);

}  // namespace app

#endif  // PAPERTRIM_APP_FLAGS_H_
