// The deep metadata clean: a copy of an Office package without the traces
// of the people and programs that worked on it (revision-save ids, author
// names and initials, dates of tracked changes and comments, the people
// list, the attached template, mail-merge sources, application name and
// version, editing time, hyperlink base, comment authors of workbooks and
// presentations and the name labels Excel writes into comment text, the
// folder a workbook was saved in, the thumbnail, custom properties, and the
// metadata inside JPEG and PNG pictures). Text, layout and picture content
// stay as they are.
//
// It is the package rebuild (rebuild.h) with no replacements and a
// DeepCleaner as its cleaner, so everything the basic clean does happens
// too. Parts are edited as text with RE2 patterns; nothing is re-serialised.
//
// Every function may run on several threads at once; they share only
// constant patterns.
#ifndef PAPERTRIM_OOXML_CLEANDEEP_H_
#define PAPERTRIM_OOXML_CLEANDEEP_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ooxml/ooxml.h"
#include "ooxml/rebuild.h"
#include "ooxml/zipio.h"

namespace ooxml {

// Writes the deep-cleaned copy of `src` to `out`. Errors are those of
// RebuildZip, unchanged ("打开源文档失败: " + cause, "创建输出文件失败: " +
// cause, or a read/write error; the output may then be partial).
base::Status RebuildDeep(const std::string& src, const std::string& out);

// The cleaner of one source package. Made by NewDeepCleaner for one
// RebuildDeep call; the rebuild only reads it.
struct DeepCleaner {
  PkgKind kind = PkgKind::kUnknown;
  // Relationships part name -> ids of relationships to drop, besides those
  // that point at dropped parts (the attached template, mail-merge sources).
  std::map<std::string, std::set<std::string>> drop_rel_ids;

  // True for the parts the deep clean drops besides the fixed list of every
  // rebuild: thumbnails of any format, "word/people.xml", everything under
  // xl/persons/, ppt/persons/ and docProps/_rels/, and the stylesWithEffects
  // parts of workbooks and presentations. Independent of the kind.
  static bool RemovePart(const std::string& name);

  // The cleaned content of a kept part, by the first rule that fits:
  // application properties, comment authors of presentations (old and
  // modern lists) and workbooks, Word content parts (only when `kind` is
  // PkgKind::kWord), JPEG/PNG metadata (StripPictureMeta), the saved-in folder
  // of any other ".xml" part (CleanAbsPath); anything else as it is.
  std::string CleanPart(const std::string& name, std::string content) const;

  // "[Content_Types].xml" without the overrides of dropped parts, and a
  // relationships part without the relationships to dropped parts (external
  // ones excepted) and those of drop_rel_ids; anything else as it is.
  std::string CleanRefs(const std::string& name, std::string content) const;

  // The hooks for RebuildZip. They refer to this object, which must outlive
  // the returned Cleaner.
  Cleaner hooks() const;
};

// The cleaner for the package at `path`. Never fails: an unreadable package
// gives PkgKind::kUnknown and no ids; for a Word package the relationship ids
// of the attached template and of the mail-merge sources in "word/settings.xml"
// go to "word/_rels/settings.xml.rels".
DeepCleaner NewDeepCleaner(const std::string& path);

// The whole content of one entry (exact name) with its size held from the
// process memory budget (see ReadCharged), or std::nullopt when the package
// cannot be opened, the entry is missing, it cannot be read or it can never
// fit the budget.
std::optional<ChargedText> ReadZipEntry(const std::string& path,
                                        const std::string& name);

// True when a rebuild with the deep cleaner drops the entry: the fixed list
// of every rebuild (IsRemovedDocxPart) or DeepCleaner::removePart.
bool IsRemovedPart(const std::string& name);

// "word/" + ... + ".xml" whose last element is document.xml, settings.xml,
// footnotes.xml or endnotes.xml, or begins with header, footer or comments.
bool IsWordContentPart(const std::string& name);
// "xl/comments" + only digits (possibly none) + ".xml".
bool IsXlCommentsPart(const std::string& name);

// The pattern groups, each applied to every match in the order given.
// Word content parts: rsid attributes and elements, authors and initials
// emptied, lastModifiedBy, w15 identity attributes, dates (w:date) and
// comment times (w16cex:dateUtc) removed; for a name ending in
// "settings.xml" also the rsid list, attached template, mail merge,
// save-through-XSLT and smart-tag types.
std::string CleanWordXml(const std::string& name, std::string content);
// Hyperlink base, application and version emptied; document security and
// total editing time 0 (after SanitizeAppXml in cleanPart).
std::string SanitizeAppXmlDeep(std::string content);
// "ppt/commentAuthors.xml": every cmAuthor (any prefix) gets name="Author"
// and initials="A", and every presenceInfo userId="Author" and
// providerId="None"; the attributes are required by the schema, so they
// stay. Other attributes and elements are kept.
std::string CleanPptCommentAuthors(std::string content);
// "ppt/authors.xml" (the authors of modern comments): every author (any
// prefix) gets name="Author", initials="A", userId="Author" and
// providerId="None", and presenceInfo elements as above.
std::string CleanPptAuthors(std::string content);
// A workbook comments part: the "Name:" label Excel writes before the text
// of a comment goes, for the names of the part's <author> elements (read
// before they are emptied, entities decoded): a first run of the comment
// whose whole text is such a label (trailing white space allowed) is
// removed; a first run or plain text that begins with one loses the label
// and keeps the rest. Then every <author> is emptied.
std::string CleanXlCommentAuthors(std::string content);
// Without the folder a workbook was last saved in: an mc:AlternateContent
// block (any prefixes) that holds nothing but an absPath element goes
// whole; any other absPath element goes alone.
std::string CleanAbsPath(std::string content);

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_CLEANDEEP_H_
