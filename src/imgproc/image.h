// The in-memory picture shared by every image operation.
//
// Three pixel layouts, 8 bits per channel, rows packed without padding,
// origin (0, 0):
//   kGray8   one byte per pixel (gray sources; the gray conversion);
//   kNRGBA8  red, green, blue, alpha, not premultiplied (what decoders give
//            for colour pictures);
//   kRGBA8   red, green, blue, alpha, premultiplied by alpha (what the
//            resampler gives).
// Every component reads a pixel through At(), which gives 16-bit
// premultiplied RGBA as 8-bit values × 257 (so 255 becomes 65535), whatever
// the layout. 16-bit sources are reduced to 8 bits when decoded.
#ifndef PAPERTRIM_IMGPROC_IMAGE_H_
#define PAPERTRIM_IMGPROC_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgproc {

// Picture formats, stored in reports as these integers.
enum class Format : int {
  kUnknown = 0,
  kJpeg = 1,
  kPng = 2,
  kGif = 3,
  kBmp = 4,
  kTiff = 5,
  kEmf = 6,
  kWmf = 7,
  kSvg = 8,
};

// The largest picture any decoder accepts: above this the declared size is
// refused before anything is allocated (a 250-megapixel RGBA picture already
// takes 1 GB).
inline constexpr int64_t kMaxPixels = 250'000'000;
inline constexpr int kMaxDimension = 60'000;

struct RGBA16 {
  uint32_t r, g, b, a;  // 0..65535, premultiplied
};

struct Image {
  enum class Kind { kGray8, kNRGBA8, kRGBA8 };

  Kind kind = Kind::kNRGBA8;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // height rows of width * Channels() bytes

  int Channels() const { return kind == Kind::kGray8 ? 1 : 4; }
  size_t Stride() const { return static_cast<size_t>(width) * Channels(); }
  bool Empty() const { return width <= 0 || height <= 0; }

  // A zeroed picture of that size (fully transparent or black).
  static Image Make(Kind kind, int width, int height);

  // 16-bit premultiplied colour of pixel (x, y); x, y must be inside.
  RGBA16 At(int x, int y) const {
    const uint8_t* p = pix.data() + static_cast<size_t>(y) * Stride() +
                       static_cast<size_t>(x) * Channels();
    switch (kind) {
      case Kind::kGray8: {
        uint32_t v = p[0] * 257u;
        return {v, v, v, 65535};
      }
      case Kind::kRGBA8:
        return {p[0] * 257u, p[1] * 257u, p[2] * 257u, p[3] * 257u};
      case Kind::kNRGBA8:
      default: {
        uint32_t a = p[3] * 257u;
        return {p[0] * 257u * a / 65535, p[1] * 257u * a / 65535,
                p[2] * 257u * a / 65535, a};
      }
    }
  }
};

// True when every pixel is fully opaque (alpha 255); always for kGray8.
bool IsOpaque(const Image& img);

// 8-bit gray of the picture composited over a uniform `background` gray
// (luma 0.299 R + 0.587 G + 0.114 B of the composited colour). This is what
// a reader sees of a transparent picture on a page of that shade; a gray
// picture is returned as a copy.
Image GrayOver(const Image& img, uint8_t background);

// Resamples the whole picture to w x h (both >= 1) with a Catmull-Rom
// kernel, separably, into a new premultiplied kRGBA8 picture (a kGray8
// source gives a kGray8 result). Used for thumbnails and for shrinking.
Image ResampleCatmullRom(const Image& src, int w, int h);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_IMAGE_H_
