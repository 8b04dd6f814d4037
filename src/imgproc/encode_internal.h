// Internal to imgproc: the encoders Compress writes with, for other parts of
// the folder that encode small pictures of their own. Per-thread buffers, so
// any number of threads may call them at once.
#ifndef PAPERTRIM_IMGPROC_ENCODE_INTERNAL_H_
#define PAPERTRIM_IMGPROC_ENCODE_INTERNAL_H_

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "imgproc/image.h"

namespace imgproc::internal {

// Luma weights 0.299, 0.587, 0.114 in 16-bit fixed point (sum 65536).
inline constexpr uint32_t kLumaR = 19595, kLumaG = 38470, kLumaB = 7471;

inline uint8_t Luma(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((kLumaR * r + kLumaG * g + kLumaB * b + 32768) >>
                              16);
}

// The straight value of premultiplied component `c` under alpha `a`, as the
// PNG encoder writes it (0 under alpha 0).
inline uint8_t Unpremultiply(uint32_t c, uint32_t a) {
  if (a == 0) return 0;
  return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
}

// Baseline JPEG of an opaque picture (4:2:0, or one component for kGray8)
// at `quality` 1..100; the alpha byte of 4-byte pixels is ignored. Errors:
// TurboJPEG's text.
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// Lossless PNG: gray for kGray8, RGB when opaque, RGBA otherwise; no
// metadata. Errors: libpng's text.
base::Result<std::string> EncodePNG(const Image& img);

}  // namespace imgproc::internal

#endif  // PAPERTRIM_IMGPROC_ENCODE_INTERNAL_H_
