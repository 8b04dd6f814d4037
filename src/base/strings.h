// Text helpers shared by every part of the program: quoting, escaping for
// URLs, number and flag formatting, UTF-8 walking.
#ifndef PAPERTRIM_BASE_STRINGS_H_
#define PAPERTRIM_BASE_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace base {

// One decoded UTF-8 sequence. An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF decodes as U+FFFD of size 1.
struct Rune {
  char32_t value;
  size_t size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// `s` cut to its first `max_runes` code points followed by "…" when longer
// (an invalid byte counts as one); for text from outside shown in messages
// and logs.
std::string TruncateRunes(std::string_view s, size_t max_runes);

// The longest start of `s` of at most `max_bytes` bytes that ends between
// two code points (an invalid byte counts as one), for names that must fit
// a byte limit.
std::string_view CutToBytes(std::string_view s, size_t max_bytes);

// Whether a code point is shown as itself by Quote: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Control, format, separator
// (other than U+0020), private-use, surrogate and non-character code points
// are not. Unassigned code points count as printable.
bool IsPrint(char32_t r);

// A double-quoted text with backslash escapes, the "%q" of the log and of the
// JSON error replies: `"` and `\` escaped with a backslash; \a \b \f \n \r \t
// \v; other bytes below 0x20, DEL and invalid UTF-8 bytes as \xHH; other
// non-printable code points as \uHHHH or \UHHHHHHHH; every printable code
// point, Chinese included, as it is.
std::string Quote(std::string_view s);

// "true" / "false", the "%v" of a flag.
inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// `value` with exactly `decimals` digits after the point ("%.1f"), rounded
// half to even on the binary value as printf does.
std::string FormatFixed(double value, int decimals);
// A file size for people: "N KB" (at least 1) under 1 MB, else "N.N MB"
// (decimal units, as the results' figures everywhere).
std::string FormatSize(int64_t bytes);
// How a size changed, as the page and both reports write it: "↓ N%" for a
// result no larger than `orig` (N = (1 - now / orig) * 100 rounded), "变大 N%"
// for a larger one (N rounded, at least 1), "↓ 0%" when orig < 1.
std::string FormatChange(Lang lang, int64_t orig, int64_t now);

// Query escaping for links: letters, digits, "-", ".", "_", "~" stay; a space
// becomes "+"; every other byte (the "/" and all bytes of non-ASCII
// characters included) becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Path-segment escaping for the "filename*" of downloads: letters, digits and
// "-", ".", "_", "~", "$", "&", "+", ":", "=", "@" stay; every other byte
// becomes "%" and two upper-case hex digits.
std::string PathSegmentEscape(std::string_view s);

// Decodes %HH escapes and "+" (as a space) of a query value. Returns false,
// leaving `out` unspecified, on a malformed escape.
bool QueryUnescape(std::string_view s, std::string& out);

std::string ToLowerASCII(std::string_view s);
bool EqualsIgnoreCaseASCII(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);

}  // namespace base

#endif  // PAPERTRIM_BASE_STRINGS_H_
