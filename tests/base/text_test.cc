/*
 * Holds the two language tables to each other and to the sources that use them, then checks phrase
 * filling, error wrapping and the choice of language. The table tests list keys with TableKeys,
 * fetch entries with Template and search the source tree on disk, so that tree must be present
 * when the tests run. A key or argument present in one language only fails here instead of
 * reaching a reader. The environment test changes variables of the whole process and leaves them
 * unset.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/strings.h"
#include "testing/testing.h"

namespace base {
namespace {

// The arguments an entry takes: for each argument index, the format spec it
// is shown with ("" for plain "{}"), so that two languages' entries can be
// held to taking the same arguments of the same kinds. Fails on text that
// fmt could not read.
struct Placeholders {
  // A set per index, since one argument may be shown several times. Repeats and order drop out of
  // the comparison, so a translation may move its arguments around.
  std::map<int, std::set<std::string>> specs;
  bool ok = true;
};

// Scans once from left to right, numbering plain braces in order. "{} {:.0f}" and "{1:.0f} {0}"
// both give 0 with "" and 1 with ":.0f", so they count as equal.
Placeholders ReadPlaceholders(std::string_view entry) {
  Placeholders p;
  int next = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    // The brace that closes a placeholder is skipped below, so one met here is either half of an
    // escaped pair or a stray.
    if (c == '}') {
      if (i + 1 < entry.size() && entry[i + 1] == '}') {
        ++i;
        continue;
      }
      p.ok = false;
      return p;
    }
    if (c != '{') continue;
    if (i + 1 < entry.size() && entry[i + 1] == '{') {
      ++i;
      continue;
    }
    const size_t end = entry.find('}', i);
    if (end == std::string_view::npos) {
      p.ok = false;
      return p;
    }
    std::string_view inside = entry.substr(i + 1, end - i - 1);
    const size_t colon = inside.find(':');
    std::string_view index = inside.substr(0, colon);
    std::string spec(colon == std::string_view::npos ? ""
                                                     : inside.substr(colon));
    // An explicit index must be a number: std::stoi throws on a named argument.
    const int n = index.empty() ? next++ : std::stoi(std::string(index));
    p.specs[n].insert(spec);
    i = end;
  }
  return p;
}

TEST(TextTablesTest, BothLanguagesHaveTheSameKeysTakingTheSameArguments) {
  const std::vector<std::string> zh = TableKeys(Lang::kZh);
  const std::vector<std::string> en = TableKeys(Lang::kEn);
  // Stops here because two empty tables would agree with each other and pass the checks below.
  ASSERT_FALSE(zh.empty()) << "the Chinese table did not load";
  const std::set<std::string> zh_set(zh.begin(), zh.end());
  const std::set<std::string> en_set(en.begin(), en.end());
  // The set drops duplicates, so a smaller size means a repeated key.
  EXPECT_EQ(zh_set.size(), zh.size()) << "a key twice in texts/zh.json";
  EXPECT_EQ(en_set.size(), en.size()) << "a key twice in texts/en.json";
  for (const std::string& key : zh_set) {
    EXPECT_TRUE(en_set.contains(key)) << key << " is missing in English";
  }
  for (const std::string& key : en_set) {
    EXPECT_TRUE(zh_set.contains(key)) << key << " is missing in Chinese";
  }
  for (const std::string& key : zh_set) {
    // Already reported above; comparing arguments too would only add a second, misleading failure.
    if (!en_set.contains(key)) continue;
    const Placeholders z = ReadPlaceholders(Template(Lang::kZh, key));
    const Placeholders e = ReadPlaceholders(Template(Lang::kEn, key));
    EXPECT_TRUE(z.ok) << key << ": the Chinese entry is not a valid format";
    EXPECT_TRUE(e.ok) << key << ": the English entry is not a valid format";
    EXPECT_EQ(z.specs, e.specs)
        << key << ": the two entries take different arguments";
    EXPECT_FALSE(Template(Lang::kEn, key).empty()) << key;
  }
}

// English words are written for English readers: no Chinese character
// slips into the English table.
TEST(TextTablesTest, TheEnglishTableHasNoChineseCharacters) {
  for (const std::string& key : TableKeys(Lang::kEn)) {
    const std::string_view entry = Template(Lang::kEn, key);
    // The step is the size of the decoded rune, so the loop relies on DecodeRune giving at least 1
    // while text remains.
    for (size_t i = 0; i < entry.size();) {
      const Rune r = DecodeRune(entry, i);
      // The first range takes in CJK punctuation, kana and the common ideographs, the second the
      // fullwidth forms, so a comma such as U+FF0C is caught as well.
      EXPECT_FALSE((r.value >= 0x3000 && r.value <= 0x9FFF) ||
                   (r.value >= 0xFF00 && r.value <= 0xFFEF))
          << key << ": " << entry;
      i += r.size;
    }
  }
}

// Every key the program asks for is in the tables: the C++ sources ask
// through Say/SayIn, the page through t("...").
TEST(TextTablesTest, EveryKeyTheProgramUsesIsInTheTables) {
  // One table is enough, since the first test holds both to the same keys.
  const std::vector<std::string> keys = TableKeys(Lang::kZh);
  const std::set<std::string> known(keys.begin(), keys.end());
  // The optional group skips a simple first argument, as in SayIn(lang, "size.grew"), which
  // captures size.grew. It takes no comma, parenthesis or quote, and a key must be a literal with
  // a dot in it; keys built at run time are not seen.
  const RE2 cc_use(R"re(\bSay(?:In)?\(\s*(?:[^,()"]*,\s*)?"([a-z0-9_]+\.[a-z0-9_.]+)")re");
  const RE2 page_use(R"re(\bt\(\s*['"]([a-z0-9_]+\.[a-z0-9_.]+)['"])re");
  int uses = 0;
  const std::filesystem::path root = testing_util::SourceDir();
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root / "src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    auto text = ReadFile(entry.path().string());
    ASSERT_TRUE(text) << entry.path();
    // Examples in comments are not uses.
    std::string code;
    for (std::string_view rest = *text; !rest.empty();) {
      // Without a final newline find gives npos, and the minimum makes the last line end at the
      // end of the text.
      const size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const size_t start = line.find_first_not_of(" \t");
      // Only lines that start with // are dropped; a comment after code is still searched.
      if (start != std::string_view::npos && line.substr(start, 2) == "//") {
        continue;
      }
      code.append(line);
      // The newline goes back in so that tokens of neighbouring lines stay apart, while \s in the
      // pattern still matches a call broken across lines.
      code += '\n';
    }
    // Only a view into code, which must stay unchanged while FindAndConsume moves the view past
    // each match.
    re2::StringPiece rest(code);
    std::string key;
    while (RE2::FindAndConsume(&rest, cc_use, &key)) {
      ++uses;
      EXPECT_TRUE(known.contains(key))
          << key << " (" << entry.path().filename() << ") is not in the tables";
    }
  }
  auto page = ReadFile((root / "web" / "index.html").string());
  ASSERT_TRUE(page);
  re2::StringPiece rest(*page);
  std::string key;
  while (RE2::FindAndConsume(&rest, page_use, &key)) {
    ++uses;
    EXPECT_TRUE(known.contains(key)) << key << " (page) is not in the tables";
  }
  // Guards against a pattern that matches nothing, which would let the test pass without checking
  // a key.
  EXPECT_GT(uses, 0) << "the search found no use at all";
}

TEST(TextTest, SayFillsEachLanguageAndShowsPhrasesInTheirLanguage) {
  // This phrase becomes an argument of the next one and must be filled in again for each language,
  // not fixed to one when passed.
  const Phrase what = Say("engine.memory_what_picture", "a.png");
  const Phrase p = Say("memory.too_large", what, 3.0, 1024.0);
  EXPECT_EQ(p.in(Lang::kZh), "处理图片a.png约需 3 MB 内存，超过内存上限 1024 MB");
  EXPECT_EQ(p.in(Lang::kEn),
            "Processing picture a.png needs about 3 MB of memory, more than "
            "the limit of 1024 MB");
  EXPECT_EQ(SayIn(Lang::kEn, "size.grew", 12), "12% larger");
  // Same gives one text for both languages, and + joins language by language.
  EXPECT_EQ((Phrase::Same("x: ") + Say("files.no_space")).in(Lang::kEn),
            "x: The disk is full");
}

TEST(TextTest, AMissingKeyOrAMisfitShowsTheKeyRatherThanFailing) {
  EXPECT_EQ(SayIn(Lang::kEn, "no.such_key"), "no.such_key");
  // "size.grew" takes one argument; none given.
  EXPECT_EQ(SayIn(Lang::kZh, "size.grew"), "size.grew");
}

TEST(TextTest, ErrorsCarryEveryLanguageThroughWrapping) {
  const Error cause(Say("files.no_space"), ErrorCode::kNoSpace);
  // Wrapping puts the prefix before the cause in each language and keeps the cause's code.
  const Error wrapped = Error::Wrap(Phrase::Same("out.docx: "), cause);
  EXPECT_EQ(wrapped.message(), "out.docx: 磁盘空间不足");
  EXPECT_EQ(wrapped.message(Lang::kEn), "out.docx: The disk is full");
  EXPECT_EQ(wrapped.code(), ErrorCode::kNoSpace);
}

// A locale starting with zh in either letter case means Chinese; the rest, even an empty one or a
// lone z, fall back to English.
TEST(LangTest, LocalesAndNames) {
  struct Case {
    const char* locale;
    Lang want;
  } cases[] = {{"zh_CN.UTF-8", Lang::kZh}, {"zh-Hans", Lang::kZh},
               {"ZH_tw", Lang::kZh},       {"en_US.UTF-8", Lang::kEn},
               {"C", Lang::kEn},           {"", Lang::kEn},
               {"de_DE", Lang::kEn},       {"z", Lang::kEn}};
  for (const Case& c : cases) {
    EXPECT_EQ(LangOfLocale(c.locale), c.want) << c.locale;
  }
  EXPECT_EQ(ParseLang("EN"), Lang::kEn);
  EXPECT_EQ(ParseLang("zh"), Lang::kZh);
  // An unknown name gives nullopt, not a default, so a caller can tell it from a real choice.
  EXPECT_EQ(ParseLang("fr"), std::nullopt);
  EXPECT_EQ(LangName(Lang::kEn), "en");
}

// LC_ALL goes before LC_MESSAGES, and that before LANG. An empty value counts as unset: in the
// fourth row LC_ALL is "" and LC_MESSAGES decides.
TEST(LangTest, TheEnvironmentDecidesInTheUsualOrder) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Lang want;
  } cases[] = {
      {nullptr, nullptr, nullptr, Lang::kEn},
      {nullptr, nullptr, "zh_CN.UTF-8", Lang::kZh},
      {"en_US.UTF-8", nullptr, "zh_CN.UTF-8", Lang::kEn},
      {"", "zh_CN.UTF-8", "en_US.UTF-8", Lang::kZh},
      {"zh_TW", "en_US", "en_US", Lang::kZh},
  };
  // Null removes the variable, which keeps unset and empty apart as separate cases.
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  for (const Case& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    // EXPECT rather than ASSERT, so a failed row still reaches the cleanup after the loop.
    EXPECT_EQ(LangOfEnvironment(), c.want)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-");
  }
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
}

}  // namespace
}  // namespace base
