// The kinds of Office package the program works on, as one table that the
// rest reads: the intake's extensions, detection by content, which picture
// inventory runs and where it finds the pictures, the name of the program
// a report tells the reader to check the result in, the legacy binary
// format converted into each kind, the content type a result is served
// under, and the page's list of accepted files.
//
// A kind's macro-enabled and template forms (".docm", ".dotx", ...) are
// packages of the same parts under another extension and file content
// type: they are variants of the kind's row, not kinds of their own. The
// extension decides only the result's name and its content type; what a
// package is comes from its content.
//
// Adding a kind is adding a row to kPackageKinds (and a PkgKind value);
// adding a form of a kind is adding a PackageVariant to its row's list.
// What a kind does that no other does (Word's captions and pages, the deep
// clean's per-kind parts, embedded fonts, slide numbers) stays in the code
// of that feature.
//
// The table and the lookups are constant data and constexpr functions: any
// module may use them without linking the package library, from any
// thread. PackageKindsJSON alone lives in the library.
#ifndef PAPERTRIM_OOXML_PACKAGE_KINDS_H_
#define PAPERTRIM_OOXML_PACKAGE_KINDS_H_

#include <span>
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

// Another extension a kind's packages are stored under, with the content
// type of such a file. Packages under it hold the same parts as the kind's
// own; the macros of a macro-enabled form (vbaProject.bin and its parts)
// are parts like any other that results keep.
struct PackageVariant {
  std::string_view ext;           // ".docm": lower case, with the dot
  std::string_view content_type;  // of a package under this extension
};

inline constexpr PackageVariant kWordVariants[] = {
    {".docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {".dotx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {".dotm", "application/vnd.ms-word.template.macroEnabled.12"},
};
inline constexpr PackageVariant kExcelVariants[] = {
    {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {".xltx",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {".xltm", "application/vnd.ms-excel.template.macroEnabled.12"},
};
inline constexpr PackageVariant kPowerPointVariants[] = {
    {".pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    {".potx",
     "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {".potm", "application/vnd.ms-powerpoint.template.macroEnabled.12"},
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
  // Its other extensions (macro-enabled and template forms), in the order
  // the page lists them.
  std::span<const PackageVariant> variants;
};

inline constexpr PackageKind kPackageKinds[] = {
    {PkgKind::kWord, ".docx", ".doc", "Word", "word/document.xml",
     "word/media/",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document."
     "main+xml",
     Inventory::kWord, false, kWordVariants},
    {PkgKind::kExcel, ".xlsx", ".xls", "Excel", "xl/workbook.xml", "xl/media/",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet."
     "main+xml",
     Inventory::kOffice, false, kExcelVariants},
    {PkgKind::kPowerPoint, ".pptx", ".ppt", "PowerPoint",
     "ppt/presentation.xml", "ppt/media/",
     "application/vnd.openxmlformats-officedocument.presentationml."
     "presentation",
     "application/vnd.openxmlformats-officedocument.presentationml."
     "presentation.main+xml",
     Inventory::kOffice, true, kPowerPointVariants},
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

// The variant of `kind` whose extension is `ext`; nullptr for the kind's
// own extension and any other text.
constexpr const PackageVariant* FindVariant(const PackageKind& kind,
                                            std::string_view ext) {
  for (const PackageVariant& v : kind.variants) {
    if (v.ext == ext) return &v;
  }
  return nullptr;
}

// The row whose extension, variant extension or legacy extension is `ext`
// (lower case, with the dot; matched exactly); nullptr for any other text.
constexpr const PackageKind* FindPkgKindByExt(std::string_view ext) {
  if (ext.empty()) return nullptr;
  for (const PackageKind& k : kPackageKinds) {
    if (k.ext == ext || k.legacy_ext == ext || FindVariant(k, ext) != nullptr)
      return &k;
  }
  return nullptr;
}

// The content type of a package file named with `ext` (lower case, with
// the dot): a variant's own for a variant extension, the kind's for its
// extension and for its legacy extension (a package under a legacy name is
// handled as that kind); "" for any other text.
constexpr std::string_view PackageContentType(std::string_view ext) {
  const PackageKind* k = FindPkgKindByExt(ext);
  if (k == nullptr) return {};
  const PackageVariant* v = FindVariant(*k, ext);
  return v != nullptr ? v->content_type : k->content_type;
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
// object per kind with "ext", "variants" (the variants' extensions, in
// order), "legacy" (the legacy extension, "" for none), "app" and
// "fallback" (true for kFallbackKind only). The page takes from it the
// files it accepts, which of them are converted first, and the program it
// names for checking a result.
std::string PackageKindsJSON();

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_PACKAGE_KINDS_H_
