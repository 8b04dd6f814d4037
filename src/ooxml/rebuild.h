// Internals of the package rebuild, shared with the deep clean and tests.
#ifndef PAPERTRIM_OOXML_REBUILD_H_
#define PAPERTRIM_OOXML_REBUILD_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ooxml/ooxml.h"

namespace ooxml {

class ZipReader;
struct ZipEntry;

// Hooks of a cleaner that a rebuild applies to every entry.
struct Cleaner {
  // True: the entry is dropped.
  std::function<bool(const std::string& name)> remove_part;
  // Transforms an entry's content (in place of the picture strip of the
  // basic clean, which a cleaner does itself).
  std::function<std::string(const std::string& name, std::string content)>
      clean_part;
  // Removes references to dropped parts (in place of CleanRemovedRefs).
  std::function<std::string(const std::string& name, std::string content)>
      clean_refs;
};

// The common routine behind Rebuild and the deep clean (cleaner != nullptr).
// Every rebuild drops the parts of IsRemovedDocxPart, empties the core
// properties, blanks four fields of the application properties and, without
// a cleaner, strips the metadata of every picture part (IsImagePart) it
// copies with StripPictureMeta (a picture entry that cannot be read is
// copied as it is). A part whose content does not change is copied with its
// compressed bytes as they are. Memory is charged as Rebuild says.
base::Status RebuildZip(const std::string& src, const std::string& out,
                        std::vector<Replacement>& replacements,
                        const Cleaner* cleaner,
                        const RebuildOptions& options = {});

// Gives every replacement that changes its name a new_path that no kept
// entry and no other replacement uses ("image1.jpeg" -> "image1-c1.jpeg").
// `replacements` must be sorted by new_path.
void UniquifyNewPaths(const std::vector<std::string>& source_names,
                      std::vector<Replacement>& replacements);

// Relationship targets that name a replaced medium now name its new_path.
std::string RewriteMediaTargets(
    const std::string& rels_name, const std::string& content,
    const std::map<std::string, const Replacement*>& by_zip_path);

// [Content_Types].xml with a Default for every extension of a new picture
// name that is one of a format Compress writes (the format table's
// encodable rows: jpeg, jpg, png) and that the part does not declare yet
// (any letter case), inserted before "</Types>" in ascending order.
std::string EnsureImageDefaults(const std::string& content,
                                const std::vector<Replacement>& replacements);

// docProps/app.xml with Company, Manager, Template and TitlesOfParts empty.
std::string SanitizeAppXml(const std::string& content);

// The empty core-properties document.
const std::string& EmptyCoreXml();

// Parts every rebuild drops (custom properties, thumbnail, customXml/...).
bool IsRemovedDocxPart(const std::string& name);

// Last element ends (case-insensitively) in ".jpg", ".jpeg" or ".png".
bool IsImagePart(const std::string& name);

// A JPEG or PNG picture (recognised by its content) without its metadata,
// by the lossless strippers of imgproc/stripmeta.h (EXIF, XMP, GPS, text
// chunks, further pictures after the end of image; an orientation kept as a
// minimal EXIF block); anything else, and a picture the strippers leave
// alone, comes back as it was.
std::string StripPictureMeta(std::string content);

// Removes relationships and overrides of the dropped parts.
std::string CleanRemovedRefs(const std::string& name, std::string content);

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_REBUILD_H_
