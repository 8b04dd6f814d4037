// Embedded fonts of Word and PowerPoint packages: which fonts a package
// embeds (the font files under word/fonts/ and ppt/fonts/ and the family
// names its font lists declare as embedded), whether each is a common system
// font, and a copy of the package without them.
//
// Whether fonts should be removed is the caller's decision; nothing here
// decides it. Every function may run on several threads at once on
// different files; they share only constant tables and patterns.
#ifndef PAPERTRIM_OOXML_FONTS_H_
#define PAPERTRIM_OOXML_FONTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ooxml/zipio.h"

namespace ooxml {

// One font family declared as embedded.
struct FontEntry {
  std::string name;     // family name, character references decoded
  bool system = false;  // IsSystemFont(Name)
};

// What a package embeds.
struct FontInfo {
  int64_t bytes =
      0;  // sum of the declared uncompressed sizes of the font files
  int64_t count = 0;  // number of font files
  // Declared embedded families, each name once (compared exactly, so
  // "Arial" and "arial" are two), presentation fonts first, then Word fonts.
  // May be empty although Count is not 0, and need not have Count entries.
  std::vector<FontEntry> fonts;
  bool all_system = false;  // Fonts is not empty and every entry is System
};

// Whether `family` is one of the fixed list of common system fonts (Chinese
// and Western names, e.g. "微软雅黑", "simsun", "arial", "calibri light").
// White space (ASCII and Unicode, U+3000 included) is trimmed at both ends
// and the name lower-cased before the lookup; only exact names count, so
// "Arial Bold" and "Calibri (Body)" are not system fonts.
bool IsSystemFont(std::string_view family);

// The embedded fonts of the package at `path`: std::nullopt (and no error)
// when it holds no font files. Fails with ZipReader::Open's error, unchanged,
// when the file is not a readable ZIP, and with the read error when
// "ppt/presentation.xml" or "word/fontTable.xml" cannot be read.
base::Result<std::optional<FontInfo>> DetectEmbeddedFonts(
    const std::string& path);

// The outcome of RemoveEmbeddedFontsSibling.
struct FontRemoval {
  std::string path;     // the copy without fonts; "" when nothing was removed
  int64_t removed = 0;  // FontInfo::Bytes of the source; 0 with path ""
};

// Writes a copy of the package at `path` without its embedded fonts beside
// it, named with "_已去字体" before the extension ("a.docx" ->
// "a_已去字体.docx", "a" -> "a_已去字体"; the extension starts at the last
// "." after the last "/"), then deletes `path` (a source that cannot be
// deleted is left, without an error).
// When the package holds no font files, or they are all empty, returns ""
// and 0 without an error, leaves `path` alone and leaves no output behind.
// On an error `path` stays and no output is left.
base::Result<FontRemoval> RemoveEmbeddedFontsSibling(const std::string& path);

// ---------------------------------------------------------------------------
// Internal: the steps behind the functions above, declared for tests.

// The work behind DetectEmbeddedFonts on an open package.
base::Result<std::optional<FontInfo>> DetectFonts(const ZipReader& zip);

// Writes `output` from the package at `source` without the font files and
// with the font declarations removed from the parts that carry them (see
// RemoveFontsFromPart); every other entry is copied as its compressed bytes,
// header included. Returns FontInfo::Bytes of the source. When the source
// holds no font files, returns 0 and does not create `output`. Errors from
// opening or reading the source, and from creating, writing or closing the
// output, are returned unchanged; once `output` was created, a failure
// deletes it.
base::Result<int64_t> RemoveFontsTo(const std::string& source,
                                    const std::string& output);

struct PartEdit {
  std::string content;
  bool changed = false;  // content differs from the input
};

// One part with its font embedding removed:
// - "ppt/presentation.xml": the <p:embeddedFontLst> and the
//   embedTrueTypeFonts / saveSubsetFonts attributes;
// - "word/fontTable.xml": the <w:embedRegular|Bold|Italic|BoldItalic/>
//   references (the font declarations stay);
// - "word/settings.xml": <w:embedTrueTypeFonts/> and <w:saveSubsetFonts/>;
// - "[Content_Types].xml": the fntdata/odttf defaults (any letter case) and
//   the overrides of ppt/fonts/ and word/fonts/ parts;
// - any "*.rels": relationships whose type ends in "/font" (any letter case),
//   and internal relationships whose target names a file directly inside a
//   "fonts" folder (an external link that happens to end in ".../fonts/x"
//   stays);
// - any other part: returned unchanged.
PartEdit RemoveFontsFromPart(std::string_view name, std::string_view content);

// True for "ppt/presentation.xml", "word/fontTable.xml",
// "word/settings.xml", "[Content_Types].xml" and every name ending in
// ".rels".
bool IsFontRelatedPart(std::string_view name);

// Decodes character references: the five of XML, a few common HTML names
// (&nbsp; &copy; &reg; &trade; ...) and numeric ones (&#123; &#x1F;).
// A reference must end with ";"; an unknown name, or a number that is not a
// Unicode scalar value above 0, stays as written.
std::string DecodeCharRefs(std::string_view s);

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_FONTS_H_
