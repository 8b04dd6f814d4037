// The kinds of Office package the program works on, as one table that the
// rest reads: the intake's extensions, detection by content, which picture
// inventory runs and where it finds the pictures, the name of the program
// a report tells the reader to check the result in, the legacy binary
// format converted into each kind, and the page's list of accepted files.
//
// Adding a kind is adding a row to kPackageKinds (and a PkgKind value).
// What a kind does that no other does (Word's captions and pages, the deep
// clean's per-kind parts, embedded fonts, slide numbers) stays in the code
// of that feature.
//
// The table and the lookups are constant data and constexpr functions: any
// module may use them without linking the package library, from any
// thread. PackageKindsJSON alone lives in the library.
#ifndef PAPERTRIM_OOXML_PACKAGE_KINDS_H_
#define PAPERTRIM_OOXML_PACKAGE_KINDS_H_

#include <string>
#include <string_view>

namespace ooxml {

// Package kinds, stored and passed around as these integers.
enum class PkgKind : int {
  kUnknown = 0,  // not an Office package of a known kind, or unreadable
  kWord = 1,
  kExcel = 2,
  kPowerPoint = 3,
  // A legacy binary file (.doc, .xls, .ppt), known by its extension only:
  // PkgKindForExt yields it, DetectPkgKind never does. It has no row.
  kLegacy = 4,
};

// The picture inventory that reads a kind's pictures.
enum class Inventory {
  kWord,    // Analyze: every file of the media folder, sized by Word's
            // drawings and VML shapes, with pages and captions
  kOffice,  // AnalyzeOffice: the listed picture types of the media folder,
            // sized by the DrawingML pictures of slides and sheet drawings
};

// One kind of package.
struct PackageKind {
  PkgKind kind;
  std::string_view ext;         // ".docx": lower case, with the dot
  std::string_view legacy_ext;  // ".doc": the legacy binary format that is
                                // converted into this kind ("" for none)
  std::string_view app_name;    // "Word": the program a report tells the
                                // reader to open the result in
  // The main part: the first entry in directory order that is some kind's
  // main part names the package's kind. Its top folder ("word/") holds
  // every part of the kind's own (KindOfPart).
  std::string_view main_part;
  std::string_view media_folder;  // "word/media/": where pictures are stored
  std::string_view content_type;  // of a package of this kind as a file
  std::string_view main_content_type;  // of the main part, as
                                       // [Content_Types].xml declares it
  Inventory inventory;
  // Its pictures sit on slides that are shown full screen, larger than
  // their size on the page.
  bool slides;
};

inline constexpr PackageKind kPackageKinds[] = {
    {PkgKind::kWord, ".docx", ".doc", "Word", "word/document.xml",
     "word/media/",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document."
     "main+xml",
     Inventory::kWord, false},
    {PkgKind::kExcel, ".xlsx", ".xls", "Excel", "xl/workbook.xml", "xl/media/",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet."
     "main+xml",
     Inventory::kOffice, false},
    {PkgKind::kPowerPoint, ".pptx", ".ppt", "PowerPoint",
     "ppt/presentation.xml", "ppt/media/",
     "application/vnd.openxmlformats-officedocument.presentationml."
     "presentation",
     "application/vnd.openxmlformats-officedocument.presentationml."
     "presentation.main+xml",
     Inventory::kOffice, true},
};

// What a package of no known kind is handled as: the Word inventory reads
// any package, results are named ".docx", and reports name Word.
inline constexpr PkgKind kFallbackKind = PkgKind::kWord;

// The row of `kind`; nullptr for PkgKind::kUnknown, PkgKind::kLegacy and any
// other value without a row.
constexpr const PackageKind* FindPkgKind(PkgKind kind) {
  for (const PackageKind& k : kPackageKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// The row whose extension or legacy extension is `ext` (lower case, with
// the dot; matched exactly); nullptr for any other text.
constexpr const PackageKind* FindPkgKindByExt(std::string_view ext) {
  if (ext.empty()) return nullptr;
  for (const PackageKind& k : kPackageKinds) {
    if (k.ext == ext || k.legacy_ext == ext) return &k;
  }
  return nullptr;
}

// The row whose legacy extension is `ext` (lower case, with the dot);
// nullptr for any other text, modern extensions included.
constexpr const PackageKind* FindPkgKindByLegacyExt(std::string_view ext) {
  const PackageKind* k = FindPkgKindByExt(ext);
  return k != nullptr && k->legacy_ext == ext ? k : nullptr;
}

// The row whose own folder (the top folder of its main part: "ppt/") holds
// the entry `name` ("ppt/media/image1.png"); nullptr for entries outside
// every kind's folder.
constexpr const PackageKind* KindOfPart(std::string_view name) {
  for (const PackageKind& k : kPackageKinds) {
    const std::string_view folder =
        k.main_part.substr(0, k.main_part.find('/') + 1);
    if (name.starts_with(folder)) return &k;
  }
  return nullptr;
}

// The extension a package of `kind` is handled and named under: ".xlsx"
// for PkgKind::kExcel, ".pptx" for PkgKind::kPowerPoint, and the fallback
// kind's ".docx" for PkgKind::kWord and for every kind without a row.
constexpr std::string_view ExtOfKind(PkgKind kind) {
  const PackageKind* k = FindPkgKind(kind);
  return k != nullptr ? k->ext : FindPkgKind(kFallbackKind)->ext;
}

// The table for the page's script, as a JSON array in table order: one
// object per kind with "ext", "legacy" (the legacy extension, "" for none),
// "app" and "fallback" (true for kFallbackKind only). The page takes from it
// the files it accepts, which of them are converted first, and the program
// it names for checking a result.
std::string PackageKindsJSON();

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_PACKAGE_KINDS_H_
