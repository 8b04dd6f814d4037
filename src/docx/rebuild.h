// Internals of the package rebuild, shared with the deep clean and tests.
#ifndef PAPERTRIM_DOCX_REBUILD_H_
#define PAPERTRIM_DOCX_REBUILD_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docx/docx.h"

namespace docx {

class ZipReader;
struct ZipEntry;

// Hooks of a cleaner that a rebuild applies to every entry.
struct Cleaner {
  // True: the entry is dropped.
  std::function<bool(const std::string& name)> removePart;
  // Transforms an entry's content.
  std::function<std::string(const std::string& name, std::string content)>
      cleanPart;
  // Removes references to dropped parts (in place of cleanRemovedRefs).
  std::function<std::string(const std::string& name, std::string content)>
      cleanRefs;
};

// The common routine behind Rebuild and the deep clean (cleaner != nullptr).
base::Status rebuildZip(const std::string& src, const std::string& out,
                        std::vector<Replacement>& replacements,
                        const Cleaner* cleaner);

// Whole content of one entry (bounded; see ZipReader::Read).
base::Result<std::string> readZipFile(const ZipReader& zip,
                                      const ZipEntry& entry);

// Gives every replacement that changes its name a NewPath that no kept
// entry and no other replacement uses ("image1.jpeg" -> "image1-c1.jpeg").
// `replacements` must be sorted by NewPath.
void uniquifyNewPaths(const std::vector<std::string>& source_names,
                      std::vector<Replacement>& replacements);

// Relationship targets that name a replaced medium now name its NewPath.
std::string rewriteMediaTargets(
    const std::string& rels_name, const std::string& content,
    const std::map<std::string, const Replacement*>& by_zip_path);

// [Content_Types].xml with a Default for every new picture extension.
std::string ensureImageDefaults(const std::string& content,
                                const std::vector<Replacement>& replacements);

// docProps/app.xml with Company, Manager, Template and TitlesOfParts empty.
std::string sanitizeAppXML(const std::string& content);

// The empty core-properties document.
const std::string& emptyCoreXML();

// Parts every rebuild drops (custom properties, thumbnail, customXml/...).
bool isRemovedDocxPart(const std::string& name);

// Removes relationships and overrides of the dropped parts.
std::string cleanRemovedRefs(const std::string& name, std::string content);

}  // namespace docx

#endif  // PAPERTRIM_DOCX_REBUILD_H_
