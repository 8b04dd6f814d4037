// The command-line syntax both programs share: "-name", "--name",
// "-name=value" and "-name value" (for flags that take one); "--" ends the
// flags; anything else not starting with "-" (and "-" alone) is an
// argument. What each flag means, and its error texts, stay with the
// program.
//
//   app::FlagScanner scan(args);
//   while (!scan.Done()) {
//     app::FlagToken t = scan.Next();
//     if (t.kind == app::FlagToken::Kind::kFlag && t.name == "port") {
//       std::optional<std::string> v = t.has_value ? t.value :
//       scan.TakeValue();
//       ...
#ifndef PAPERTRIM_APP_FLAGS_H_
#define PAPERTRIM_APP_FLAGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The value of "-mem": whole megabytes (2^20 bytes) from kMinMemoryMB to
// kMaxMemoryMB; false for anything else.
inline constexpr int64_t kMinMemoryMB = 256;
inline constexpr int64_t kMaxMemoryMB = 1 << 20;
bool ParseMemoryMB(std::string_view value, int64_t& bytes);
// The help lines of "-mem", the same in both programs.
extern const char kMemoryFlagUsage[];

}  // namespace app

#endif  // PAPERTRIM_APP_FLAGS_H_
