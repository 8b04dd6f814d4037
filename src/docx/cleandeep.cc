/*
 * Strips traces of authorship from an Office package while it is rebuilt. RebuildDeep first has
 * newDeepCleaner read the package kind and the relationship ids held by settings that are about to
 * be deleted, then gives rebuildZip three hooks. One hook decides which parts go, one rewrites the
 * content of parts that stay, and one removes references to what went. The ids have to be gathered
 * before the rebuild, because cleaning the settings deletes the elements that hold them. The XML
 * edits work on raw text through one shared set of compiled patterns.
 */
#include "docx/cleandeep.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "docx/ooxmlpath.h"
#include "docx/zipio.h"
#include "imgproc/stripmeta.h"

namespace docx {
namespace {

// The patterns match raw text, so prefixes and double quotes must be spelled as here. Those that
// delete an attribute also take the white space before it. RE2::Quiet stops RE2 from logging a bad
// pattern, and P() reports it instead, so a new member belongs in the list there too.
struct Patterns {
  // Word content parts.
  RE2 rsid_attr{R"re(\s+w:rsid[A-Za-z]*="[^"]*")re", RE2::Quiet};        // W1
  // [^>]* cannot leave the tag, so only self-closed elements match: <w:rsid w:val="00A1"/> does,
  // while an opening <w:rsids> does not and is left to S1.
  RE2 rsid_elem{R"re(<w:rsid[A-Za-z]*\b[^>]*/>)re", RE2::Quiet};         // W2
  RE2 author{R"re(\b((?:w|w15):author)="[^"]*")re", RE2::Quiet};         // W3
  RE2 initials{R"re(\b((?:w|w15):initials)="[^"]*")re", RE2::Quiet};     // W4
  RE2 last_modified_by{R"re(\s+w:lastModifiedBy="[^"]*")re", RE2::Quiet};  // W5
  RE2 w15_identity{  // W6
      R"re(\s+w15:(?:userId|providerId|providerName|providerUserId)="[^"]*")re",
      RE2::Quiet};
  RE2 date{R"re(\s+w:date="[^"]*")re", RE2::Quiet};  // W7
  // Word settings.
  RE2 rsids{R"re((?s)<w:rsids[^>]*>.*?</w:rsids>|<w:rsids[^>]*/>)re",  // S1
            RE2::Quiet};
  // The self-closed form is tried first. Otherwise <w:attachedTemplate .../> could pass for an
  // opening tag and the match would run on to a later closing tag.
  RE2 attached_template{  // S2
      R"re((?s)<w:attachedTemplate[^>]*/>|<w:attachedTemplate[^>]*>.*?</w:attachedTemplate>)re",
      RE2::Quiet};
  RE2 mail_merge{  // S3
      R"re((?s)<w:mailMerge[^>]*>.*?</w:mailMerge>|<w:mailMerge[^>]*/>)re",
      RE2::Quiet};
  RE2 save_through_xslt{  // S4
      R"re((?s)<w:saveThroughXslt[^>]*/>|<w:saveThroughXslt[^>]*>.*?</w:saveThroughXslt>)re",
      RE2::Quiet};
  RE2 smart_tag_type{  // S5
      R"re((?s)<w:smartTagType[^>]*/>|<w:smartTagType[^>]*>.*?</w:smartTagType>)re",
      RE2::Quiet};
  RE2 template_id{R"re(<w:attachedTemplate[^>]*\br:id="([^"]+)")re",  // M1
                  RE2::Quiet};
  // The mail-merge element and the relationship ids of its data and header
  // sources, which name files on the author's machine.
  RE2 mail_merge_block{R"re((?s)<w:mailMerge\b.*?</w:mailMerge>)re",
                       RE2::Quiet};
  RE2 rel_id{R"re(\br:id="([^"]+)")re", RE2::Quiet};
  // Presentation and workbook comment authors.
  RE2 cm_author_name{R"re((<p:cmAuthor\b[^>]*?)\s+name="[^"]*")re",  // K1
                     RE2::Quiet};
  // Name and initials have a pattern each, so their order within the tag does not matter. The \b
  // keeps the enclosing <p:cmAuthorLst> from matching.
  RE2 cm_author_initials{  // K2
      R"re((<p:cmAuthor\b[^>]*?)\s+initials="[^"]*")re", RE2::Quiet};
  RE2 xl_author{R"re((<author>)[^<]*(</author>))re", RE2::Quiet};  // X1
  // Application properties.
  RE2 hyperlink_base{R"re((?s)<HyperlinkBase>.*?</HyperlinkBase>)re",  // H1
                     RE2::Quiet};
  RE2 application{R"re((?s)<Application>.*?</Application>)re",  // H2
                  RE2::Quiet};
  RE2 app_version{R"re((?s)<AppVersion>.*?</AppVersion>)re",  // H3
                  RE2::Quiet};
  RE2 doc_security{R"re((?s)<DocSecurity>.*?</DocSecurity>)re",  // H4
                   RE2::Quiet};
  RE2 total_time{R"re((?s)<TotalTime>.*?</TotalTime>)re", RE2::Quiet};  // H5
  // References.
  RE2 override_elem{R"re((?s)<Override[^>]*/>)re", RE2::Quiet};          // R1
  // The opening root tag <Relationships ...> does not match, since it ends in ">" without the
  // slash.
  RE2 relationship_elem{R"re((?s)<Relationship[^>]*/>)re", RE2::Quiet};  // R2
  RE2 part_name{R"re(PartName="([^"]*)")re", RE2::Quiet};                // R3
  RE2 target{R"re(Target="([^"]*)")re", RE2::Quiet};                     // R4
  RE2 id{R"re(Id="([^"]*)")re", RE2::Quiet};                             // R5
  RE2 external{R"re(TargetMode="External")re", RE2::Quiet};              // R6
};

const Patterns& P() {
  // Compiled once, on first use; C++ makes the initialisation of a local static thread-safe. The
  // object is never deleted, so it stays usable during program exit.
  static const Patterns* p = [] {
    auto* made = new Patterns();
    for (const RE2* re :
         {&made->rsid_attr, &made->rsid_elem, &made->author, &made->initials,
          &made->last_modified_by, &made->w15_identity, &made->date,
          &made->rsids, &made->attached_template, &made->mail_merge,
          &made->save_through_xslt, &made->smart_tag_type, &made->template_id,
          &made->mail_merge_block, &made->rel_id, &made->cm_author_name,
          &made->cm_author_initials, &made->xl_author, &made->hyperlink_base,
          &made->application, &made->app_version, &made->doc_security,
          &made->total_time, &made->override_elem, &made->relationship_elem,
          &made->part_name, &made->target, &made->id, &made->external}) {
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
  RE2::GlobalReplace(&s, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

// `content` without the matches of `element` for which `drop` is true.
template <typename Drop>
std::string RemoveElements(std::string content, const RE2& element,
                           Drop drop) {
  // Kept text is copied in stretches: `copied` marks the end of the last dropped element and `pos`
  // the start of the next search. In "AxBxC", dropping only the second x (offset 3) appends "AxB",
  // sets `copied` to 4, and the tail adds "C".
  std::string out;
  bool changed = false;
  size_t copied = 0, pos = 0;
  // `text` and `m` point into `content`, which must therefore stay unmodified until the loop ends.
  re2::StringPiece text(content), m;
  while (pos < content.size() &&
         element.Match(text, pos, content.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - content.data());
    size_t end = start + m.size();
    // An empty match still moves the search on by one, so the loop always ends.
    pos = end > start ? end : start + 1;
    if (!drop(std::string_view(m.data(), m.size()))) continue;
    out.append(content, copied, start - copied);
    copied = end;
    changed = true;
  }
  if (!changed) return content;
  out.append(content, copied, std::string::npos);
  return out;
}

// Group 1 of the first match of `re` in `element`.
std::optional<std::string> FirstGroup(std::string_view element,
                                      const RE2& re) {
  // An attribute present but empty gives an empty string, and only a missing one gives nullopt.
  std::string v;
  if (!RE2::PartialMatch(re2::StringPiece(element.data(), element.size()), re,
                         &v)) {
    return std::nullopt;
  }
  return v;
}

void AddAllGroups(std::string_view text, const RE2& re,
                  std::set<std::string>& out) {
  // FindAndConsume moves `rest` past each match, which ends the loop; the set absorbs repeated
  // ids.
  re2::StringPiece rest(text.data(), text.size());
  std::string v;
  while (RE2::FindAndConsume(&rest, re, &v)) out.insert(v);
}

}  // namespace

bool deepCleaner::removePart(const std::string& name) {
  return name.starts_with("docProps/thumbnail.") || name == "word/people.xml" ||
         name.starts_with("xl/persons/") || name.starts_with("ppt/persons/") ||
         name == "ppt/stylesWithEffects.xml" ||
         name == "xl/stylesWithEffects.xml" ||
         name.starts_with("docProps/_rels/");
}

// Joins the parts every rebuild drops with those only the deep clean drops. cleanRefs needs both,
// because its hook takes the place of cleanRemovedRefs.
bool isRemovedPart(const std::string& name) {
  return isRemovedDocxPart(name) || deepCleaner::removePart(name);
}

bool isWordContentPart(const std::string& name) {
  if (!name.starts_with("word/") || !name.ends_with(".xml")) return false;
  // Only the last path component is compared, by prefix for numbered parts such as header2.xml.
  // The "comments" prefix also takes in companions such as commentsExtended.xml.
  std::string_view last = baseName(name);
  return last == "document.xml" || last == "settings.xml" ||
         last == "footnotes.xml" || last == "endnotes.xml" ||
         last.starts_with("header") || last.starts_with("footer") ||
         last.starts_with("comments");
}

bool isXlCommentsPart(const std::string& name) {
  constexpr std::string_view kPrefix = "xl/comments", kSuffix = ".xml";
  if (name.size() < kPrefix.size() + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  // Only digits may stand between prefix and suffix: "xl/comments12.xml" has 17 characters, so
  // offsets 11 and 12 are checked. "xl/comments.xml" leaves nothing to check and is accepted.
  for (size_t i = kPrefix.size(); i < name.size() - kSuffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool isImagePart(const std::string& name) {
  std::string ext = lowerExt(name);
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// Turns a relationship target into an entry name. In "word/_rels/document.xml.rels" the target
// "media/a.png" is relative to "word/", the folder that holds _rels. A leading slash means the
// package root, and for "_rels/.rels" the folder is empty, so the target stands alone.
std::string resolveRelsTarget(std::string_view relsName,
                              std::string_view target) {
  if (target.starts_with('/')) return std::string(target.substr(1));
  size_t at = relsName.rfind("_rels/");
  if (at == std::string_view::npos) return std::string(target);
  std::string_view dir = relsName.substr(0, at);
  if (dir.empty()) return target.empty() ? "" : cleanPath(target);
  return cleanPath(std::string(dir) + "/" + std::string(target));
}

std::string cleanWordXML(const std::string& name, std::string content) {
  const Patterns& p = P();
  ReplaceAll(content, "w:rsid", p.rsid_attr, "");
  ReplaceAll(content, "<w:rsid", p.rsid_elem, "");
  // The author attribute is emptied, not removed, because the format requires it on comments and
  // tracked changes; w:date is optional and can go whole.
  ReplaceAll(content, ":author=", p.author, R"(\1="")");
  ReplaceAll(content, ":initials=", p.initials, R"(\1="")");
  ReplaceAll(content, "w:lastModifiedBy=", p.last_modified_by, "");
  ReplaceAll(content, "w15:", p.w15_identity, "");
  ReplaceAll(content, "w:date=", p.date, "");
  if (name.ends_with("settings.xml")) {
    // The rsid elements inside are already gone by now; this removes the container around them.
    ReplaceAll(content, "<w:rsids", p.rsids, "");
    ReplaceAll(content, "<w:attachedTemplate", p.attached_template, "");
    ReplaceAll(content, "<w:mailMerge", p.mail_merge, "");
    ReplaceAll(content, "<w:saveThroughXslt", p.save_through_xslt, "");
    ReplaceAll(content, "<w:smartTagType", p.smart_tag_type, "");
  }
  return content;
}

// DocSecurity and TotalTime hold integers, so they become 0 where the text properties become empty
// elements.
std::string sanitizeAppXMLDeep(std::string content) {
  const Patterns& p = P();
  ReplaceAll(content, "<HyperlinkBase>", p.hyperlink_base, "<HyperlinkBase/>");
  ReplaceAll(content, "<Application>", p.application, "<Application/>");
  ReplaceAll(content, "<AppVersion>", p.app_version, "<AppVersion/>");
  ReplaceAll(content, "<DocSecurity>", p.doc_security,
             "<DocSecurity>0</DocSecurity>");
  ReplaceAll(content, "<TotalTime>", p.total_time, "<TotalTime>0</TotalTime>");
  return content;
}

std::string cleanPPTCommentAuthors(std::string content) {
  const Patterns& p = P();
  // \1 puts back the tag up to the attribute: <p:cmAuthor id="0" name="X" initials="Y"> becomes
  // <p:cmAuthor id="0"> after both passes.
  ReplaceAll(content, "<p:cmAuthor", p.cm_author_name, R"(\1)");
  ReplaceAll(content, "<p:cmAuthor", p.cm_author_initials, R"(\1)");
  return content;
}

std::string cleanXlCommentAuthors(std::string content) {
  // The emptied element stays in place, because comments refer to their author by position in this
  // list.
  ReplaceAll(content, "<author>", P().xl_author, R"(\1\2)");
  return content;
}

std::string deepCleaner::cleanPart(const std::string& name,
                                   std::string content) const {
  if (name == "docProps/app.xml") {
    return sanitizeAppXMLDeep(sanitizeAppXML(content));
  }
  if (name == "ppt/commentAuthors.xml") {
    return cleanPPTCommentAuthors(std::move(content));
  }
  if (isXlCommentsPart(name)) return cleanXlCommentAuthors(std::move(content));
  if (kind == PkgWord && isWordContentPart(name)) {
    return cleanWordXML(name, std::move(content));
  }
  if (isImagePart(name)) {
    // `content` is passed without a move, since it is returned as it was when nothing changed.
    auto [stripped, changed] = imgproc::StripImageMeta(content);
    if (changed) return std::move(stripped);
  }
  return content;
}

std::string deepCleaner::cleanRefs(const std::string& name,
                                   std::string content) const {
  const Patterns& p = P();
  // Part names here start with a slash and entry names do not, so "/word/people.xml" is compared
  // as "word/people.xml". An Override without a PartName is kept.
  if (name == "[Content_Types].xml") {
    return RemoveElements(std::move(content), p.override_elem,
                          [&](std::string_view elem) {
                            auto part = FirstGroup(elem, p.part_name);
                            if (!part) return false;
                            std::string_view n = *part;
                            if (n.starts_with('/')) n.remove_prefix(1);
                            return isRemovedPart(std::string(n));
                          });
  }
  if (!name.ends_with(".rels")) return content;
  auto ids = dropRelIDs.find(name);
  return RemoveElements(
      std::move(content), p.relationship_elem, [&](std::string_view elem) {
        // The ids are tested before the External check: a template or mail-merge source is usually
        // an external target and would otherwise be kept.
        if (ids != dropRelIDs.end()) {
          auto id = FirstGroup(elem, p.id);
          if (id && ids->second.contains(*id)) return true;
        }
        // An external target names something outside the package, so it must not be resolved to an
        // entry name.
        if (RE2::PartialMatch(re2::StringPiece(elem.data(), elem.size()),
                              p.external)) {
          return false;
        }
        auto target = FirstGroup(elem, p.target);
        return target && isRemovedPart(resolveRelsTarget(name, *target));
      });
}

// Two of the lambdas hold `this`, so the deepCleaner must outlive the Cleaner and stay where it
// is.
Cleaner deepCleaner::hooks() const {
  Cleaner c;
  c.removePart = [](const std::string& name) { return removePart(name); };
  c.cleanPart = [this](const std::string& name, std::string content) {
    return cleanPart(name, std::move(content));
  };
  c.cleanRefs = [this](const std::string& name, std::string content) {
    return cleanRefs(name, std::move(content));
  };
  return c;
}

// An archive that does not open, a missing entry and a failed read all give nullopt, so the caller
// cannot tell them apart.
std::optional<std::string> readZipEntry(const std::string& path,
                                        const std::string& name) {
  auto zr = ZipReader::Open(path);
  if (!zr) return std::nullopt;
  const ZipEntry* e = zr->Find(name);
  if (e == nullptr) return std::nullopt;
  auto data = zr->Read(*e);
  if (!data) return std::nullopt;
  return std::move(*data);
}

deepCleaner newDeepCleaner(const std::string& path) {
  deepCleaner c;
  c.kind = DetectPkgKind(path);
  // Only Word packages have ids to collect; for other kinds, or without readable settings,
  // dropRelIDs stays empty and cleanRefs judges by target alone.
  if (c.kind != PkgWord) return c;
  auto settings = readZipEntry(path, "word/settings.xml");
  if (!settings) return c;
  const Patterns& p = P();
  std::set<std::string> ids;
  AddAllGroups(*settings, p.template_id, ids);
  std::string_view s = *settings;
  re2::StringPiece text(s.data(), s.size()), m;
  size_t pos = 0;
  while (pos < s.size() &&
         p.mail_merge_block.Match(text, pos, s.size(), RE2::UNANCHORED, &m,
                                  1)) {
    AddAllGroups(std::string_view(m.data(), m.size()), p.rel_id, ids);
    // Searching resumes behind the block just read. The pattern needs both tags, so a match is
    // never empty and `pos` always grows.
    pos = static_cast<size_t>(m.data() - s.data()) + m.size();
  }
  // The key must equal the entry name that cleanRefs receives, because relationship ids are unique
  // only within one .rels part.
  if (!ids.empty()) c.dropRelIDs["word/_rels/settings.xml.rels"] = ids;
  return c;
}

base::Status RebuildDeep(const std::string& src, const std::string& out) {
  // Declared before `hooks`, and so destroyed after it, because the hooks point back to this
  // object.
  const deepCleaner cleaner = newDeepCleaner(src);
  const Cleaner hooks = cleaner.hooks();
  std::vector<Replacement> none;
  return rebuildZip(src, out, none, &hooks);
}

}  // namespace docx
