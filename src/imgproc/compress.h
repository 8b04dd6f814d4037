// Re-encoding one picture: decode, optionally shrink and turn gray, encode
// as JPEG or PNG, and keep the result only when it is smaller.
//
// Compress is a pure function of its arguments and may run in any number of
// threads at once (encoder handles and buffers are per thread).
#ifndef PAPERTRIM_IMGPROC_COMPRESS_H_
#define PAPERTRIM_IMGPROC_COMPRESS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "imgproc/image.h"

namespace imgproc {

// JPEG quality used when the caller passes 0 or less.
inline constexpr int kDefaultJPEGQuality = 85;

// Whether a PNG result may leave its exact colours for a palette.
struct PaletteOptions {
  // A picture of more than 256 colours is also tried quantised to a
  // palette (see QuantizePalette in palette.h); the palette is kept when it
  // is shorter than the true-colour PNG and, compared with the true-colour
  // picture at the reading size (CompareAtView), its Loss is below
  // kPaletteMaxLoss and its Detail above kPaletteMinDetail.
  bool quantize = false;
  double display_width = 0;  // the reading width for that comparison
};

// A quantised palette must read as a clean re-encode (Loss under 0.05, see
// ViewComparison), well below kViewLossWarn, so that the resize it comes
// with keeps the whole result's rating where true colour would have put it.
inline constexpr double kPaletteMaxLoss = 0.05;
// Strokes as strong as before, within what a clean re-encode varies.
inline constexpr double kPaletteMinDetail = 0.9;

struct CompressResult {
  // The new encoding (changed), or a copy of the input (not changed), or the
  // error: "解码失败: " + the decoder's error, "JPEG编码失败: " + TurboJPEG's
  // error, "PNG编码失败: " + libpng's error. The cause stays reachable
  // through Error::Is / cause().
  base::Result<std::string> data;
  // Format of `data`: the target format when changed; otherwise (and with
  // an error) the format detected in the input.
  Format format = Format::kUnknown;
  // True only when `data` is a new encoding strictly shorter than the input.
  bool changed = false;
  // True only when changed and `data` is a palette PNG from quantisation
  // (see PaletteOptions); an exact palette is lossless and says false.
  bool quantized = false;
};

// Decodes `data` (see Decode in decode.h) and re-encodes it:
//   - size: when 0 < max_width < width the width becomes max_width and the
//     height ⌊max_width · height / width⌋; then, when 0 < max_height < that
//     height, the width becomes ⌊max_height · width / height⌋ and the height
//     max_height; each at least 1. Bounds of 0 or less mean no bound; a
//     picture is never enlarged. A new size is made with ResampleCatmullRom.
//   - grayscale: opaque colour pictures become 8-bit gray with luma 0.299 R
//     + 0.587 G + 0.114 B; pictures with transparency become gray + alpha
//     (luma of the straight colour, alpha kept).
//   - format: Format::kJpeg or Format::kPng; Format::kUnknown means the
//   detected
//     format. Any other target gives the input back unchanged. A picture
//     that is not fully opaque is always written as PNG, whatever the
//     target: JPEG would lose its transparency.
//   - quality: JPEG quality; 0 or less means kDefaultJPEGQuality, above 100
//     means 100.
// JPEG is baseline with 4:2:0 chroma (one gray component for gray
// pictures). PNG is lossless at the default deflate level: gray for gray
// pictures, gray + alpha for gray pictures with transparency, RGB when
// every pixel is opaque, RGBA (not premultiplied) otherwise; or, when
// shorter and decoding to the same pixels, a palette (with transparency
// entries when needed) for a colour picture of at most 256 colours, or
// gray of 1, 2 or 4 bits when every gray level is one of theirs. `palette`
// may allow a quantised palette besides (see PaletteOptions). Neither
// encoder writes metadata (no EXIF, XMP, ICC profile, text or physical
// resolution), except that a JPEG made from a JPEG keeps what changes how
// it looks: an EXIF orientation other than 1 (and only it, in a minimal
// EXIF segment, so that readers turn it as they turned the input; the
// orientation is never applied to the pixels) and an ICC colour profile
// whose colour space matches the new picture (RGB, or gray for gray). A
// result that is not strictly shorter than the input is dropped and the
// input is returned unchanged.
CompressResult Compress(std::string_view data, int max_width, int max_height,
                        int quality, bool grayscale, Format format,
                        const PaletteOptions& palette = {});

// Compress for a picture the caller has already decoded from `data` (its
// encoded bytes, which give the input format and the length to beat).
CompressResult CompressDecoded(const Image& img, std::string_view data,
                               int max_width, int max_height, int quality,
                               bool grayscale, Format format,
                               const PaletteOptions& palette = {});

// The pixel size Compress gives a width × height picture under the bounds
// (the size rule above).
struct Size {
  int width = 0;
  int height = 0;
};
Size TargetSize(int width, int height, int max_width, int max_height);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_COMPRESS_H_
