// Internals of the Word inventory, for tests.
#ifndef PAPERTRIM_OOXML_WORD_H_
#define PAPERTRIM_OOXML_WORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/strings.h"

namespace ooxml {

// Pages and captions of the picture references of a main document, keyed
// by relationship id.
struct DocContext {
  std::unordered_map<std::string, int64_t> pages;
  std::unordered_map<std::string, std::string> captions;
  // Byte offset in the document of the reference that fixed each caption,
  // so that a picture reached through several ids takes the caption of its
  // first occurrence.
  std::unordered_map<std::string, size_t> caption_at;
};

// Walks the paragraphs of word/document.xml: a reference (r:embed="…" or
// r:id="…" inside a tag, any id) has as page the explicit and rendered page
// breaks before it plus one (the smallest page wins); its caption is the
// nearest text run before it in its paragraph, else the first after it, else
// the last run of the latest earlier paragraph with text (the first reference
// with a candidate wins).
DocContext ExtractDocContext(std::string_view document);

// Captions are cut with it.
using base::TruncateRunes;

// The uses of one relationship id in one part.
struct PictureUses {
  int64_t count = 0;  // references to the id
  // Largest size, in pixels at 96 per inch, at which a use shows the whole
  // stored picture (the shown size divided by the visible fraction of a
  // crop); width and height are maximised separately. 0 without a use of
  // known size.
  double w = 0, h = 0;
  bool unknown = false;  // at least one use has no readable size
};

// The picture uses in the text of one part, by relationship id. A use is an
// attribute r:embed="ID" or r:id="ID" inside a tag (any id; r:link names an
// external picture and is not a use), sized by the innermost w:drawing or
// VML shape that holds it:
// - in a drawing: the drawing's wp:extent, divided by the visible fraction
//   of the a:srcRect of the pic:pic holding the reference within that
//   drawing (a picture in a group or canvas keeps the whole drawing's extent
//   as an upper bound of its frame);
// - on a v:imagedata in a VML shape: the width and height of the shape's
//   style (pt, in, cm, mm or px), divided by the visible fraction the
//   imagedata's cropleft/croptop/cropright/cropbottom leave (fractions such
//   as ".25" or 65536ths such as "16384f");
// - anywhere else (a VML fill or stroke, a shape outside any drawing) the
//   use has no known size.
// A size is known only when both sides are above 0, every value is readable
// and both visible fractions are at least 5 %. Linear in the text, however
// deeply elements nest.
std::unordered_map<std::string, PictureUses> ScanWordPart(
    std::string_view text);

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_WORD_H_
