// Names inside a package: relationships files, their owners and targets.
// All names are ZIP entry names ("word/media/image1.png", no leading slash),
// never file-system paths.
#ifndef PAPERTRIM_OOXML_OOXMLPATH_H_
#define PAPERTRIM_OOXML_OOXMLPATH_H_

#include <string>
#include <string_view>

namespace ooxml {

// A slash-separated path made canonical: repeated slashes collapsed, "."
// elements dropped, ".." resolved against the element before it (kept at
// the start of a relative path, dropped after the root), no trailing slash;
// "" and "." give ".".
std::string CleanPath(std::string_view p);

// A slash-separated path read from the package root, as an entry name:
// CleanPath of "/" + p without its leading slash, so that ".." never climbs
// above the root ("../a//b/./c" -> "a/b/c"; "", "..", "/" -> "").
std::string PartNameFromRoot(std::string_view p);

// The part of a relationships file's name before its last "_rels/":
// "word/_rels/document.xml.rels" -> "word/"; "_rels/.rels" -> "".
std::string RelsOwnerDir(std::string_view rels_name);

// The part a relationships file describes:
// "ppt/slides/_rels/slide3.xml.rels" -> "ppt/slides/slide3.xml";
// "_rels/.rels" -> "".
std::string RelsOwnerPart(std::string_view rels_name);

// The entry a relationship target names. "/x/y" -> "x/y" (otherwise kept as
// it is); any other target has backslashes turned into slashes, is appended
// to RelsOwnerDir(rels_name) and cleaned as a path from the package root:
// ".." at the root stays at the root, as readers of packages resolve it
// ("_rels/.rels", "../customXml/item1.xml" -> "customXml/item1.xml").
std::string ResolveRelTarget(std::string_view rels_name,
                             std::string_view target);

// A relative target that reaches `entry` from `folder`:
// ("word/", "word/media/image1.jpeg") -> "media/image1.jpeg";
// ("ppt/slides/", "ppt/media/image2.png") -> "../media/image2.png".
std::string RelTargetTo(std::string_view folder, std::string_view entry);

// The lower-case extension of the last element, without the dot ("" when
// it has no dot): how a part name's extension is compared.
std::string LowerExt(std::string_view name);

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_OOXMLPATH_H_
