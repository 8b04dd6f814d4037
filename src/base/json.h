// JSON output in one fixed dialect for every reply and report the program
// writes, whatever builds the value:
//
//   - nlohmann::json objects (std::map inside) come out with sorted keys;
//     nlohmann::ordered_json objects keep the order the fields were added in,
//     which is how records keep their declaration order;
//   - strings escape `"` and `\`, \b \f \n \r \t, other control bytes as
//     \u00XX, the HTML-sensitive "<", ">", "&" as \u003c \u003e \u0026, and
//     U+2028/U+2029; invalid UTF-8 bytes become U+FFFD;
//   - integers print as integers; other numbers in the shortest form that
//     reads back to the same double, with an exponent only below 1e-6 or from
//     1e21 on ("1e-7", "1e+21"); NaN and infinities, which JSON cannot hold,
//     print as null.
//
// Parsing is nlohmann's: `nlohmann::json::parse(text, nullptr, false)` never
// throws and returns a discarded value on bad input.
#ifndef PAPERTRIM_BASE_JSON_H_
#define PAPERTRIM_BASE_JSON_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);
// Appends a number as described above.
void AppendJsonDouble(std::string& out, double v);

// The compact encoding of a value, without a trailing line break.
std::string EncodeJson(const Json& value);
std::string EncodeJson(const OrderedJson& value);
// The same laid out on lines: every array element and object member on a
// line of its own, indented by one `indent` per level, ": " after a key;
// empty arrays and objects stay "[]" and "{}". No line prefix and no
// trailing line break.
std::string EncodeJsonIndent(const Json& value, std::string_view indent);
std::string EncodeJsonIndent(const OrderedJson& value, std::string_view indent);

}  // namespace base

#endif  // PAPERTRIM_BASE_JSON_H_
