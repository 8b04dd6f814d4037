/*
 * Compares encoded JSON byte for byte, from single strings and numbers up to nested values in
 * compact and indented form. The same escaping and number rules are expected at every level, and
 * the type of object decides the key order. Parsing is checked only for its mode without
 * exceptions.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(JsonTest, StringEscapes) {
  struct Case {
    const char* name;
    // Some inputs are split into two literals because a hex escape would otherwise swallow a
    // following b. In the last row 0xff becomes one replacement character and the cut-off sequence
    // e5 9b becomes two, one for each byte.
    std::string in, want;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"html sensitive", "<img src=x onerror=alert(1)>&",
       R"("\u003cimg src=x onerror=alert(1)\u003e\u0026")"},
      {"controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"DEL kept", "\x7f", "\"\x7f\""},
      {"chinese kept", "压缩质量报告", R"("压缩质量报告")"},
      {"line separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"invalid utf8", "a\xff" "b\xe5\x9b", R"("a\ufffdb\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want) << c.name;
}

TEST(JsonTest, Numbers) {
  struct Case {
    double in;
    // Plain digits are used from 1e-6 up to below 1e21, an exponent outside that: 1e20 is written
    // out, 1e21 is not. JSON has no NaN or infinity, so both become null.
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},         {-2.5, "-2.5"},
      {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},   {1.5e-9, "1.5e-9"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonTest, MapsSortKeysRecordsKeepOrder) {
  Json map = Json::object();
  map["total"] = 2;
  map["ok"] = true;
  map["lines"] = Json::array({"a", "<b>"});
  map["file"] = "/tmp/x.log";
  map["ratio"] = 0.5;
  map["none"] = nullptr;
  EXPECT_EQ(EncodeJson(map),
            R"({"file":"/tmp/x.log","lines":["a","\u003cb\u003e"],)"
            R"("none":null,"ok":true,"ratio":0.5,"total":2})");

  // Unlike the map above, this type writes keys in the order they were added, so Zeta stays before
  // Alpha.
  OrderedJson rec = OrderedJson::object();
  rec["Zeta"] = 1;
  rec["Alpha"] = OrderedJson::array();
  rec["Mid"] = OrderedJson::object();
  EXPECT_EQ(EncodeJson(rec), R"({"Zeta":1,"Alpha":[],"Mid":{}})");
}

TEST(JsonTest, IndentedLayout) {
  OrderedJson rec = OrderedJson::object();
  rec["Zeta"] = 1;
  // Empty containers stay on one line even when indented.
  rec["Empty"] = OrderedJson::array();
  rec["None"] = OrderedJson::object();
  rec["List"] = OrderedJson::array({"a&b", OrderedJson::array({1.5})});
  rec["Obj"] = OrderedJson::object();
  rec["Obj"]["k"] = false;
  EXPECT_EQ(EncodeJsonIndent(rec, "  "),
            "{\n"
            "  \"Zeta\": 1,\n"
            "  \"Empty\": [],\n"
            "  \"None\": {},\n"
            "  \"List\": [\n"
            "    \"a\\u0026b\",\n"
            "    [\n"
            "      1.5\n"
            "    ]\n"
            "  ],\n"
            "  \"Obj\": {\n"
            "    \"k\": false\n"
            "  }\n"
            "}");
  // A bare number has nothing to indent, so no line break is added.
  EXPECT_EQ(EncodeJsonIndent(Json(3), "\t"), "3");
  EXPECT_EQ(EncodeJsonIndent(Json::array({1, 2}), "\t"), "[\n\t1,\n\t2\n]");
}

TEST(JsonTest, ParsingNeverThrows) {
  // The false argument turns exceptions off; bad input then gives a discarded value that the
  // caller must test for.
  EXPECT_TRUE(Json::parse("{bad", nullptr, false).is_discarded());
  EXPECT_EQ(Json::parse(R"({"a":[1,2]})", nullptr, false)["a"][1], 2);
}

}  // namespace
}  // namespace base
