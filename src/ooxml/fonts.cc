#include "ooxml/fonts.h"

#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"

namespace ooxml {
namespace {

// The fonts every recipient can be assumed to have (Windows and Office
// defaults, Chinese and Western), lower case.
constexpr std::array<std::string_view, 69> kSystemFonts = {
    "微软雅黑",
    "microsoft yahei",
    "microsoft yahei ui",
    "微软雅黑 light",
    "microsoft yahei light",
    "宋体",
    "simsun",
    "新宋体",
    "nsimsun",
    "黑体",
    "simhei",
    "楷体",
    "kaiti",
    "仿宋",
    "fangsong",
    "隶书",
    "lisu",
    "幼圆",
    "youyuan",
    "等线",
    "等线 light",
    "dengxian",
    "dengxian light",
    "微软正黑体",
    "microsoft jhenghei",
    "microsoft jhenghei ui",
    "细明体",
    "mingliu",
    "新细明体",
    "pmingliu",
    "标楷体",
    "dfkai-sb",
    "ms gothic",
    "ms mincho",
    "ms pgothic",
    "ms pmincho",
    "meiryo",
    "yu gothic",
    "malgun gothic",
    "arial",
    "arial black",
    "arial narrow",
    "calibri",
    "calibri light",
    "cambria",
    "cambria math",
    "candara",
    "consolas",
    "constantia",
    "corbel",
    "times new roman",
    "courier new",
    "segoe ui",
    "segoe ui light",
    "segoe ui semibold",
    "segoe ui symbol",
    "tahoma",
    "verdana",
    "georgia",
    "trebuchet ms",
    "comic sans ms",
    "impact",
    "lucida console",
    "palatino linotype",
    "symbol",
    "wingdings",
    "webdings",
    "century gothic",
    "franklin gothic medium"};
static_assert(!kSystemFonts.back().empty(), "every slot of the list is filled");

const std::unordered_set<std::string_view>& SystemFontSet() {
  static const std::unordered_set<std::string_view> set(kSystemFonts.begin(),
                                                        kSystemFonts.end());
  return set;
}

// Names of character references are scanned this far at most; the longest
// one known ("hellip", "plusmn") has 6 letters.
constexpr size_t kMaxRefNameLen = 10;

constexpr std::string_view kSiblingSuffix = "_已去字体";

// Every pattern below is plain ASCII. They run in Latin-1 mode, byte by
// byte: on valid UTF-8 the matches are the same as in UTF-8 mode, and a
// stray invalid byte in an entry name or a part (which UTF-8 mode never
// matches, not even with [^"]) cannot hide a font file or a declaration.
RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  // A font file: an entry directly inside ppt/fonts/ or word/fonts/.
  RE2 font_file{R"(^(ppt|word)/fonts/[^/]+$)", PatternOptions()};
  // The presentation's list of embedded fonts, and one font in it.
  RE2 pres_font_list{R"((?s)<p:embeddedFontLst>.*?</p:embeddedFontLst>)",
                     PatternOptions()};
  RE2 pres_font{R"re(<p:font\b[^>]*?\btypeface\s*=\s*"([^"]*)")re",
                PatternOptions()};
  // One font of the Word font table (name, body), and an embedded-font
  // reference in its body.
  RE2 word_font{
      R"re((?s)<w:font\b[^>]*?\bw:name\s*=\s*"([^"]*)"[^>]*>(.*?)</w:font>)re",
      PatternOptions()};
  RE2 word_embed_ref{R"(<w:embed(?:Regular|Bold|Italic|BoldItalic)\b)",
                     PatternOptions()};
  // What the removal takes out of each part.
  RE2 pres_embed_attrs{
      R"re(\s+(?:embedTrueTypeFonts|saveSubsetFonts)\s*=\s*"[^"]*")re",
      PatternOptions()};
  RE2 word_embed_elem{R"(<w:embed(?:Regular|Bold|Italic|BoldItalic)\b[^>]*?/>)",
                      PatternOptions()};
  RE2 word_embed_switch{
      R"(<w:(?:embedTrueTypeFonts|saveSubsetFonts)\b[^>]*?/>)",
      PatternOptions()};
  RE2 font_default{
      R"re((?i)<Default\b[^>]*?\bExtension\s*=\s*"(?:fntdata|odttf)"[^>]*?/>)re",
      PatternOptions()};
  RE2 font_override{
      R"re(<Override\b[^>]*?\bPartName\s*=\s*"/(?:ppt|word)/fonts/[^"]*"[^>]*?/>)re",
      PatternOptions()};
  RE2 relationship{R"(<Relationship\b[^>]*?/>)", PatternOptions()};
  RE2 rel_type{R"re(\bType\s*=\s*"([^"]*)")re", PatternOptions()};
  RE2 rel_target{R"re(\bTarget\s*=\s*"([^"]*)")re", PatternOptions()};
  RE2 fonts_folder_target{R"re((^|/)fonts/[^/"]+$)re", PatternOptions()};
  RE2 rel_external{R"re(\bTargetMode\s*=\s*"External")re", PatternOptions()};

  Patterns() {
    for (const RE2* re :
         {&font_file, &pres_font_list, &pres_font, &word_font, &word_embed_ref,
          &pres_embed_attrs, &word_embed_elem, &word_embed_switch,
          &font_default, &font_override, &relationship, &rel_type, &rel_target,
          &fonts_folder_target, &rel_external}) {
      if (!re->ok()) {
        // Constant patterns: a failure here is a programming error.
        std::fprintf(stderr, "fonts: bad pattern %s: %s\n",
                     re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

const Patterns& Pats() {
  static const Patterns p;
  return p;
}

bool IsFontFile(std::string_view name) {
  return RE2::PartialMatch(name, Pats().font_file);
}

// White space by the Unicode White_Space property.
bool IsUnicodeSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Simple lower-case mapping for ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic and full-width Latin letters. The font list holds only ASCII and
// Chinese names, and the only other letters whose lower case is ASCII are
// U+0130 and U+212A (both mapped here), so lookups come out as with the
// complete Unicode table.
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0xC0) return r;
  if (r <= 0xDE) return r == 0xD7 ? r : r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    bool even_upper = (r <= 0x137 && r != 0x131) || (r >= 0x14A && r <= 0x177);
    if (odd_upper && r % 2 == 1) return r + 1;
    if (even_upper && r % 2 == 0) return r + 1;
    return r;
  }
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
  return r;
}

struct NamedRef {
  std::string_view name;
  char32_t value;
};
// The references of XML, and the HTML ones that turn up in font names or
// that careless writers use for spaces and marks.
constexpr NamedRef kNamedRefs[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},
    {"apos", '\''},    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},
    {"trade", 0x2122}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"hellip", 0x2026},
    {"middot", 0xB7},  {"bull", 0x2022},  {"laquo", 0xAB},   {"raquo", 0xBB},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"times", 0xD7},   {"deg", 0xB0},     {"plusmn", 0xB1},  {"sect", 0xA7},
    {"para", 0xB6},    {"cent", 0xA2},    {"pound", 0xA3},   {"yen", 0xA5},
    {"euro", 0x20AC},
};

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at the start of `s` (which begins with "&").
// Returns its length and appends the character, or returns 0 when it is not
// a valid reference.
size_t DecodeOneRef(std::string_view s, std::string& out) {
  if (s.size() < 3) return 0;
  if (s[1] == '#') {
    bool hex = s[2] == 'x' || s[2] == 'X';
    size_t i = hex ? 3 : 2;
    size_t first_digit = i;
    uint32_t value = 0;
    bool too_big = false;
    for (; i < s.size(); ++i) {
      int d = DigitValue(s[i], hex);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      if (value > 0x10FFFF) {
        too_big = true;
        value = 0x110000;  // stays above the range without overflowing
      }
    }
    if (i == first_digit || i >= s.size() || s[i] != ';' || too_big) return 0;
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    base::AppendRune(out, value);
    return i + 1;
  }
  size_t i = 1;
  while (i < s.size() && i <= kMaxRefNameLen && IsAsciiAlnum(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != ';') return 0;
  std::string_view name = s.substr(1, i - 1);
  for (const auto& ref : kNamedRefs) {
    if (ref.name == name) {
      base::AppendRune(out, ref.value);
      return i + 1;
    }
  }
  return 0;
}

// Appends `name` to `info.Fonts` unless it is empty or already there.
void AddFont(FontInfo& info, std::string name) {
  if (name.empty()) return;
  for (const auto& f : info.fonts) {
    if (f.name == name) return;
  }
  bool system = IsSystemFont(name);
  info.fonts.push_back(FontEntry{std::move(name), system});
}

int64_t SaturatingAdd(int64_t total, uint64_t add) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  if (add > static_cast<uint64_t>(kMax - total)) return kMax;
  return total + static_cast<int64_t>(add);
}

void CollectPresentationFonts(std::string_view xml, FontInfo& info) {
  const Patterns& p = Pats();
  re2::StringPiece list;
  if (!p.pres_font_list.Match(xml, 0, xml.size(), RE2::UNANCHORED, &list, 1)) {
    return;
  }
  re2::StringPiece rest = list;
  std::string name;
  while (RE2::FindAndConsume(&rest, p.pres_font, &name)) {
    AddFont(info, DecodeCharRefs(name));
  }
}

void CollectWordFonts(std::string_view xml, FontInfo& info) {
  const Patterns& p = Pats();
  re2::StringPiece g[3];
  size_t pos = 0;
  while (pos < xml.size() &&
         p.word_font.Match(xml, pos, xml.size(), RE2::UNANCHORED, g, 3)) {
    size_t body_at = static_cast<size_t>(g[2].data() - xml.data());
    // A self-closing <w:font .../> has no body: without this check the
    // match would run on into the next font and credit its embedded files
    // to this name.
    if (body_at >= 2 && xml.substr(body_at - 2, 2) == "/>") {
      pos = body_at;
      continue;
    }
    if (RE2::PartialMatch(g[2], p.word_embed_ref)) {
      AddFont(info, DecodeCharRefs(std::string_view(g[1].data(), g[1].size())));
    }
    pos = static_cast<size_t>(g[0].data() - xml.data()) + g[0].size();
  }
}

std::string RemoveRelationships(std::string_view rels) {
  const Patterns& p = Pats();
  std::string out;
  out.reserve(rels.size());
  re2::StringPiece elem;
  size_t pos = 0;
  while (pos < rels.size() && p.relationship.Match(rels, pos, rels.size(),
                                                   RE2::UNANCHORED, &elem, 1)) {
    size_t at = static_cast<size_t>(elem.data() - rels.data());
    out.append(rels.substr(pos, at - pos));
    pos = at + elem.size();
    std::string type, target;
    bool drop = false;
    if (RE2::PartialMatch(elem, p.rel_type, &type) &&
        base::ToLowerASCII(type).ends_with("/font")) {
      drop = true;
    } else if (RE2::PartialMatch(elem, p.rel_target, &target) &&
               RE2::PartialMatch(target, p.fonts_folder_target) &&
               !RE2::PartialMatch(elem, p.rel_external)) {
      // An external link (a web address ending in ".../fonts/x.ttf") is not
      // a font of the package; removing it would orphan its r:id.
      drop = true;
    }
    if (!drop) out.append(elem.data(), elem.size());
  }
  out.append(rels.substr(pos));
  return out;
}

struct RemoveOutcome {
  int64_t bytes = 0;
  bool wrote_output = false;
};

// Deletes `output` when a removal fails after creating it.
tl::unexpected<base::Error> FailAndDelete(const std::string& output,
                                          const base::Error& error) {
  ::unlink(output.c_str());
  return base::Fail(error);
}

// Copies every entry but the font files into `writer` and closes it. Takes
// the writer so that an archive left unfinished is discarded on return.
base::Status CopyWithoutFonts(const ZipReader& zip, ZipWriter writer) {
  for (const ZipEntry& e : zip.entries()) {
    if (IsFontFile(e.name)) continue;
    if (IsFontRelatedPart(e.name)) {
      // The text, its edited copy and the copy an edit builds, charged to
      // the budget until the archive has the result.
      auto content = ReadCharged(zip, e, 3);
      if (!content) return base::Fail(content.error());
      PartEdit edit = RemoveFontsFromPart(e.name, content->text);
      if (edit.changed) {
        auto added = writer.AddBytes(e.name, std::move(edit.content), e.mtime);
        if (!added) return added;
        continue;
      }
    }
    auto copied = writer.AddRaw(zip, e, e.name);
    if (!copied) return copied;
  }
  return writer.Close();
}

base::Result<RemoveOutcome> RemoveFonts(const std::string& source,
                                        const std::string& output) {
  auto zip = ZipReader::Open(source);
  if (!zip) return base::Fail(zip.error());
  auto info = DetectFonts(*zip);
  if (!info) return base::Fail(info.error());
  if (!info->has_value()) return RemoveOutcome{};

  auto writer = ZipWriter::Create(output);
  if (!writer) return base::Fail(writer.error());
  base::Status written = CopyWithoutFonts(*zip, std::move(*writer));
  if (!written) return FailAndDelete(output, written.error());
  return RemoveOutcome{(*info)->bytes, true};
}

}  // namespace

bool IsSystemFont(std::string_view family) {
  std::u32string runes;
  for (size_t i = 0; i < family.size();) {
    base::Rune r = base::DecodeRune(family, i);
    runes.push_back(r.value);
    i += r.size;
  }
  size_t begin = 0, end = runes.size();
  while (begin < end && IsUnicodeSpace(runes[begin])) ++begin;
  while (end > begin && IsUnicodeSpace(runes[end - 1])) --end;
  std::string lowered;
  for (size_t i = begin; i < end; ++i) {
    base::AppendRune(lowered, LowerRune(runes[i]));
  }
  return SystemFontSet().contains(lowered);
}

std::string DecodeCharRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t used = DecodeOneRef(s.substr(amp), out);
    if (used == 0) {
      out.push_back('&');
      i = amp + 1;
    } else {
      i = amp + used;
    }
  }
  return out;
}

bool IsFontRelatedPart(std::string_view name) {
  return name == "ppt/presentation.xml" || name == "word/fontTable.xml" ||
         name == "word/settings.xml" || name == "[Content_Types].xml" ||
         name.ends_with(".rels");
}

PartEdit RemoveFontsFromPart(std::string_view name, std::string_view content) {
  const Patterns& p = Pats();
  std::string s(content);
  if (name == "ppt/presentation.xml") {
    RE2::GlobalReplace(&s, p.pres_font_list, "");
    RE2::GlobalReplace(&s, p.pres_embed_attrs, "");
  } else if (name == "word/fontTable.xml") {
    RE2::GlobalReplace(&s, p.word_embed_elem, "");
  } else if (name == "word/settings.xml") {
    RE2::GlobalReplace(&s, p.word_embed_switch, "");
  } else if (name == "[Content_Types].xml") {
    RE2::GlobalReplace(&s, p.font_default, "");
    RE2::GlobalReplace(&s, p.font_override, "");
  } else if (name.ends_with(".rels")) {
    s = RemoveRelationships(content);
  } else {
    return PartEdit{std::move(s), false};
  }
  bool changed = s != content;
  return PartEdit{std::move(s), changed};
}

base::Result<std::optional<FontInfo>> DetectFonts(const ZipReader& zip) {
  FontInfo info;
  const ZipEntry* presentation = nullptr;
  const ZipEntry* font_table = nullptr;
  for (const ZipEntry& e : zip.entries()) {
    if (IsFontFile(e.name)) {
      info.bytes = SaturatingAdd(info.bytes, e.size);
      ++info.count;
    }
    // A repeated name refers to its first entry, as ZipReader::Find does.
    if (presentation == nullptr && e.name == "ppt/presentation.xml") {
      presentation = &e;
    } else if (font_table == nullptr && e.name == "word/fontTable.xml") {
      font_table = &e;
    }
  }
  if (info.count == 0) return std::nullopt;
  // Each text with what is decoded from it, charged one at a time.
  if (presentation != nullptr) {
    auto xml = ReadCharged(zip, *presentation, 2);
    if (!xml) return base::Fail(xml.error());
    CollectPresentationFonts(xml->text, info);
  }
  if (font_table != nullptr) {
    auto xml = ReadCharged(zip, *font_table, 2);
    if (!xml) return base::Fail(xml.error());
    CollectWordFonts(xml->text, info);
  }
  info.all_system = !info.fonts.empty();
  for (const auto& f : info.fonts)
    info.all_system = info.all_system && f.system;
  return info;
}

base::Result<std::optional<FontInfo>> DetectEmbeddedFonts(
    const std::string& path) {
  auto zip = ZipReader::Open(path);
  if (!zip) return base::Fail(zip.error());
  return DetectFonts(*zip);
}

base::Result<int64_t> RemoveFontsTo(const std::string& source,
                                    const std::string& output) {
  auto outcome = RemoveFonts(source, output);
  if (!outcome) return base::Fail(outcome.error());
  return outcome->bytes;
}

base::Result<FontRemoval> RemoveEmbeddedFontsSibling(const std::string& path) {
  const size_t ext_at = path.size() - base::ExtensionOf(path).size();
  std::string output = path.substr(0, ext_at);
  output += kSiblingSuffix;
  output += path.substr(ext_at);

  auto outcome = RemoveFonts(path, output);
  if (!outcome) return base::Fail(outcome.error());
  if (outcome->bytes == 0) {
    // Only empty font files: nothing worth a new file, so the copy that
    // was written goes again and the caller keeps the original.
    if (outcome->wrote_output) ::unlink(output.c_str());
    return FontRemoval{};
  }
  // A file open elsewhere (a viewer, an indexer) is still unlinked on the
  // systems this program runs on, so one attempt is enough; a source that
  // stays (no permission) is only a leftover in the job's own folder.
  ::unlink(path.c_str());
  return FontRemoval{std::move(output), outcome->bytes};
}

}  // namespace ooxml
