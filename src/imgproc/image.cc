/*
 * Allocates zeroed pictures, tests colour pictures for transparency and flattens them to gray.
 * Both scans treat pix as one unbroken run of pixels, so they depend on the packed size Make gives
 * it.
 */
#include "imgproc/image.h"

#include <cstring>

namespace imgproc {
namespace {

// Luma weights 0.299, 0.587, 0.114 in 16-bit fixed point (sum 65536).
constexpr uint32_t kLumaR = 19595, kLumaG = 38470, kLumaB = 7471;

}  // namespace

Image Image::Make(Kind kind, int width, int height) {
  Image img;
  img.kind = kind;
  img.width = width;
  img.height = height;
  // Widening width first keeps the product from overflowing int.
  img.pix.assign(static_cast<size_t>(width) * height * img.Channels(), 0);
  return img;
}

bool IsOpaque(const Image& img) {
  if (img.kind == Image::Kind::kGray8) return true;
  const uint8_t* p = img.pix.data();
  const size_t n = img.pix.size() / 4;
  size_t i = 0;
  // ANDing pixels together leaves the alpha byte at 255 only if every alpha was 255; an empty
  // picture therefore counts as opaque.
  uint32_t all = 0xFFFFFFFFu;
  for (; i + 8 <= n; i += 8) {  // eight pixels per step, early out per block
    uint32_t v[8];
    std::memcpy(v, p + 4 * i, sizeof v);
    for (uint32_t x : v) all &= x;
    // Tested at i = 0, 1024, 2048 and so on, to keep the loop cheap.
    if ((i & 1023) == 0) {
      uint8_t b[4];
      std::memcpy(b, &all, 4);
      if (b[3] != 255) return false;
    }
  }
  for (; i < n; ++i) {
    uint32_t x;
    std::memcpy(&x, p + 4 * i, 4);
    all &= x;
  }
  // Copying to bytes finds alpha in memory order, whatever the endianness.
  uint8_t b[4];
  std::memcpy(b, &all, 4);
  return b[3] == 255;
}

Image GrayOver(const Image& img, uint8_t background) {
  if (img.kind == Image::Kind::kGray8) return img;
  Image gray = Image::Make(Image::Kind::kGray8, img.width, img.height);
  const uint8_t* p = img.pix.data();
  const size_t n = static_cast<size_t>(img.width) * img.height;
  const bool straight = img.kind == Image::Kind::kNRGBA8;
  const uint32_t bg = background;
  for (size_t i = 0; i < n; ++i, p += 4) {
    const uint32_t a = p[3];
    uint32_t r = p[0], g = p[1], b = p[2];
    if (a != 255) {
      // Premultiplied colour plus the background showing through, all in
      // units of 1/255 (straight colour is premultiplied first).
      if (straight) {
        r = (r * a + 127) / 255;
        g = (g * a + 127) / 255;
        b = (b * a + 127) / 255;
      }
      const uint32_t show = (bg * (255 - a) + 127) / 255;
      r += show;
      g += show;
      b += show;
    }
    const uint32_t y = (kLumaR * r + kLumaG * g + kLumaB * b + 32768) >> 16;
    // Premultiplied colour above its alpha can exceed 255: 200 at alpha 100 over white gives 200 +
    // 155 = 355, which would wrap unclamped.
    gray.pix[i] = static_cast<uint8_t>(y > 255 ? 255 : y);
  }
  return gray;
}

}  // namespace imgproc
