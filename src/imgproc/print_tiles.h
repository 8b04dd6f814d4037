// Internal to imgproc: how a square of a gray picture is recognised as
// print (classification looks for documents with it; the comparison at the
// reading size judges damage on it). Pure functions.
#ifndef PAPERTRIM_IMGPROC_PRINT_TILES_H_
#define PAPERTRIM_IMGPROC_PRINT_TILES_H_

#include <cstdint>

namespace imgproc::internal {

// The side of a tile: two or three lines of 7-9 point print of an A4 page
// on the classifier's working copy, or of small print at the reading size.
inline constexpr int kPrintTile = 32;

// Borrowed 8-bit gray pixels, rows packed.
struct GrayPixels {
  const uint8_t* pix = nullptr;
  int w = 0, h = 0;
};

// Whether the kPrintTile square at (x0, y0) (inside the picture) looks like
// print: dark strokes with enough contrast, thin, covering 2-45 % of it, on
// an even background, in lines (clean rows or columns between inked ones).
// `threshold`, when given, receives the gray level below which the tile's
// pixels count as ink (also when the answer is no, once it is known).
bool IsPrintTile(const GrayPixels& g, int x0, int y0, int* threshold = nullptr);

}  // namespace imgproc::internal

#endif  // PAPERTRIM_IMGPROC_PRINT_TILES_H_
