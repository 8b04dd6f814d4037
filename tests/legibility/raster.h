// Pictures as the legibility test makes and looks at them: 8-bit RGBA
// rasters, their PNG and JPEG codecs (libpng and TurboJPEG called directly,
// never the program's own decoders, so that a fault there cannot hide
// itself), and the few operations the labelled set and the comparisons need.
//
// Everything here is deterministic: noise comes from a seeded Mersenne
// Twister through our own normal transform, so the same seed gives the same
// bytes with any standard library.
#ifndef PAPERTRIM_TESTS_LEGIBILITY_RASTER_H_
#define PAPERTRIM_TESTS_LEGIBILITY_RASTER_H_

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace legibility {

// A colour with channels 0..255.
struct Rgb {
  double r = 0, g = 0, b = 0;
};

// Rows of width × 4 bytes: red, green, blue, alpha, not premultiplied.
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;

  static Raster Make(int w, int h, Rgb fill, uint8_t alpha = 255);
  bool Empty() const { return width <= 0 || height <= 0; }
  uint8_t* At(int x, int y) {
    return px.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
  const uint8_t* At(int x, int y) const {
    return px.data() + (static_cast<size_t>(y) * width + x) * 4;
  }
};

// ---- codecs
// ------------------------------------------------------------------

// A PNG (any colour type and depth) or a JPEG (gray or colour) as RGBA;
// nullopt for any other bytes or a damaged file.
std::optional<Raster> Decode(std::string_view bytes);

enum class PngColor { kGray, kGrayAlpha, kRgb, kRgba };
// Encodes at the default deflate level; gray is the luma 0.299 R + 0.587 G
// + 0.114 B. Empty on failure.
std::string EncodePng(const Raster& r, PngColor color);
// Baseline JPEG, 4:2:0 for colour, one component for gray. Empty on failure.
std::string EncodeJpeg(const Raster& r, int quality, bool gray);

// ---- geometry and compositing ----------------------------------------------

// Resamples to w × h (both ≥ 1) with a triangle filter whose support grows
// with the reduction (an area average when shrinking, bilinear when
// enlarging), on premultiplied colour.
Raster Resample(const Raster& src, int w, int h);
// The rectangle [x, x + w) × [y, y + h), clipped to the picture.
Raster Crop(const Raster& src, int x, int y, int w, int h);
// The picture composited over an opaque background colour.
Raster Over(const Raster& src, Rgb background);
// Draws `top` over `dst` with its top-left corner at (x, y) (source-over).
void Paste(Raster& dst, const Raster& top, int x, int y);
// Luma 0.299 R + 0.587 G + 0.114 B per pixel, alpha ignored.
std::vector<uint8_t> Luma(const Raster& r);
// A gray raster from luma values.
Raster FromLuma(const std::vector<uint8_t>& luma, int w, int h);
// Mean absolute difference of the colour channels of two rasters of equal
// size, 0..255; -1 when the sizes differ.
double MeanAbsDiff(const Raster& a, const Raster& b);

struct Point {
  double x = 0, y = 0;
};
// The page mapped by the projective transform that takes its corners
// (top-left, top-right, bottom-right, bottom-left) to `quad`, drawn over a
// copy of `background` (which sets the output size). Bilinear sampling.
Raster Warp(const Raster& page, const std::array<Point, 4>& quad,
            const Raster& background);

// ---- degradations
// ------------------------------------------------------------

// Seeded normal deviates (Box-Muller over std::mt19937, whose output the
// standard fixes).
class NormalSource {
 public:
  explicit NormalSource(uint32_t seed) : rng_(seed) {}
  double Next();
  // Uniform in [0, 1).
  double Uniform() { return static_cast<double>(rng_()) / 4294967296.0; }

 private:
  std::mt19937 rng_;
  bool has_spare_ = false;
  double spare_ = 0;
};

// A 3 × 3 binomial blur (1 2 1), the softness of a scanner or a phone lens.
void Blur(Raster& r);
// Adds luminance noise of deviation `luma` and per-channel noise of
// deviation `chroma` (both in 0..255 units) to every opaque channel.
void AddNoise(Raster& r, double luma, double chroma, uint32_t seed);
// Multiplies every pixel's colour by f(x, y) (per channel, 0..1.x).
template <typename F>
void Light(Raster& r, F f) {
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      const Rgb m = f(x, y);
      uint8_t* p = r.At(x, y);
      const double c[3] = {p[0] * m.r, p[1] * m.g, p[2] * m.b};
      for (int i = 0; i < 3; ++i) {
        p[i] = static_cast<uint8_t>(c[i] < 0     ? 0
                                    : c[i] > 255 ? 255
                                                 : c[i] + 0.5);
      }
    }
  }
}

// Coverage of a round-capped stroke from a to b, `width` pixels wide and
// anti-aliased over one pixel, max-combined into `cov` (w × h values 0..1).
void StrokeCoverage(std::vector<float>& cov, int w, int h, Point a, Point b,
                    double width);
// Multiplies `ink` into the picture by coverage (ink soaking into paper).
void ApplyInk(Raster& r, const std::vector<float>& cov, Rgb ink);

}  // namespace legibility

#endif  // PAPERTRIM_TESTS_LEGIBILITY_RASTER_H_
