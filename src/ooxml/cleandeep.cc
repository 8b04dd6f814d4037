#include "ooxml/cleandeep.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/files.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/zipio.h"

namespace ooxml {
namespace {

// An XML name with an optional prefix, and the attributes of a start tag
// (quoted values may hold ">").
constexpr std::string_view kQName = R"re((?:[A-Za-z_][\w.-]*:)?)re";
// A slash is taken only together with a following character other than ">", so the run stops
// before "/>" and the caller's pattern can still tell a self-closed tag from an opening one.
constexpr std::string_view kAttrs = R"re((?:[^>"'/]|/[^>]|"[^"]*"|'[^']*')*)re";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s += p;
  return s;
}

// An absPath element of any prefix, empty or with text.
std::string AbsPathPattern() {
  // The \b keeps longer names such as absPaths out, and [^<]* allows only text between the tags,
  // so an absPath with child elements does not match.
  return Cat({"<", kQName, R"re(absPath\b)re", kAttrs, "(?:/>|>[^<]*</", kQName,
              R"re(absPath\s*>))re"});
}

// Group 1: the start tag of an `element` (any prefix) up to its `attr`
// attribute and the "="; then the quoted value.
std::string PersonAttr(std::string_view element, std::string_view attr) {
  // The prefix has to end in a colon, so element "author" does not match inside <cmAuthor, and \b
  // keeps <authorLst out. The white space before `attr` stops "name" from matching the tail of
  // "userName". The old value lies outside group 1, so a rewrite of \1 plus a new value replaces
  // just that.
  return Cat({"(<", kQName, element, R"re(\b[^>]*?\s)re", attr,
              R"re(\s*=\s*)(?:"[^"]*"|'[^']*'))re"});
}

// RE2::Quiet turns off the library's own logging of bad patterns, so P() has to check ok() on each
// member itself. A pattern added here also belongs in the list there.
struct Patterns {
  // Word content parts.
  RE2 rsid_attr{R"re(\s+w:rsid[A-Za-z]*="[^"]*")re", RE2::Quiet};
  // The "/>" must come before the first ">", so the opening tag <w:rsids> is not matched and the
  // list element is left for `rsids`.
  RE2 rsid_elem{R"re(<w:rsid[A-Za-z]*\b[^>]*/>)re", RE2::Quiet};
  // Group 1 keeps the attribute name, so the attribute stays with an empty value, unlike the dates
  // below, which go completely.
  RE2 author{R"re(\b((?:w|w15):author)="[^"]*")re", RE2::Quiet};
  RE2 initials{R"re(\b((?:w|w15):initials)="[^"]*")re", RE2::Quiet};
  // The leading \s+ takes the separating white space along: <a w:lastModifiedBy="x" w:b="1">
  // becomes <a w:b="1">.
  RE2 last_modified_by{R"re(\s+w:lastModifiedBy="[^"]*")re", RE2::Quiet};
  RE2 w15_identity{
      R"re(\s+w15:(?:userId|providerId|providerName|providerUserId)="[^"]*")re",
      RE2::Quiet};
  // The =" directly after the name leaves a <w:date ...> element alone, along with attributes
  // whose names merely begin with w:date.
  RE2 date{R"re(\s+w:date="[^"]*")re", RE2::Quiet};
  // The time of a comment in word/commentsExtensible.xml (optional).
  RE2 date_utc{R"re(\s+w16cex:dateUtc="[^"]*")re", RE2::Quiet};
  // Word settings.
  RE2 rsids{R"re((?s)<w:rsids[^>]*>.*?</w:rsids>|<w:rsids[^>]*/>)re",
            RE2::Quiet};
  RE2 attached_template{
      R"re((?s)<w:attachedTemplate[^>]*/>|<w:attachedTemplate[^>]*>.*?</w:attachedTemplate>)re",
      RE2::Quiet};
  RE2 mail_merge{
      R"re((?s)<w:mailMerge[^>]*>.*?</w:mailMerge>|<w:mailMerge[^>]*/>)re",
      RE2::Quiet};
  RE2 save_through_xslt{
      R"re((?s)<w:saveThroughXslt[^>]*/>|<w:saveThroughXslt[^>]*>.*?</w:saveThroughXslt>)re",
      RE2::Quiet};
  // The self-closed form has to be the first alternative. The second one would accept
  // <w:smartTagType .../> as an opening tag and, with several such elements in a row, could run on
  // to the closing tag of a later one.
  RE2 smart_tag_type{
      R"re((?s)<w:smartTagType[^>]*/>|<w:smartTagType[^>]*>.*?</w:smartTagType>)re",
      RE2::Quiet};
  RE2 template_id{R"re(<w:attachedTemplate[^>]*\br:id="([^"]+)")re",
                  RE2::Quiet};
  // The mail-merge element and the relationship ids of its data and header
  // sources, which name files on the author's machine.
  RE2 mail_merge_block{R"re((?s)<w:mailMerge\b.*?</w:mailMerge>)re",
                       RE2::Quiet};
  // Applied only inside a mail_merge_block match. A block can hold several ids, which a single
  // pattern with a fixed number of groups could not return.
  RE2 rel_id{R"re(\br:id="([^"]+)")re", RE2::Quiet};
  // Presentation comment authors, old and modern lists, and the presence
  // information of either (an account name or e-mail address). The
  // attributes are required, so they get neutral values.
  RE2 cm_author_name{PersonAttr("cmAuthor", "name"), RE2::Quiet};
  RE2 cm_author_initials{PersonAttr("cmAuthor", "initials"), RE2::Quiet};
  RE2 author_name{PersonAttr("author", "name"), RE2::Quiet};
  RE2 author_initials{PersonAttr("author", "initials"), RE2::Quiet};
  RE2 author_user_id{PersonAttr("author", "userId"), RE2::Quiet};
  RE2 author_provider_id{PersonAttr("author", "providerId"), RE2::Quiet};
  RE2 presence_user_id{PersonAttr("presenceInfo", "userId"), RE2::Quiet};
  RE2 presence_provider_id{PersonAttr("presenceInfo", "providerId"),
                           RE2::Quiet};
  // Workbook comments: the authors, and the text of each comment.
  RE2 xl_author{R"re((<author>)[^<]*(</author>))re", RE2::Quiet};
  // Captures the text between the tags, where xl_author captures the tags and discards the text;
  // one reads the names, the other empties them.
  RE2 xl_author_name{R"re(<author>([^<]*)</author>)re", RE2::Quiet};
  // The lazy .*? ends at the nearest </text>, so each comment is matched on its own instead of
  // everything from the first to the last.
  RE2 xl_comment_text{R"re((?s)<text>.*?</text>)re", RE2::Quiet};
  // The folder a workbook was last saved in (x15ac:absPath, the only
  // content of its mc:AlternateContent block as Excel writes it).
  RE2 abs_path_block{
      Cat({"(?s)<", kQName, R"re(AlternateContent\b)re", kAttrs, R"re(>\s*<)re",
           kQName, R"re(Choice\b)re", kAttrs, R"re(>\s*)re", AbsPathPattern(),
           R"re(\s*</)re", kQName, R"re(Choice\s*>\s*</)re", kQName,
           R"re(AlternateContent\s*>)re"}),
      RE2::Quiet};
  RE2 abs_path{AbsPathPattern(), RE2::Quiet};
  // Application properties.
  RE2 hyperlink_base{R"re((?s)<HyperlinkBase>.*?</HyperlinkBase>)re",
                     RE2::Quiet};
  RE2 application{R"re((?s)<Application>.*?</Application>)re", RE2::Quiet};
  RE2 app_version{R"re((?s)<AppVersion>.*?</AppVersion>)re", RE2::Quiet};
  RE2 doc_security{R"re((?s)<DocSecurity>.*?</DocSecurity>)re", RE2::Quiet};
  RE2 total_time{R"re((?s)<TotalTime>.*?</TotalTime>)re", RE2::Quiet};
  // References.
  RE2 override_elem{R"re((?s)<Override[^>]*/>)re", RE2::Quiet};
  // The opening tag <Relationships ...> starts the same way but has no slash before its ">", so it
  // is not taken for an entry.
  RE2 relationship_elem{R"re((?s)<Relationship[^>]*/>)re", RE2::Quiet};
  RE2 part_name{R"re(PartName="([^"]*)")re", RE2::Quiet};
  RE2 target{R"re(Target="([^"]*)")re", RE2::Quiet};
  RE2 id{R"re(Id="([^"]*)")re", RE2::Quiet};
  RE2 external{R"re(TargetMode="External")re", RE2::Quiet};
};

// The function-local static is initialised exactly once even when several threads arrive together.
// The object is never deleted, so the reference stays valid until the process ends.
const Patterns& P() {
  static const Patterns* p = [] {
    auto* made = new Patterns();
    // A pattern that failed to compile would simply never match, and the traces it is for would
    // stay in the output without any error. Checking the whole set at first use turns that into an
    // immediate stop.
    for (const RE2* re : {&made->rsid_attr,
                          &made->rsid_elem,
                          &made->author,
                          &made->initials,
                          &made->last_modified_by,
                          &made->w15_identity,
                          &made->date,
                          &made->rsids,
                          &made->attached_template,
                          &made->mail_merge,
                          &made->save_through_xslt,
                          &made->smart_tag_type,
                          &made->template_id,
                          &made->mail_merge_block,
                          &made->rel_id,
                          &made->date_utc,
                          &made->cm_author_name,
                          &made->cm_author_initials,
                          &made->author_name,
                          &made->author_initials,
                          &made->author_user_id,
                          &made->author_provider_id,
                          &made->presence_user_id,
                          &made->presence_provider_id,
                          &made->xl_author,
                          &made->xl_author_name,
                          &made->xl_comment_text,
                          &made->abs_path_block,
                          &made->abs_path,
                          &made->hyperlink_base,
                          &made->application,
                          &made->app_version,
                          &made->doc_security,
                          &made->total_time,
                          &made->override_elem,
                          &made->relationship_elem,
                          &made->part_name,
                          &made->target,
                          &made->id,
                          &made->external}) {
      // Constant patterns: a failure is a programming error.
      if (!re->ok()) {
        std::fprintf(stderr, "cleandeep: bad pattern %s: %s\n",
                     re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
    return made;
  }();
  return *p;
}

// Replaces every match, skipping the search when `needle`, a text every
// match contains, is absent (most parts hold none of these traces).
void ReplaceAll(std::string& s, std::string_view needle, const RE2& re,
                std::string_view rewrite) {
  if (s.find(needle) == std::string::npos) return;
  // In `rewrite`, \1 stands for a group and a backslash is special. The length is passed along
  // because a string_view need not end in a NUL.
  RE2::GlobalReplace(&s, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

// `content` with every match of `re` for which `rewrite` gives a text
// replaced by that text; the others stay.
template <typename Rewrite>
std::string RewriteMatches(std::string content, const RE2& re,
                           Rewrite rewrite) {
  // `copied` is the end of the input already dealt with in `out`, and `pos` is where the next
  // search begins. With "aXbXc", where X matches and only the first is replaced by nothing, `out`
  // is "a" and `copied` is 2 after the first match; the second is skipped, and the tail "bXc"
  // gives "abXc".
  std::string out;
  bool changed = false;
  size_t copied = 0, pos = 0;
  re2::StringPiece text(content), m;
  while (pos < content.size() &&
         re.Match(text, pos, content.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - content.data());
    size_t end = start + m.size();
    // An empty match would leave `pos` where it is and loop forever, so the search moves on by at
    // least one character.
    pos = end > start ? end : start + 1;
    std::optional<std::string> with =
        rewrite(std::string_view(m.data(), m.size()));
    // `copied` stays put for a declined match, so its text goes out with the next stretch that is
    // appended.
    if (!with) continue;
    out.append(content, copied, start - copied);
    out += *with;
    copied = end;
    changed = true;
  }
  if (!changed) return content;
  out.append(content, copied, std::string::npos);
  return out;
}

// `content` without the matches of `element` for which `drop` is true.
template <typename Drop>
std::string RemoveElements(std::string content, const RE2& element, Drop drop) {
  return RewriteMatches(std::move(content), element,
                        [&](std::string_view m) -> std::optional<std::string> {
                          // nullopt keeps the element, while an empty string replaces it with
                          // nothing; the two must not be confused.
                          if (!drop(m)) return std::nullopt;
                          return std::string();
                        });
}

// Appends code point `c` as UTF-8.
void AppendUtf8(std::string& out, uint32_t c) {
  // Expects a value up to 0x10FFFF, which NextXMLChar checks beforehand. Example: 0x20AC takes the
  // three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The next character of XML text at `at`: the predefined entities and
// character references decoded, anything else (an unknown or broken
// reference included) as it stands. Returns the raw length read.
size_t NextXMLChar(std::string_view raw, size_t at, std::string& out) {
  // `at` must be below raw.size(). At least 1 is returned, so callers that step by the result
  // always finish.
  if (raw[at] == '&') {
    const size_t semi = raw.find(';', at);
    // The limit stops a stray "&" from pairing with a distant semicolon. The longest references
    // without leading zeros still fit: in "&#x10FFFF;" the semicolon is 9 characters after the
    // "&".
    if (semi != std::string_view::npos && semi - at <= 10) {
      std::string_view ref = raw.substr(at + 1, semi - at - 1);
      static constexpr std::pair<std::string_view, char> kNamed[] = {
          {"amp", '&'},
          {"lt", '<'},
          {"gt", '>'},
          {"quot", '"'},
          {"apos", '\''}};
      for (const auto& [name, c] : kNamed) {
        if (ref == name) {
          out += c;
          return semi - at + 1;
        }
      }
      if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x' || ref[1] == 'X';
        // "&#x;" leaves no digits, so `ok` starts false and the text is kept literally.
        std::string_view digits = ref.substr(hex ? 2 : 1);
        uint32_t c = 0;
        bool ok = !digits.empty();
        for (char d : digits) {
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          // Testing `c` before it is multiplied keeps the arithmetic within 32 bits however many
          // digits follow: at most 0x10FFFF * 16 + 15.
          if (v < 0 || c > 0x10FFFF) {
            ok = false;
            break;
          }
          c = c * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        if (ok && c > 0 && c <= 0x10FFFF) {
          AppendUtf8(out, c);
          return semi - at + 1;
        }
      }
    }
  }
  // Only the "&" itself is consumed for an unknown reference; the following calls copy the rest,
  // so "&foo;" comes out as it went in.
  out += raw[at];
  return 1;
}

// Decoding is needed to compare names with comment text, since the same name can be written with
// different references in the two places.
std::string DecodeXMLText(std::string_view raw) {
  std::string out;
  for (size_t at = 0; at < raw.size();) at += NextXMLChar(raw, at, out);
  return out;
}

// The length of the raw XML text at the start of `raw` that decodes to
// exactly `want`, or npos.
size_t RawPrefixLength(std::string_view raw, std::string_view want) {
  // Translates a length in decoded text into one in raw text, so that the right stretch can be
  // erased. For raw "A&amp;B:hi" and want "A&B:" the result is 8, not 4.
  std::string got;
  size_t at = 0;
  while (got.size() < want.size() && at < raw.size()) {
    at += NextXMLChar(raw, at, got);
    // This also fails when a decoded character runs past the end of `want`, because `got` is then
    // the longer string.
    if (!std::string_view(want).starts_with(got)) return std::string_view::npos;
  }
  return got == want ? at : std::string_view::npos;
}

bool IsXMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's string, which has to outlive it.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A <text> element of a workbook comment without the "Name:" label that
// Excel puts before what the author wrote: a first run whose whole text is
// a label of `names` (trailing white space allowed) goes; a first run or
// plain text that starts with one loses the label. nullopt when there is
// no label.
std::optional<std::string> WithoutAuthorLabel(
    std::string_view text, const std::vector<std::string>& names) {
  constexpr std::string_view kOpen = "<text>";
  // `text` is a match of xl_comment_text and therefore begins with exactly "<text>".
  size_t at = kOpen.size();
  while (at < text.size() && IsXMLSpace(text[at])) ++at;
  std::string_view rest = text.substr(at);
  // Requires ">" or white space after the name, so "<r" does not accept <rPh and "<t" does not
  // accept other names beginning with t.
  auto starts_tag = [&](std::string_view name) {
    return rest.starts_with(name) && rest.size() > name.size() &&
           (rest[name.size()] == '>' || IsXMLSpace(rest[name.size()]));
  };
  size_t run_end = std::string_view::npos;  // end of the first run, if any
  size_t t_at = at;
  if (starts_tag("<r")) {
    const size_t close = text.find("</r>", at);
    if (close == std::string_view::npos) return std::nullopt;
    // 4 is the length of "</r>", so `run_end` points just past the run.
    run_end = close + 4;
    t_at = at;
    // Looks for the <t> element of the run, stepping over tags whose names only begin with t.
    do {
      t_at = text.find("<t", t_at + 1);
    } while (t_at != std::string_view::npos && t_at + 2 < text.size() &&
             text[t_at + 2] != '>' && text[t_at + 2] != '/' &&
             !IsXMLSpace(text[t_at + 2]));
    // A <t> beyond the closing tag belongs to a later run, and a label is only looked for in the
    // first one.
    if (t_at == std::string_view::npos || t_at >= close) return std::nullopt;
  } else if (!starts_tag("<t")) {
    return std::nullopt;
  }
  const size_t t_open_end = text.find('>', t_at);
  if (t_open_end == std::string_view::npos || text[t_open_end - 1] == '/') {
    return std::nullopt;  // <t/>: no text
  }
  const size_t value_at = t_open_end + 1;
  const size_t t_close = text.find("</t>", value_at);
  if (t_close == std::string_view::npos ||
      (run_end != std::string_view::npos && t_close > run_end)) {
    return std::nullopt;
  }
  const std::string_view raw = text.substr(value_at, t_close - value_at);
  const std::string decoded = DecodeXMLText(raw);
  for (const std::string& name : names) {
    const std::string label = name + ":";
    if (!std::string_view(decoded).starts_with(label)) continue;
    std::string out(text);
    // Erasing the whole run avoids leaving an empty formatted one. With the name "Li",
    // <text><r><t>Li:</t></r><r><t>hi</t></r></text> becomes <text><r><t>hi</t></r></text>. A
    // plain <t> outside a run stays even when it holds nothing but the label.
    if (run_end != std::string_view::npos &&
        TrimRight(decoded).size() == label.size()) {
      out.erase(at, run_end - at);
    } else {
      // The comparison used decoded text but the erase works on raw text, hence the conversion.
      // "Li: hi" becomes " hi", and references in the remainder stay as written.
      const size_t n = RawPrefixLength(raw, label);
      if (n == std::string_view::npos) continue;
      out.erase(value_at, n);
    }
    return out;
  }
  return std::nullopt;
}

// Sets the quoted value after group 1 of every match of `re` to `value`.
void SetAttr(std::string& s, std::string_view needle, const RE2& re,
             std::string_view value) {
  // `value` becomes part of an RE2 rewrite string and of a quoted attribute, so it must not
  // contain a backslash or a double quote. A single-quoted original comes out double-quoted:
  // name='X' becomes name="Author".
  ReplaceAll(s, needle, re, "\\1\"" + std::string(value) + "\"");
}

// The neutral person of the presentation comment lists: the attributes
// are required, and PowerPoint itself writes "None" as the provider of an
// account it does not know.
constexpr std::string_view kNeutralName = "Author";
constexpr std::string_view kNeutralInitials = "A";
constexpr std::string_view kNeutralProvider = "None";

// Only values already present are rewritten; an element lacking one of the two attributes does not
// gain it.
void NeutralisePresence(std::string& s) {
  const Patterns& p = P();
  SetAttr(s, "presenceInfo", p.presence_user_id, kNeutralName);
  SetAttr(s, "presenceInfo", p.presence_provider_id, kNeutralProvider);
}

// Group 1 of the first match of `re` in `element`.
std::optional<std::string> FirstGroup(std::string_view element, const RE2& re) {
  // nullopt means no match, which is different from a match with an empty group such as Target="".
  std::string v;
  if (!RE2::PartialMatch(re2::StringPiece(element.data(), element.size()), re,
                         &v)) {
    return std::nullopt;
  }
  return v;
}

// `re` needs one group. FindAndConsume moves `rest` past each match, and the set merges ids that
// occur repeatedly.
void AddAllGroups(std::string_view text, const RE2& re,
                  std::set<std::string>& out) {
  re2::StringPiece rest(text.data(), text.size());
  std::string v;
  while (RE2::FindAndConsume(&rest, re, &v)) out.insert(v);
}

}  // namespace

// Names are compared case-sensitively and without a leading slash; callers holding a "/word/..."
// form have to strip it first.
bool DeepCleaner::RemovePart(const std::string& name) {
  return name.starts_with("docProps/thumbnail.") || name == "word/people.xml" ||
         name.starts_with("xl/persons/") || name.starts_with("ppt/persons/") ||
         name == "ppt/stylesWithEffects.xml" ||
         name == "xl/stylesWithEffects.xml" ||
         name.starts_with("docProps/_rels/");
}

// References have to be pruned for the parts the basic rebuild drops as well, so CleanRefs asks
// this function and not RemovePart alone.
bool IsRemovedPart(const std::string& name) {
  return IsRemovedDocxPart(name) || DeepCleaner::RemovePart(name);
}

bool IsWordContentPart(const std::string& name) {
  if (!name.starts_with("word/") || !name.ends_with(".xml")) return false;
  // Only the last path element counts, so "word/glossary/document.xml" is a content part too.
  std::string_view last = base::BaseNameOf(name);
  return last == "document.xml" || last == "settings.xml" ||
         last == "footnotes.xml" || last == "endnotes.xml" ||
         last.starts_with("header") || last.starts_with("footer") ||
         last.starts_with("comments");
}

bool IsXlCommentsPart(const std::string& name) {
  constexpr std::string_view kPrefix = "xl/comments", kSuffix = ".xml";
  // The length test keeps the unsigned loop bound below from wrapping. "xl/comments12.xml" passes,
  // while "xl/comments/comment1.xml" fails at the slash.
  if (name.size() < kPrefix.size() + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  for (size_t i = kPrefix.size(); i < name.size() - kSuffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string CleanWordXml(const std::string& name, std::string content) {
  const Patterns& p = P();
  ReplaceAll(content, "w:rsid", p.rsid_attr, "");
  ReplaceAll(content, "<w:rsid", p.rsid_elem, "");
  // The text searched for leaves out the prefix because the pattern accepts both w: and w15:.
  ReplaceAll(content, ":author=", p.author, R"(\1="")");
  ReplaceAll(content, ":initials=", p.initials, R"(\1="")");
  ReplaceAll(content, "w:lastModifiedBy=", p.last_modified_by, "");
  ReplaceAll(content, "w15:", p.w15_identity, "");
  ReplaceAll(content, "w:date=", p.date, "");
  ReplaceAll(content, "w16cex:dateUtc=", p.date_utc, "");
  if (name.ends_with("settings.xml")) {
    ReplaceAll(content, "<w:rsids", p.rsids, "");
    // The relationship behind this element is dropped separately, by CleanRefs through
    // drop_rel_ids. For word/settings.xml both have to happen: removing only the relationship
    // would leave an r:id that points nowhere.
    ReplaceAll(content, "<w:attachedTemplate", p.attached_template, "");
    ReplaceAll(content, "<w:mailMerge", p.mail_merge, "");
    ReplaceAll(content, "<w:saveThroughXslt", p.save_through_xslt, "");
    ReplaceAll(content, "<w:smartTagType", p.smart_tag_type, "");
  }
  return content;
}

std::string SanitizeAppXmlDeep(std::string content) {
  const Patterns& p = P();
  // Elements are replaced by empty ones only where they exist; none is added to a part that lacks
  // it.
  ReplaceAll(content, "<HyperlinkBase>", p.hyperlink_base, "<HyperlinkBase/>");
  ReplaceAll(content, "<Application>", p.application, "<Application/>");
  ReplaceAll(content, "<AppVersion>", p.app_version, "<AppVersion/>");
  ReplaceAll(content, "<DocSecurity>", p.doc_security,
             "<DocSecurity>0</DocSecurity>");
  ReplaceAll(content, "<TotalTime>", p.total_time, "<TotalTime>0</TotalTime>");
  return content;
}

std::string CleanPptCommentAuthors(std::string content) {
  const Patterns& p = P();
  // The ids of the authors are untouched, so comments still find their entry although all entries
  // now carry the same name.
  SetAttr(content, "cmAuthor", p.cm_author_name, kNeutralName);
  SetAttr(content, "cmAuthor", p.cm_author_initials, kNeutralInitials);
  NeutralisePresence(content);
  return content;
}

std::string CleanPptAuthors(std::string content) {
  const Patterns& p = P();
  SetAttr(content, "author", p.author_name, kNeutralName);
  SetAttr(content, "author", p.author_initials, kNeutralInitials);
  SetAttr(content, "author", p.author_user_id, kNeutralName);
  SetAttr(content, "author", p.author_provider_id, kNeutralProvider);
  NeutralisePresence(content);
  return content;
}

std::string CleanXlCommentAuthors(std::string content) {
  const Patterns& p = P();
  // Without an unprefixed <author> there are no names to look for and nothing to empty.
  if (content.find("<author>") == std::string::npos) return content;
  std::vector<std::string> names;
  {
    re2::StringPiece rest(content);
    std::string raw;
    while (RE2::FindAndConsume(&rest, p.xl_author_name, &raw)) {
      std::string name = DecodeXMLText(raw);
      // A blank name would give the label ":" or white space plus ":", and a comment that really
      // starts that way would lose those characters.
      if (!TrimRight(name).empty()) names.push_back(std::move(name));
    }
  }
  if (!names.empty() && content.find("<text>") != std::string::npos) {
    // The longest first, so that "Li Si" is preferred to "Li" as a label.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) {
                return a.size() > b.size();
              });
    content = RewriteMatches(
        std::move(content), p.xl_comment_text,
        [&](std::string_view text) { return WithoutAuthorLabel(text, names); });
  }
  // This must come after the names have been read. The emptied elements stay in place because
  // comments refer to their author by position in the list.
  ReplaceAll(content, "<author>", p.xl_author, R"(\1\2)");
  return content;
}

std::string CleanAbsPath(std::string content) {
  const Patterns& p = P();
  // The block has to be tried first: once the inner element is gone the block pattern no longer
  // matches, and an empty AlternateContent would remain.
  ReplaceAll(content, "absPath", p.abs_path_block, "");
  ReplaceAll(content, "absPath", p.abs_path, "");
  return content;
}

std::string DeepCleaner::CleanPart(const std::string& name,
                                   std::string content) const {
  if (name == "docProps/app.xml") {
    // The basic clean of this part runs first and the deep one works on its result.
    return SanitizeAppXmlDeep(SanitizeAppXml(content));
  }
  if (name == "ppt/commentAuthors.xml") {
    return CleanPptCommentAuthors(std::move(content));
  }
  if (name == "ppt/authors.xml") return CleanPptAuthors(std::move(content));
  if (IsXlCommentsPart(name)) return CleanXlCommentAuthors(std::move(content));
  // In a package of another kind, a part with such a name falls through to the rules below.
  if (kind == PkgKind::kWord && IsWordContentPart(name)) {
    return CleanWordXml(name, std::move(content));
  }
  if (IsImagePart(name)) return StripPictureMeta(std::move(content));
  // Workbook parts such as xl/workbook.xml get here. Relationship parts end in .rels and pass
  // through unchanged; CleanRefs handles those.
  if (LowerExt(name) == "xml") return CleanAbsPath(std::move(content));
  return content;
}

std::string DeepCleaner::CleanRefs(const std::string& name,
                                   std::string content) const {
  const Patterns& p = P();
  if (name == "[Content_Types].xml") {
    return RemoveElements(std::move(content), p.override_elem,
                          [&](std::string_view elem) {
                            auto part = FirstGroup(elem, p.part_name);
                            // An Override without a PartName cannot be matched to a part, so it is
                            // kept.
                            if (!part) return false;
                            std::string_view n = *part;
                            // Part names in the content types start with a slash, entry names do
                            // not: "/word/people.xml" is looked up as "word/people.xml".
                            if (n.starts_with('/')) n.remove_prefix(1);
                            return IsRemovedPart(std::string(n));
                          });
  }
  if (!name.ends_with(".rels")) return content;
  auto ids = drop_rel_ids.find(name);
  return RemoveElements(
      std::move(content), p.relationship_elem, [&](std::string_view elem) {
        if (ids != drop_rel_ids.end()) {
          auto id = FirstGroup(elem, p.id);
          // This test must precede the external one, since an attached template or a mail-merge
          // source is typically an external relationship and would otherwise be kept.
          if (id && ids->second.contains(*id)) return true;
        }
        // An external target is an address outside the package, so it must not be resolved and
        // compared as a part name.
        if (RE2::PartialMatch(re2::StringPiece(elem.data(), elem.size()),
                              p.external)) {
          return false;
        }
        auto target = FirstGroup(elem, p.target);
        // Targets are usually relative to the part that owns the relationships, whereas
        // IsRemovedPart expects full part names. A relationship without a Target is kept.
        return target && IsRemovedPart(ResolveRelTarget(name, *target));
      });
}

Cleaner DeepCleaner::hooks() const {
  Cleaner c;
  c.remove_part = [](const std::string& name) { return RemovePart(name); };
  // The callback holds the address of this object, so a copy of the DeepCleaner needs hooks of its
  // own.
  c.clean_part = [this](const std::string& name, std::string content) {
    return CleanPart(name, std::move(content));
  };
  c.clean_refs = [this](const std::string& name, std::string content) {
    return CleanRefs(name, std::move(content));
  };
  return c;
}

std::optional<ChargedText> ReadZipEntry(const std::string& path,
                                        const std::string& name) {
  auto zr = ZipReader::Open(path);
  if (!zr) return std::nullopt;
  const ZipEntry* e = zr->Find(name);
  if (e == nullptr) return std::nullopt;
  // Only the text is held while it is searched. A part that can never fit
  // is left alone here: the rebuild reads it again and fails on it.
  auto data = ReadCharged(*zr, *e, 1);
  if (!data) return std::nullopt;
  return std::move(*data);
}

DeepCleaner NewDeepCleaner(const std::string& path) {
  DeepCleaner c;
  c.kind = DetectPkgKind(path);
  if (c.kind != PkgKind::kWord) return c;
  auto charged = ReadZipEntry(path, "word/settings.xml");
  if (!charged) return c;
  const std::string* settings = &charged->text;
  const Patterns& p = P();
  std::set<std::string> ids;
  AddAllGroups(*settings, p.template_id, ids);
  std::string_view s = *settings;
  re2::StringPiece text(s.data(), s.size()), m;
  size_t pos = 0;
  while (pos < s.size() && p.mail_merge_block.Match(text, pos, s.size(),
                                                    RE2::UNANCHORED, &m, 1)) {
    AddAllGroups(std::string_view(m.data(), m.size()), p.rel_id, ids);
    pos = static_cast<size_t>(m.data() - s.data()) + m.size();
  }
  if (!ids.empty()) c.drop_rel_ids["word/_rels/settings.xml.rels"] = ids;
  return c;
}

base::Status RebuildDeep(const std::string& src, const std::string& out) {
  // The source is read here and again by RebuildZip, so it must not change in between or the ids
  // may no longer fit. `cleaner` stays in scope for the whole rebuild, as the callbacks in `hooks`
  // require.
  const DeepCleaner cleaner = NewDeepCleaner(src);
  const Cleaner hooks = cleaner.hooks();
  std::vector<Replacement> none;
  return RebuildZip(src, out, none, &hooks);
}

}  // namespace ooxml
