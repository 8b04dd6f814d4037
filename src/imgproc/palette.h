// Internal to imgproc: a picture as at most 256 colours and one index per
// pixel, for the PNG encoder's palette pictures.
//
// Pure functions: any number of threads may call them at once.
#ifndef PAPERTRIM_IMGPROC_PALETTE_H_
#define PAPERTRIM_IMGPROC_PALETTE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "imgproc/image.h"

namespace imgproc::internal {

// The most colours a PNG palette holds.
inline constexpr int kMaxPaletteColours = 256;

struct PaletteImage {
  int width = 0;
  int height = 0;
  // Straight (not premultiplied) RGBA, every colour once. The colours with
  // alpha below 255 come first, so that a PNG's transparency chunk ends
  // with the last of them (`translucent` of them).
  std::vector<std::array<uint8_t, 4>> colours;
  int translucent = 0;
  std::vector<uint8_t> index;  // width * height, row by row
};

// The pixels as PNG writes them: straight RGBA (premultiplied pixels
// unpremultiplied, gray as an opaque gray), or with `gray_alpha` the luma of
// the straight colour with the alpha as it is. Returns the picture's exact
// palette, or std::nullopt when it has more than kMaxPaletteColours
// distinct colours or is empty.
std::optional<PaletteImage> ExactPalette(const Image& img, bool gray_alpha);

// Quantises a colour picture (kNRGBA8 or kRGBA8) to at most
// kMaxPaletteColours colours without dithering, so that print keeps clean
// edges. Returns std::nullopt when the quantiser cannot keep a high quality
// (kMinQuality in palette.cc), when any pixel's alpha would change (alpha
// is content and is never approximated), when the picture is gray or empty,
// or when the quantiser fails.
std::optional<PaletteImage> QuantizePalette(const Image& img);

// The palette picture as kNRGBA8 pixels.
Image ExpandPalette(const PaletteImage& pal);

}  // namespace imgproc::internal

#endif  // PAPERTRIM_IMGPROC_PALETTE_H_
