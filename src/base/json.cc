/*
 * Turns JSON values into text by walking them recursively and appending to one output string. A
 * single template serves both the sorted and the insertion-ordered value types, and a null indent
 * pointer selects the compact form. Strings and floating-point numbers go through their own
 * appenders, which callers can also use directly. Nothing is cleared on the way, so an appender
 * adds to whatever the output already holds.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Starts a new line at `depth` levels of `indent` (pretty form only).
void NewLine(std::string& out, const std::string_view* indent, int depth) {
  // Doing nothing in the compact form lets the encoder call this without testing the form itself.
  if (indent == nullptr) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += *indent;
}

// `indent` nullptr: the compact form.
template <typename J>
void Encode(std::string& out, const J& v,
            const std::string_view* indent = nullptr, int depth = 0) {
  using T = typename J::value_t;
  // Each nested array or object adds one level of recursion, so stack use grows with the depth of
  // the value.
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case T::number_float:
      AppendJsonDouble(out, v.template get<double>());
      return;
    case T::string:
      AppendJsonString(out, v.template get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        NewLine(out, indent, depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      // `first` is still true when there were no elements, which keeps an empty array as "[]" even
      // in the pretty form.
      if (!first) NewLine(out, indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        NewLine(out, indent, depth + 1);
        AppendJsonString(out, it.key());
        out += indent != nullptr ? ": " : ":";
        Encode(out, it.value(), indent, depth + 1);
      }
      if (!first) NewLine(out, indent, depth);
      out += '}';
      return;
    }
    // JSON has no form for raw bytes.
    case T::binary:
      out += "null";
      return;
  }
}

}  // namespace

// Copies unescaped text in runs: `start` marks the beginning of the pending run, and flush writes
// it out just before an escape. Each branch that writes an escape must then move `start` past the
// replaced input, or those bytes would appear twice.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  auto flush = [&](size_t upto) { out.append(s.substr(start, upto - start)); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' &&
                   c != '&';
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          // Control bytes without a short form and the three HTML characters land here. All are
          // below 0x80, so two hex digits suffice: "<" is 0x3c, giving 3 and c.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // The size tells a broken byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8 and is copied unchanged. Advancing by one byte lets decoding resume at the next.
    if (r.value == kRuneError && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Older JavaScript treats these two as line ends inside string literals, though JSON allows
    // them.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  // Writes the run after the last escape, or the whole string when nothing was escaped.
  flush(s.size());
  out += '"';
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // 64 bytes are enough: the fixed form is used only below 1e21 and from 1e-6 up, so neither form
  // comes near that length.
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded so that it prints as "0" and not with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(
      buf, buf + sizeof buf, v,
      exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  if (exp) {
    // "1e-07" -> "1e-7": a two-digit exponent loses its leading zero.
    size_t e = text.find('e');
    // A length of 4 from the "e" means sign and two digits. For "1e-07" this copies "1e-" and then
    // "7"; "1e+21" has no leading zero and "1e+100" is longer, so both stay as they are.
    if (e != std::string_view::npos && text.size() - e == 4 &&
        text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out += text[e + 3];
      return;
    }
  }
  out.append(text);
}

std::string EncodeJson(const Json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string EncodeJson(const OrderedJson& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string EncodeJsonIndent(const Json& value, std::string_view indent) {
  std::string out;
  Encode(out, value, &indent);
  return out;
}

std::string EncodeJsonIndent(const OrderedJson& value,
                             std::string_view indent) {
  std::string out;
  Encode(out, value, &indent);
  return out;
}

}  // namespace base
