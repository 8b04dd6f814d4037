// The words the user reads, in each language the program speaks.
//
// Every user-visible text of the page, the reports, the service's replies and
// the command line lives in one table per language (texts/zh.json,
// texts/en.json, built into the program), under a key such as
// "cli.usage_error". A table entry is a format in fmt's syntax; "{}" takes
// the next argument, "{0}" a given one, so a language may put the arguments
// in its own order:
//
//   zh: "端口 {}-{} 均被占用"          en: "Ports {}-{} are all in use"
//
// Text that is made in one place and shown in another (an error, a warning,
// a job's status) travels as a Phrase, which holds its words in every
// language; whoever shows it picks the reader's language at that moment:
//
//   Phrase p = Say("server.ports_busy", 8787, 8791);
//   reply(p.in(request_lang));
//
// Text shown at once, in a language already known, is made with SayIn.
//
// The tables are read once, on first use, from every thread alike.
#ifndef PAPERTRIM_BASE_TEXT_H_
#define PAPERTRIM_BASE_TEXT_H_

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// The languages the program speaks. kZh is the one it spoke first: it is
// what a reader gets who asked for nothing.
enum class Lang { kZh, kEn };
inline constexpr std::array<Lang, 2> kLangs = {Lang::kZh, Lang::kEn};

// "zh" / "en": the names in flags, URLs, the page's storage and logs.
std::string_view LangName(Lang lang);
// The language named "zh" or "en" (any case); nullopt for anything else.
std::optional<Lang> ParseLang(std::string_view name);
// The language of a locale value such as "zh_CN.UTF-8" or a browser's
// "zh-Hans": Chinese when it starts with "zh" (any case), English otherwise.
Lang LangOfLocale(std::string_view locale);
// The language of this process's environment: the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty decides, as for any other
// program; English when none is.
Lang LangOfEnvironment();

// The table entry for `key` in `lang`. A key missing from `lang` falls back
// to the Chinese table, and one missing there to the key itself, so that a
// slip shows as a readable key, never as a crash.
std::string_view Template(Lang lang, std::string_view key);
// Every key of `lang`'s table, in order, for the tests that hold the tables
// to each other.
std::vector<std::string> TableKeys(Lang lang);
// The table of `lang` as the JSON text of one object {key: entry}; the page
// gets its words this way.
std::string_view TableJSON(Lang lang);

class Phrase;

namespace text_internal {
// What an argument of Say shows in `lang`: a Phrase its words in that
// language, anything else itself.
template <typename T>
const T& In(Lang, const T& value) {
  return value;
}
const std::string& In(Lang lang, const Phrase& phrase);
// The format of `key` in `lang` applied to `args`; on a format that does
// not fit its arguments (a table mistake the key test is there to catch),
// the key and the arguments as they are.
std::string Format(Lang lang, std::string_view key, fmt::format_args args);
}  // namespace text_internal

// A text in every language. Cheap enough to copy for what it carries (a
// message, a warning); immutable once made except by appending.
class Phrase {
 public:
  Phrase() = default;

  // The same words in every language: a file name, a number, what a system
  // or a library said in its own words.
  static Phrase Same(std::string text);

  // The words in `lang`.
  const std::string& in(Lang lang) const {
    return texts_[static_cast<size_t>(lang)];
  }
  bool empty() const;

  // Appends `other`'s words in each language to this phrase's.
  Phrase& operator+=(const Phrase& other);
  friend Phrase operator+(Phrase a, const Phrase& b) { return a += b; }

  friend bool operator==(const Phrase&, const Phrase&) = default;

 private:
  template <typename... Args>
  friend Phrase Say(std::string_view key, const Args&... args);

  std::array<std::string, kLangs.size()> texts_;
};

// The table entry `key` filled with `args` in every language. An argument
// that is itself a Phrase is shown in each language in that language.
template <typename... Args>
Phrase Say(std::string_view key, const Args&... args) {
  Phrase phrase;
  for (Lang lang : kLangs) {
    phrase.texts_[static_cast<size_t>(lang)] = text_internal::Format(
        lang, key, fmt::make_format_args(text_internal::In(lang, args)...));
  }
  return phrase;
}

// The table entry `key` filled with `args` in `lang` alone.
template <typename... Args>
std::string SayIn(Lang lang, std::string_view key, const Args&... args) {
  return text_internal::Format(
      lang, key, fmt::make_format_args(text_internal::In(lang, args)...));
}

}  // namespace base

#endif  // PAPERTRIM_BASE_TEXT_H_
