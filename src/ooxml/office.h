// Internals of the workbook and presentation inventory, for tests.
#ifndef PAPERTRIM_OOXML_OFFICE_H_
#define PAPERTRIM_OOXML_OFFICE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ooxml {

// The uses of one relationship id within one slide or drawing part.
struct OfficeRef {
  double w = 0;          // largest known width, px at 96 dpi
  double h = 0;          // largest known height (maximised separately)
  bool known = false;    // at least one use had a known size
  bool unknown = false;  // at least one use had no known size
  int64_t count = 0;     // number of r:embed references
};

// Scans the text of one slide, layout, master or worksheet drawing part.
// Every picture element (p:pic, xdr:pic, or unprefixed) is measured from its
// first a:ext and its a:srcRect crop: the shown size divided by the visible
// fraction, so that it is the size the whole stored picture is shown at. A
// picture has no known size when it has no a:ext, lies inside a group shape
// (p:grpSp, xdr:grpSp, at any depth), shows less than 5 % of either side,
// or has a zero or unreadable (too long) extent or crop value. Every
// r:embed="…" counts as one use of its id; a use outside any picture
// element (a fill, a background) is a use of unknown size.
// Linear in the length of the text.
std::map<std::string, OfficeRef> ScanOfficePart(std::string_view text);

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_OFFICE_H_
