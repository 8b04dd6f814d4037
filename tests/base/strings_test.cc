/*
 * Pins the exact output of the text helpers, mostly by running tables of named rows through one
 * function and comparing whole strings. Each row's name or input is streamed into the failure
 * message, and a failed row does not stop the loop, so one run shows each broken row. The tests
 * keep no state between them and can run in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Case {
  const char* name;
  // A std::string, not a char pointer, so that a row can start with a NUL byte; that row passes
  // its length, 4, explicitly.
  std::string in;
  std::string want;
};

// Well-formed but unprintable characters come out as code points, malformed bytes one by one as
// \x. U+FFFD in the input is valid and stays, so decoding to U+FFFD cannot alone mean bad input.
TEST(QuoteTest, Table) {
  // Inputs ending in a separate "b" are split because a hex escape would swallow that b as another
  // digit.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc 123", R"("abc 123")"},
      {"quotes and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"common controls", "a\nb\rc\td\ae\bf\fg\vh",
       R"("a\nb\rc\td\ae\bf\fg\vh")"},
      {"other control bytes", std::string("\x00\x01\x1b\x7f", 4),
       R"("\x00\x01\x1b\x7f")"},
      {"chinese stays", "图片已压缩：第3页", R"("图片已压缩：第3页")"},
      {"emoji stays", "✅🔴", R"("✅🔴")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
      {"private use plane", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"invalid bytes",
       "a\xff\xfe"
       "b",
       R"("a\xff\xfeb")"},
      {"truncated sequence", "\xe5\x9b", R"("\xe5\x9b")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate half", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"replacement char is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

// Escaping works on UTF-8 bytes: 均 becomes %E5%9D%87. A literal plus must become %2B because a
// bare plus stands for a space.
TEST(EscapeTest, QueryEscape) {
  const Case cases[] = {
      {"unreserved kept", "aZ09-._~", "aZ09-._~"},
      {"space is plus", "a b", "a+b"},
      {"slash escaped", "2-均衡推荐/x.docx",
       "2-%E5%9D%87%E8%A1%A1%E6%8E%A8%E8%8D%90%2Fx.docx"},
      {"reserved", "a+b&c=d?e#f%", "a%2Bb%26c%3Dd%3Fe%23f%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.name;
}

// Here a space is %20 and plus stays itself; a slash is escaped so that it cannot split the
// segment.
TEST(EscapeTest, PathSegmentEscape) {
  const Case cases[] = {
      {"kept set", "aZ09-._~$&+:=@", "aZ09-._~$&+:=@"},
      {"space and slash", "a b/c", "a%20b%2Fc"},
      {"chinese", "报告.docx", "%E6%8A%A5%E5%91%8A.docx"},
      {"quote and percent", "\"%;", "%22%25%3B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathSegmentEscape(c.in), c.want) << c.name;
  }
}

TEST(EscapeTest, QueryUnescapeRoundTripAndMalformed) {
  std::string out;
  ASSERT_TRUE(QueryUnescape(QueryEscape("2-均衡 推荐/a+b.docx"), out));
  EXPECT_EQ(out, "2-均衡 推荐/a+b.docx");
  for (const char* bad : {"%", "%4", "%zz", "a%g0"}) {
    EXPECT_FALSE(QueryUnescape(bad, out)) << bad;
  }
}

TEST(StringsTest, FormatFixedRoundsLikePrintf) {
  EXPECT_EQ(FormatFixed(1.25, 1), "1.2");  // binary 1.25 ties to even
  EXPECT_EQ(FormatFixed(0.35, 1), "0.3");  // 0.34999... in binary
  EXPECT_EQ(FormatFixed(12.0, 0), "12");
  EXPECT_EQ(FormatFixed(-3.14159, 4), "-3.1416");
  // STREQ compares the characters; EXPECT_EQ would compare pointers.
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

TEST(StringsTest, RunesAndCase) {
  EXPECT_EQ(RuneCount("证书abc"), 5u);
  // Each invalid byte counts as one rune.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  std::string s;
  AppendRune(s, U'图');
  AppendRune(s, 0xD800);  // not encodable: U+FFFD
  EXPECT_EQ(s, "图\xef\xbf\xbd");
  EXPECT_EQ(ToLowerASCII("LocalHost:8787"), "localhost:8787");
  EXPECT_TRUE(EqualsIgnoreCaseASCII("A.HTML", "a.html"));
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
}

// Units are decimal, and zero still shows as 1 KB.
TEST(StringsTest, FormatSizeForPeople) {
  EXPECT_EQ(FormatSize(0), "1 KB");
  EXPECT_EQ(FormatSize(1499), "1 KB");
  EXPECT_EQ(FormatSize(1500), "2 KB");
  EXPECT_EQ(FormatSize(999499), "999 KB");
  EXPECT_EQ(FormatSize(1000000), "1.0 MB");
  EXPECT_EQ(FormatSize(1250000), "1.2 MB");  // half to even, as printf
  EXPECT_EQ(FormatSize(227000000), "227.0 MB");
}

// The percentage is relative to the original: 940,000 saved of 2,000,000 is 47%. Growth shows at
// least 1%; an original of zero or less has no ratio and gives 0%.
TEST(StringsTest, FormatChangeSaysWhetherAResultGrew) {
  struct Case {
    const char* name;
    int64_t orig, now;
    std::string_view want;
  } cases[] = {
      {"shrunk", 2'000'000, 1'060'000, "↓ 47%"},
      {"unchanged", 7, 7, "↓ 0%"},
      {"shrunk a hair", 1'000'000, 999'000, "↓ 0%"},
      {"grown", 1'000'000, 1'030'000, "变大 3%"},
      {"grown a hair: never 0", 1'000'000, 1'000'001, "变大 1%"},
      {"doubled", 500, 1'000, "变大 100%"},
      {"empty original", 0, 123, "↓ 0%"},
      {"negative original", -5, 10, "↓ 0%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatChange(Lang::kZh, c.orig, c.now), c.want) << c.name;
  }
}

// 证 and 书 take three bytes each, so a limit of 5 falls inside 书 and leaves only 证.
TEST(StringsTest, CutToBytesEndsBetweenCharacters) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"证书abc", 100, "证书abc"}, {"证书abc", 6, "证书"},
      {"证书abc", 5, "证"},        {"证书abc", 2, ""},
      {"ab\xff证", 3, "ab\xff"},   {"", 4, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutToBytes(c.in, c.max), c.want) << c.in << " " << c.max;
  }
}

}  // namespace
}  // namespace base
