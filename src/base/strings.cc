/*
 * Walks UTF-8 text one sequence at a time, and builds quoted, escaped, cut and formatted text from
 * it. DecodeRune is the single decoder: RuneCount, Quote, CutToBytes and TruncateRunes advance by
 * the size it returns, which is at least 1 even for a bad byte, so their loops end on any input.
 * The URL, case and trimming helpers go byte by byte and compare against ASCII ranges, so the C
 * locale has no effect on them. Nothing is kept between calls; the only shared data are constant
 * tables.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace base {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsAlnumASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// Code points that Quote escapes although they are valid: categories Cc, Cf,
// Zs (but U+0020), Zl, Zp, Co, Cs. Sorted, inclusive ranges.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},    {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},    {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},  {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

}  // namespace

// REQUIRES: pos < s.size(), as the first byte is read unchecked. The lead byte gives the length
// and the top bits, and each further byte adds six: E4 B8 AD starts as 4, becomes 0x138, then
// U+4E2D with size 3.
Rune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; F5 and above
  // would exceed U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // Checked before the loop so that a sequence cut off by the end of `s` is not read past the
  // view.
  if (left < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  // `min` catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. Size 1 makes the caller go on at the very next byte, so those three bytes count as
  // three errors.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kRuneError, 1};
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and too large values have no UTF-8 form; replacing them keeps the appended bytes
  // valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

bool IsPrint(char32_t r) {
  if (r == 0x20) return true;
  if (r > 0x10FFFF) return false;
  // Non-characters U+nFFFE and U+nFFFF of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Finds the first range that starts after r; only the range before it can contain r. For U+00A9
  // that search stops at 0x00AD, the range before ends at 0x00A0, and so the sign is printable.
  auto it = std::upper_bound(
      std::begin(kNotPrintable), std::end(kNotPrintable), r,
      [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kNotPrintable)) return true;
  --it;
  return r > it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune rune = DecodeRune(s, i);
    char32_t r = rune.value;
    // The size tells a bad byte from a genuine U+FFFD in the text, which has the same value but
    // takes three bytes and is copied as it is.
    if (rune.size == 1 && r == kRuneError) {
      // A byte that starts no valid sequence.
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 15];
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(i, rune.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[r >> 4];
            out += kLowerHex[r & 15];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
          }
      }
    }
    i += rune.size;
  }
  out += '"';
  return out;
}

// The inner braces take `decimals` as the precision, which must not be negative: fmt throws on
// that.
std::string FormatFixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // The worst case, three characters for every byte.
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (IsAlnumASCII(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    // A space has no case of its own here and becomes %20, since "+" stands for itself: "a b+c"
    // gives "a%20b+c", where QueryEscape gives "a+b%2Bc".
    if (IsAlnumASCII(c) ||
        std::string_view("-._~$&+:=@").find(c) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// `s` must not view into `out`, which is cleared before `s` is read. The decoded bytes are not
// checked: they may include NUL or invalid UTF-8.
bool QueryUnescape(std::string_view s, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside `s`: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return false;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so the size test can settle a mismatch without making two copies.
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// The result views the caller's bytes and is valid only as long as they are; text of nothing but
// spaces gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string FormatSize(int64_t bytes) {
  if (bytes < 1000000) {
    // Adding 500 rounds to the nearest thousand: 1499 gives 1 and 1500 gives 2. Zero is lifted to
    // 1.
    return fmt::format("{} KB", std::max<int64_t>(1, (bytes + 500) / 1000));
  }
  return FormatFixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

std::string FormatChange(Lang lang, int64_t orig, int64_t now) {
  // Must come before the division, which a zero `orig` would break.
  if (orig < 1) return "↓ 0%";
  const double ratio = static_cast<double>(now) / static_cast<double>(orig);
  // Growth from 1000 to 1001 rounds to 0 percent and is raised to 1, so that it doesn't read as no
  // change. A shrink from 200 to 150 has ratio 0.75 and shows 25.
  if (now > orig) {
    return SayIn(lang, "size.grew",
                 std::max<long>(1, std::lround((ratio - 1) * 100)));
  }
  return fmt::format("↓ {}%", std::lround((1 - ratio) * 100));
}

std::string_view CutToBytes(std::string_view s, size_t max_bytes) {
  size_t end = 0;
  while (end < s.size()) {
    const size_t next = end + DecodeRune(s, end).size;
    // Stops before a code point that would cross the limit: a three-byte character with max_bytes
    // 2 gives an empty view.
    if (next > max_bytes) break;
    end = next;
  }
  return s.substr(0, end);
}

std::string TruncateRunes(std::string_view s, size_t max_runes) {
  size_t pos = 0;
  for (size_t n = 0; n < max_runes; ++n) {
    if (pos >= s.size()) return std::string(s);
    pos += DecodeRune(s, pos).size;
  }
  // Text of exactly max_runes code points ends here and gets no "…": with a limit of 3, "abc"
  // stays and "abcd" becomes "abc…". The mark comes on top of the limit.
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

}  // namespace base
