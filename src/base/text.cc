/*
 * Looks up a key in the table of a language and fills the entry with arguments. The embedded JSON
 * is parsed once, when TableOf is first called, and every later lookup reads the same constant
 * tables. Say and SayIn reach them through text_internal::Format, which asks Template for the
 * entry; a Phrase keeps one result per language. Tables and phrases are both indexed by the
 * numeric value of Lang, so its order, kLangs and the tables must agree.
 */
#include "base/text.h"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

namespace base {

// The tables as built into the program (texts/*.json, embedded at build
// time).
extern const unsigned char kTableZh[];
extern const size_t kTableZhSize;
extern const unsigned char kTableEn[];
extern const size_t kTableEnSize;

namespace {

struct Table {
  // A view of the embedded bytes, set before parsing, so TableJSON returns them even when no entry
  // could be read.
  std::string_view json;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> entries;
  std::vector<std::string> keys;  // in the file's order
};

Table Load(const unsigned char* bytes, size_t size) {
  Table table;
  table.json = std::string_view(reinterpret_cast<const char*>(bytes), size);
  // The tables are part of the program: a broken one is caught by the
  // tests, and here leaves the table empty (every text shows its key)
  // rather than stopping the program.
  auto parsed = nlohmann::ordered_json::parse(table.json, nullptr,
                                              /*allow_exceptions=*/false);
  // With exceptions off, a syntax error yields a discarded value, which is no object either.
  if (!parsed.is_object()) return table;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) continue;
    table.keys.push_back(key);
    table.entries.emplace(key, value.get<std::string>());
  }
  return table;
}

const Table& TableOf(Lang lang) {
  // In the order of Lang: kZh is 0, kEn is 1. A local static is initialised once even when several
  // threads arrive together.
  static const std::array<Table, kLangs.size()> tables = {
      Load(kTableZh, kTableZhSize), Load(kTableEn, kTableEnSize)};
  return tables[static_cast<size_t>(lang)];
}

}  // namespace

std::string_view LangName(Lang lang) {
  return lang == Lang::kZh ? "zh" : "en";
}

std::optional<Lang> ParseLang(std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::string n = lower(name);
  if (n == "zh") return Lang::kZh;
  if (n == "en") return Lang::kEn;
  return std::nullopt;
}

Lang LangOfLocale(std::string_view locale) {
  if (locale.size() >= 2 && (locale[0] == 'z' || locale[0] == 'Z') &&
      (locale[1] == 'h' || locale[1] == 'H')) {
    return Lang::kZh;
  }
  return Lang::kEn;
}

Lang LangOfEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable ends the search whatever it holds: LC_ALL=C gives English even
    // with LANG=zh_CN.UTF-8.
    if (value != nullptr && *value != '\0') return LangOfLocale(value);
  }
  return Lang::kEn;
}

std::string_view Template(Lang lang, std::string_view key) {
  const Table& table = TableOf(lang);
  if (auto it = table.entries.find(key); it != table.entries.end()) {
    return it->second;
  }
  // Recurses once at most, as the call for kZh ends at the key. That last result views the
  // caller's own key, so it must not outlive it.
  if (lang != Lang::kZh) return Template(Lang::kZh, key);
  return key;
}

std::vector<std::string> TableKeys(Lang lang) { return TableOf(lang).keys; }

std::string_view TableJSON(Lang lang) { return TableOf(lang).json; }

Phrase Phrase::Same(std::string text) {
  Phrase phrase;
  for (size_t i = 1; i < phrase.texts_.size(); ++i) phrase.texts_[i] = text;
  // Moved last, because the loop above still copies from `text`.
  phrase.texts_[0] = std::move(text);
  return phrase;
}

bool Phrase::empty() const {
  for (const std::string& t : texts_) {
    if (!t.empty()) return false;
  }
  return true;
}

Phrase& Phrase::operator+=(const Phrase& other) {
  for (size_t i = 0; i < texts_.size(); ++i) texts_[i] += other.texts_[i];
  return *this;
}

namespace text_internal {

// For a Phrase argument this overload wins over the template in the header; the reference lives as
// long as the phrase.
const std::string& In(Lang lang, const Phrase& phrase) {
  return phrase.in(lang);
}

std::string Format(Lang lang, std::string_view key, fmt::format_args args) {
  std::string_view format = Template(lang, key);
  try {
    return fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    return std::string(key);
  }
}

}  // namespace text_internal

}  // namespace base
