// Office packages (.docx, .xlsx, .pptx): the picture inventory, the rebuild
// with replaced pictures and the basic metadata clean, and embedded fonts.
//
// Package parts are edited as text with RE2 patterns, never re-serialised;
// only relationships parts are parsed as XML, and only to be read. Every
// function here may run on several threads at once on different files (or
// on the same source with different outputs); they share only constant
// patterns.
#ifndef PAPERTRIM_OOXML_OOXML_H_
#define PAPERTRIM_OOXML_OOXML_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ooxml/package_kinds.h"
#include "ooxml/zipio.h"

namespace ooxml {

// One media file of a package.
struct ImageInfo {
  std::string zip_path;    // entry name, e.g. "word/media/image3.png"
  std::string media_name;  // last element of zip_path
  std::string ext;         // lower-case extension without the dot; may be ""
  int64_t size = 0;        // uncompressed size as the directory states it
  double display_w = 0;    // largest shown width, px at 96 dpi; 0: unknown
  double display_h = 0;    // largest shown height, same unit
  int64_t ref_count = 0;   // references from drawings in the scanned parts
  std::string rels_file;   // relationships part through which it was reached
  std::string rid;         // relationship id in that part
  std::string caption;     // nearby text (Word only), at most 60 chars + "…"
  int64_t page = 0;        // page (Word) or slide (PowerPoint); 0: none
};

// The inventory of one package.
struct Analysis {
  std::string path;        // as passed in
  int64_t total_size = 0;  // sum of uncompressed sizes of all entries
  // Sorted by zip_path in byte order. Shared: several plan runs read the
  // same records.
  std::vector<std::shared_ptr<ImageInfo>> images;
  int64_t media_bytes = 0;  // sum of Images' Size
  int64_t media_zip = 0;    // compressed bytes of all media entries
  bool office = false;      // built by the workbook/presentation inventory
};

// EMU per inch, and the pixels per inch of every display size.
inline constexpr double kEMUPerInch = 914400;
inline constexpr double kPixelsPerInch = 96;

// The Word inventory. Fails only when the file cannot be opened as a ZIP
// ("打开docx失败: " + cause); unreadable parts make information absent.
base::Result<Analysis> Analyze(const std::string& path);

// The inventory for any package: the inventory of the kind DetectPkgKind
// finds (by content, whatever the extension; workbooks and presentations go
// to AnalyzeOffice), and Analyze for a package of no known kind.
base::Result<Analysis> AnalyzeAny(const std::string& path);

// The workbook/presentation inventory of a package of `kind`: the media
// folder of a kind that this inventory reads, no pictures for any other.
// Fails only when the file cannot be opened as a ZIP ("打开文件失败: " +
// cause).
base::Result<Analysis> AnalyzeOffice(const std::string& path, PkgKind kind);

// The kind a package holds: the kind whose main part ("xl/workbook.xml",
// "word/document.xml", "ppt/presentation.xml", see kPackageKinds) comes
// first in directory order. Never fails; an unreadable file is
// PkgKind::kUnknown.
PkgKind DetectPkgKind(const std::string& path);

// The kind an extension (".docx", lower case, with the dot) names: a kind's
// own extension or a variant's (".docm", ".potx") gives that kind, a legacy
// extension (".doc") PkgKind::kLegacy, any other text PkgKind::kUnknown.
PkgKind PkgKindForExt(const std::string& ext);

// A picture to write under a new name or with new content.
struct Replacement {
  std::string zip_path;  // entry in the source; not copied
  std::string new_path;  // entry to write; Rebuild may make it unique
  // The whole new content: in memory, or (when spilled.file is set, and
  // new_content then empty) set aside on disk, which keeps memory from
  // growing with the count of pictures a run replaces.
  std::string new_content;
  SpilledBytes spilled{};
};

// How Rebuild trades time for bytes.
struct RebuildOptions {
  // Every XML part is deflated anew at the highest level, changed or not
  // (its content byte for byte as it was): producers often deflate fast,
  // and this saves 1.6 % of the corpus's bytes (up to a quarter of a
  // text-heavy file) for about 20 ms of CPU per megabyte of XML.
  bool smallest_xml = false;
};

// Writes `out` from `src`: every entry in source order, the replaced media
// at the end under their (unique) new names, relationship targets and
// content types updated, and the basic clean applied (custom properties,
// thumbnail and similar parts dropped, core properties emptied, identifying
// application properties blanked). Sorts `replacements` by new_path and may
// rewrite new_path. Every part it reads whole (a kept picture to strip, an
// XML part to change) is charged to the process memory budget while it is
// worked on, waiting for room. Errors: "打开源文档失败: " + cause,
// "创建输出文件失败: " + cause, a part that can never fit the budget
// (ErrorCode::kMemoryLimit, see ReservePart), or a read/write error as it
// is; the output may then be partial.
base::Status Rebuild(const std::string& src, const std::string& out,
                     std::vector<Replacement>& replacements,
                     const RebuildOptions& options = {});

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_OOXML_H_
