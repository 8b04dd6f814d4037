#include "imgproc/classify.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <vector>

namespace imgproc {
namespace {

// The thumbnail's longer side: enough to tell text on paper from photos and
// flat UI pictures, small enough that the features cost nothing beside the
// one resampling pass over the source.
constexpr double kThumbSide = 160;

// Quantised colour keys: 5 bits per channel.
constexpr int kColorKeys = 32 * 32 * 32;

struct Rgba8 {
  uint32_t r, g, b, a;
};

// 8-bit premultiplied colour of a thumbnail pixel. The resampler gives
// kRGBA8 (kGray8 for gray sources, standing for r = g = b, opaque); kNRGBA8
// is premultiplied here for completeness.
Rgba8 Thumb8(const Image& img, int x, int y) {
  const uint8_t* p = img.pix.data() + static_cast<size_t>(y) * img.Stride() +
                     static_cast<size_t>(x) * img.Channels();
  switch (img.kind) {
    case Image::Kind::kGray8:
      return {p[0], p[0], p[0], 255};
    case Image::Kind::kRGBA8:
      return {p[0], p[1], p[2], p[3]};
    case Image::Kind::kNRGBA8:
    default: {
      RGBA16 c = img.At(x, y);
      return {c.r / 257, c.g / 257, c.b / 257, c.a / 257};
    }
  }
}

}  // namespace

std::string_view String(Class c) {
  switch (c) {
    case ClassDocument:
      return "文档/证件";
    case ClassPhoto:
      return "照片";
    case ClassScreenshot:
      return "截图/图形";
    default:
      return "未知";
  }
}

ClassifyResult Classify(const Image& img) {
  ClassifyResult res;
  const int w = img.width;
  const int h = img.height;
  if (w <= 0 || h <= 0) {
    res.Class = ClassUnknown;
    return res;
  }

  double s = kThumbSide / std::max(w, h);
  if (s > 1) s = 1;
  const int tw = std::max(1, static_cast<int>(s * w));
  const int th = std::max(1, static_cast<int>(s * h));
  const Image thumb = ResampleCatmullRom(img, tw, th);
  if (thumb.width != tw || thumb.height != th ||
      thumb.pix.size() < thumb.Stride() * static_cast<size_t>(th)) {
    // Cannot happen with a working resampler; never read past the buffer.
    res.Class = ClassUnknown;
    return res;
  }

  std::bitset<kColorKeys> keys;
  int64_t white = 0, colored = 0, edges = 0;
  double sat_sum = 0, y_sum = 0;
  // The edge test needs the row above and the pixel to the left only.
  std::vector<double> prev(tw), cur(tw);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      const Rgba8 px = Thumb8(thumb, x, y);
      const double r = px.r / 255.0, g = px.g / 255.0, b = px.b / 255.0;
      const double lum = 0.299 * r + 0.587 * g + 0.114 * b;
      cur[x] = lum;

      const int key = static_cast<int>(std::floor(31 * r)) * 1024 +
                      static_cast<int>(std::floor(31 * g)) * 32 +
                      static_cast<int>(std::floor(31 * b));
      keys.set(static_cast<size_t>(key));

      const double mx = std::max({r, g, b});
      const double mn = std::min({r, g, b});
      const double sat = mx == 0 ? 0 : (mx - mn) / mx;
      sat_sum += sat;
      if (lum > 0.9 && sat < 0.15) ++white;
      if (std::abs(r - g) > 0.04 || std::abs(g - b) > 0.04 ||
          std::abs(r - b) > 0.04) {
        ++colored;
      }
      if (px.a * 257 < 32768) res.HasAlpha = true;
      y_sum += lum;

      if (x >= 1 && y >= 1 &&
          std::abs(lum - prev[x]) + std::abs(lum - cur[x - 1]) > 0.12) {
        ++edges;
      }
    }
    std::swap(prev, cur);
  }

  const double n = static_cast<double>(tw) * th;
  res.WhiteRatio = white / n;
  res.Saturation = sat_sum / n;
  res.BrightnessAvg = y_sum / n;
  res.EdgeDensity =
      (tw > 1 && th > 1) ? edges / (static_cast<double>(tw - 1) * (th - 1)) : 0;
  res.IsGrayscale = colored / n < 0.02;
  res.ColorCount = static_cast<int>(keys.count());

  if (res.WhiteRatio > 0.25 && res.ColorCount < 4000 && res.Saturation < 0.35) {
    res.Class = ClassDocument;
  } else if (res.Saturation > 0.4 && res.ColorCount > 6000 &&
             res.WhiteRatio < 0.15) {
    res.Class = ClassPhoto;
  } else if (res.ColorCount < 2000 && res.Saturation < 0.3) {
    res.Class = res.EdgeDensity > 0.05 ? ClassScreenshot : ClassDocument;
  } else {
    res.Class = res.WhiteRatio > 0.15 ? ClassDocument : ClassPhoto;
  }
  return res;
}

}  // namespace imgproc
