// Vector pictures for the legibility test, written record by record: an
// enhanced metafile (EMF) with lines of text and a small bitmap, and a
// placeable Windows metafile (WMF) with lines of text. Both use logical
// units of 1/96 inch, so a picture of W × H units is W × H pixels shown at
// its own size.
#ifndef PAPERTRIM_TESTS_LEGIBILITY_METAFILE_H_
#define PAPERTRIM_TESTS_LEGIBILITY_METAFILE_H_

#include <string>
#include <vector>

#include "legibility/raster.h"

namespace legibility {

struct MetaText {
  int x = 0, y = 0;  // top-left of the line, logical units
  std::string utf8{};
};

struct MetaPicture {
  int width = 0, height = 0;  // logical units (1/96 inch)
  std::string font{};         // face name (ASCII)
  int font_px = 16;           // character height in logical units
  std::vector<MetaText> lines{};
  Raster bitmap{};  // EMF only: drawn opaque at (bitmap_x, bitmap_y)
  int bitmap_x = 0, bitmap_y = 0;
};

// Header, font creation and selection, text colour and transparent
// background, one EXTTEXTOUTW record per line (with advances of one em for
// wide characters and 0.55 em for others), one STRETCHDIBITS record with the
// bitmap as 24-bit pixels when there is one, and the end record.
std::string WriteEmf(const MetaPicture& pic);

// The placeable header, the metafile header, window origin and extent,
// a GB2312 font, text colour, transparent background, one TEXTOUT record per
// line (text in GBK) and the end record. Empty when a line cannot be
// converted to GBK.
std::string WriteWmf(const MetaPicture& pic);

}  // namespace legibility

#endif  // PAPERTRIM_TESTS_LEGIBILITY_METAFILE_H_
