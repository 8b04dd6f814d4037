/*
 * Checks ResampleCatmullRom in two ways: against a slow double-precision model on random pictures,
 * and on pictures whose result is known beforehand. RandomImage feeds Reference, which builds each
 * output pixel from RefWeights, and MaxDiff reduces the comparison to the largest byte difference.
 * Colour results are expected premultiplied and gray ones stay gray. The vector kernels are
 * switched off and on again within a case, so that switch is state the tests share.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/resample.h"

namespace imgproc {
namespace {

Image RandomImage(Image::Kind kind, int w, int h, unsigned seed) {
  Image img = Image::Make(kind, w, h);
  std::mt19937 rng(seed);
  for (auto& b : img.pix) b = static_cast<uint8_t>(rng());
  // Colour may not exceed alpha in this kind, so random bytes are capped by their pixel's alpha.
  if (kind == Image::Kind::kRGBA8) {  // keep it validly premultiplied
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      for (int c = 0; c < 3; ++c) {
        img.pix[i + c] = std::min(img.pix[i + c], img.pix[i + 3]);
      }
    }
  }
  return img;
}

// Straight from the definition, in double: output (x, y) is the normalised,
// edge-clamped Catmull-Rom weighted sum over the source, the kernel stretched
// by the reduction factor.
std::vector<double> RefWeights(int in, int out, int i) {
  double scale = static_cast<double>(in) / out;
  double stretch = std::max(1.0, scale);
  // Pixel centres lie at half positions: reducing 300 to 100 gives scale 3, and output 0 is
  // centred on source 1, the middle of samples 0 to 2.
  double center = (i + 0.5) * scale - 0.5;
  std::vector<double> w(in, 0.0);
  double sum = 0;
  // One extra sample on each side absorbs rounding; beyond distance 2 the kernel adds nothing.
  for (int j = static_cast<int>(std::floor(center - 2 * stretch)) - 1;
       j <= static_cast<int>(std::ceil(center + 2 * stretch)) + 1; ++j) {
    double x = std::fabs((j - center) / stretch);
    // The kernel is 1 at distance 0, 0 at 1 and 2, and negative between them (-0.0625 at 1.5), so
    // sums can overshoot the byte range.
    double k = x < 1   ? 1.5 * x * x * x - 2.5 * x * x + 1
               : x < 2 ? -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2
                       : 0;
    // Samples outside the picture add their weight to the edge sample; with one source pixel
    // everything lands on index 0.
    w[std::clamp(j, 0, in - 1)] += k;
    sum += k;
  }
  for (double& v : w) v /= sum;
  return w;
}

// No multiplication by alpha happens here: colours from At are summed as they come, which relies
// on At returning premultiplied values. Dividing by 257 brings 16 bits down to the 0 to 255 scale.
Image Reference(const Image& src, int w, int h) {
  bool gray = src.kind == Image::Kind::kGray8;
  Image dst = Image::Make(gray ? Image::Kind::kGray8 : Image::Kind::kRGBA8, w, h);
  std::vector<std::vector<double>> wx(w), wy(h);
  for (int x = 0; x < w; ++x) wx[x] = RefWeights(src.width, w, x);
  for (int y = 0; y < h; ++y) wy[y] = RefWeights(src.height, h, y);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (int j = 0; j < src.height; ++j) {
        if (wy[y][j] == 0) continue;
        for (int i = 0; i < src.width; ++i) {
          double k = wy[y][j] * wx[x][i];
          if (k == 0) continue;
          RGBA16 c = src.At(i, j);
          acc[0] += k * c.r / 257.0;
          acc[1] += k * c.g / 257.0;
          acc[2] += k * c.b / 257.0;
          acc[3] += k * c.a / 257.0;
        }
      }
      auto to8 = [](double v, double hi) {
        return static_cast<uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, hi));
      };
      uint8_t* p = dst.pix.data() + y * dst.Stride() + x * dst.Channels();
      if (gray) {
        p[0] = to8(acc[0], 255);
      } else {
        // Alpha is stored first because it is the upper limit for the colours, which overshoot
        // could otherwise push above it.
        p[3] = to8(acc[3], 255);
        for (int c = 0; c < 3; ++c) p[c] = to8(acc[c], p[3]);
      }
    }
  }
  return dst;
}

int MaxDiff(const Image& a, const Image& b) {
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.pix.size(), b.pix.size());
  int d = 0;
  // The size check above does not stop the function, so the loop is bounded by both buffers.
  for (size_t i = 0; i < a.pix.size() && i < b.pix.size(); ++i) {
    d = std::max(d, std::abs(a.pix[i] - b.pix[i]));
  }
  return d;
}

TEST(ResampleTest, MatchesDirectDefinition) {
  struct Case {
    const char* name;
    Image::Kind kind;
    int sw, sh, w, h;
  } cases[] = {
      {"shrink rgba", Image::Kind::kNRGBA8, 97, 61, 40, 23},
      {"shrink odd factor", Image::Kind::kRGBA8, 50, 50, 7, 13},
      {"enlarge", Image::Kind::kNRGBA8, 9, 7, 31, 20},
      {"mixed", Image::Kind::kNRGBA8, 30, 8, 11, 25},
      {"few output rows", Image::Kind::kNRGBA8, 20, 90, 6, 2},
      {"single output row", Image::Kind::kRGBA8, 13, 40, 5, 1},
      {"single source row", Image::Kind::kNRGBA8, 17, 1, 6, 3},
      {"gray shrink", Image::Kind::kGray8, 83, 57, 19, 30},
      {"gray few rows", Image::Kind::kGray8, 40, 70, 33, 3},
      {"gray enlarge", Image::Kind::kGray8, 3, 5, 10, 11},
      {"1x1 to many", Image::Kind::kNRGBA8, 1, 1, 4, 3},
      {"wide rows", Image::Kind::kNRGBA8, 211, 9, 150, 5},
      {"gray wide rows", Image::Kind::kGray8, 301, 4, 77, 4},
      {"strong reduction", Image::Kind::kNRGBA8, 3000, 5, 9, 2},
      {"gray strong reduction", Image::Kind::kGray8, 7, 2500, 3, 11},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    Image src = RandomImage(c.kind, c.sw, c.sh, seed++);
    Image got = ResampleCatmullRom(src, c.w, c.h);
    ASSERT_EQ(got.width, c.w) << c.name;
    ASSERT_EQ(got.height, c.h) << c.name;
    EXPECT_LE(MaxDiff(got, Reference(src, c.w, c.h)), 1) << c.name;
    // The portable kernels give the very same bytes as the vector ones.
    SetResampleSimdForTesting(false);
    Image portable = ResampleCatmullRom(src, c.w, c.h);
    // Without this, the next case would compare the portable kernels with themselves. No ASSERT
    // stands between the two switches, so a failure cannot leave the vector kernels off.
    SetResampleSimdForTesting(true);
    EXPECT_EQ(portable.pix, got.pix) << c.name;
  }
}

// At scale 1 each centre falls on a source sample, where the kernel is 1 and its neighbours get 0,
// so the bytes must survive exactly.
TEST(ResampleTest, SameSizeKeepsPremultipliedPixels) {
  Image rgba = RandomImage(Image::Kind::kRGBA8, 33, 17, 7);
  Image same = ResampleCatmullRom(rgba, 33, 17);
  EXPECT_EQ(same.kind, Image::Kind::kRGBA8);
  EXPECT_EQ(same.pix, rgba.pix);

  Image gray = RandomImage(Image::Kind::kGray8, 12, 9, 8);
  EXPECT_EQ(ResampleCatmullRom(gray, 12, 9).pix, gray.pix);

  Image nrgba = RandomImage(Image::Kind::kNRGBA8, 20, 10, 9);
  Image pre = ResampleCatmullRom(nrgba, 20, 10);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      RGBA16 want = nrgba.At(x, y), got = pre.At(x, y);
      // Premultiplying rounds to 8 bits, so colour may be off by one byte step, which is 257 in 16
      // bits.
      EXPECT_NEAR(got.r, want.r, 257) << x << "," << y;
      EXPECT_EQ(got.a, want.a);
    }
  }
}

TEST(ResampleTest, FlatColourStaysFlat) {
  Image src = Image::Make(Image::Kind::kNRGBA8, 301, 199);
  for (size_t i = 0; i < src.pix.size(); i += 4) {
    src.pix[i] = 200, src.pix[i + 1] = 100, src.pix[i + 2] = 50, src.pix[i + 3] = 128;
  }
  // For example 200 * 128 / 255 = 100.4, stored as 100.
  const uint8_t want[4] = {100, 50, 25, 128};  // premultiplied
  for (auto [w, h] : {std::pair{100, 66}, {7, 3}, {1, 1}, {600, 400}, {301, 50}}) {
    Image out = ResampleCatmullRom(src, w, h);
    for (size_t i = 0; i < out.pix.size(); ++i) {
      ASSERT_NEAR(out.pix[i], want[i % 4], 1) << w << "x" << h << " byte " << i;
    }
  }
}

// A proper reduction filter averages detail finer than the new pixel size
// instead of picking every third stripe.
TEST(ResampleTest, ShrinkingAveragesFineStripes) {
  Image src = Image::Make(Image::Kind::kGray8, 300, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 300; ++x) src.pix[y * 300 + x] = x % 2 ? 255 : 0;
  }
  Image out = ResampleCatmullRom(src, 100, 10);
  ASSERT_EQ(out.kind, Image::Kind::kGray8);
  // Output x is centred on source 3x + 1 and reaches 6 samples each way. Column 2 covers 1 to 13
  // and column 97 covers 286 to 298, so edge clamping does not disturb the average of 127.5.
  for (int x = 2; x < 98; ++x) EXPECT_NEAR(out.pix[5 * 100 + x], 128, 6) << x;
}

// Colour under fully transparent pixels must not bleed into the result.
TEST(ResampleTest, TransparentColourDoesNotBleed) {
  Image src = Image::Make(Image::Kind::kNRGBA8, 64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = &src.pix[(y * 64 + x) * 4];
      if (x < 32) {
        p[0] = 255, p[3] = 0;  // invisible red
      } else {
        p[2] = 255, p[3] = 255;  // opaque blue
      }
    }
  }
  // Column 6 is centred on 31.5, right on the border, so it mixes both halves.
  Image out = ResampleCatmullRom(src, 13, 9);
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    // Exactly 0 is required: red must be multiplied by its zero alpha before filtering, not after.
    EXPECT_EQ(out.pix[i], 0) << i / 4;
    EXPECT_LE(out.pix[i + 2], out.pix[i + 3]) << i / 4;
  }
  // Column 0 reaches only to about source 12 and column 12 starts near 51, so neither sees the
  // other half.
  EXPECT_EQ(out.pix[3], 0);                 // far left: transparent
  EXPECT_EQ(out.pix[12 * 4 + 3], 255);      // far right: opaque
}

}  // namespace
}  // namespace imgproc
