// The labelled set of the legibility test: pictures of the kinds Office
// documents carry (scans and phone photos of certificates and contracts, a
// contract with a red seal and a blue signature, screenshots, transparent
// signatures, logos and slide backgrounds, metafiles with vector text, a
// picture shown twice at different sizes, cropped pictures, a photograph and
// scans already damaged by JPEG), each placed in a Word or PowerPoint
// package, with the size it is shown at and the text it carries.
//
// Everything is made at run time from fixed seeds: the text pages by
// LibreOffice (one soffice run) and pdftoppm, the rest by our own code.
#ifndef PAPERTRIM_TESTS_LEGIBILITY_CASES_H_
#define PAPERTRIM_TESTS_LEGIBILITY_CASES_H_

#include <string>
#include <string_view>
#include <vector>

#include "legibility/raster.h"
#include "testing/package.h"

namespace legibility {

enum class Kind { kDocument, kScreenshot, kPhoto, kTransparent, kVector };
std::string_view KindName(Kind k);

// A rectangle in picture pixels.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Case {
  std::string name{};
  Kind kind = Kind::kDocument;
  std::string about{};  // one line for the table
  std::string ext{};    // "docx" or "pptx"
  testing_util::Entries package{};
  std::string media{};                  // entry name of the picture
  std::string rels_part{}, rel_id{};    // the relationship of its largest use
  std::string picture{};                // its bytes
  double display_w = 0, display_h = 0;  // largest use, pixels at 96 per inch
  // Shares of the stored picture cut away on each side by that use's crop.
  double crop_l = 0, crop_t = 0, crop_r = 0, crop_b = 0;
  std::string truth{};        // the text it shows; empty when none
  std::vector<Box> colour{};  // seal and ink strokes
  // Vector pictures: LibreOffice's drawing of the original at the display
  // size and the reading resolution.
  Raster vector_view{};
};

struct LabelledSet {
  std::vector<Case> cases;
  std::vector<std::string> notes;  // how the set was made, skipped parts
  std::string error;               // set when the set could not be made
};

// The resolution at which pictures are rendered for reading: their display
// size at 200 per inch.
inline constexpr double kReadDpi = 200;

// Makes the set under `dir` (pages and their renderings in dir/pages).
// `only` (comma-separated parts of case names, empty for all) limits the
// cases built; the text pages are rendered for all of them in any case.
LabelledSet BuildSet(const std::string& dir, const std::string& only);

}  // namespace legibility

#endif  // PAPERTRIM_TESTS_LEGIBILITY_CASES_H_
