#include "imgproc/detail_crops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "imgproc/decode.h"
#include "imgproc/image.h"

namespace imgproc {
namespace {

// A light-gray page with, at (px, py), a block of small print: lines 10
// pixels apart of 1-pixel strokes 6 pixels apart, as 7-point text scanned at
// 150 dpi looks; and a large black box top left, whose edges are few.
Image PageWithPrint(int w, int h, int px, int py, int pw, int ph) {
  Image img = Image::Make(Image::Kind::kGray8, w, h);
  std::mt19937 random(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t v = 240;
      if (x >= 40 && x < 240 && y >= 40 && y < 200) v = 20;
      img.pix[static_cast<size_t>(y) * w + x] = v;
    }
  }
  for (int line = py; line + 7 <= py + ph; line += 10) {
    for (int gx = px; gx + 5 <= px + pw; gx += 6) {
      const unsigned shape = random();
      for (int dy = 0; dy < 7; ++dy) {
        for (int dx = 0; dx < 5; ++dx) {
          const bool stem = dx == 0 || (dx == 4 && (shape & 1));
          const bool bar = (dy == 0 && (shape & 2)) ||
                           (dy == 3 && (shape & 4)) || (dy == 6 && (shape & 8));
          if (stem || bar)
            img.pix[static_cast<size_t>(line + dy) * w + gx + dx] = 30;
        }
      }
    }
  }
  return img;
}

// Gray values of a decoded crop (colour as its green channel).
Image DecodedGray(const std::string& bytes) {
  DecodeResult d = Decode(bytes);
  EXPECT_TRUE(d.image.has_value());
  if (!d.image) return {};
  return GrayOver(*d.image, 255);
}

// Mean gray difference of `b` against `a` moved by (dx, dy), over the
// pixels both have away from the border.
double ShiftedDifference(const Image& a, const Image& b, int dx, int dy) {
  constexpr int kBorder = 4;
  double sum = 0;
  int n = 0;
  for (int y = kBorder; y + kBorder < a.height; ++y) {
    for (int x = kBorder; x + kBorder < a.width; ++x) {
      sum +=
          std::abs(int{a.pix[static_cast<size_t>(y + dy) * a.width + x + dx]} -
                   int{b.pix[static_cast<size_t>(y) * b.width + x]});
      ++n;
    }
  }
  return sum / n;
}

int InkedPixels(const Image& g) {
  int n = 0;
  for (uint8_t v : g.pix) n += v < 200;
  return n;
}

// The crop goes to the print, not to the larger but plainer box, and shows
// the same area of a result of the same size or shrunk.
TEST(DetailCropsTest, FindsTheSmallPrintInBothPictures) {
  // Print at 900..1060 x 640..760 of a 1200 x 900 page.
  const Image page = PageWithPrint(1200, 900, 900, 640, 160, 120);
  struct Case {
    const char* name;
    int result_width;  // the replacement's width (same proportion)
    double display_width;
    int view_width;  // expected
  } cases[] = {
      {"same size, display unknown", 1200, 0, 1200},
      {"shrunk to half, view at the original's width", 600, 600, 1200},
      {"shrunk, view below the original's width", 450, 300, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image result =
        c.result_width == page.width
            ? page
            : ResampleCatmullRom(page, c.result_width,
                                 c.result_width * page.height / page.width);
    const DetailCrops d = MakeDetailCrops(page, result, c.display_width);
    ASSERT_FALSE(d.Empty());
    EXPECT_EQ(d.view_width, c.view_width);
    EXPECT_EQ(d.width, kCropWidth);
    EXPECT_EQ(d.height, kCropHeight);
    // The print block in view pixels lies mostly inside the crop.
    const double f = static_cast<double>(c.view_width) / page.width;
    const double cx = (900 + 80) * f, cy = (640 + 60) * f;
    EXPECT_LE(d.x, cx);
    EXPECT_GE(d.x + d.width, cx);
    EXPECT_LE(d.y, cy);
    EXPECT_GE(d.y + d.height, cy);
    const Image a = DecodedGray(d.original), b = DecodedGray(d.result);
    ASSERT_EQ(a.width, d.width);
    ASSERT_EQ(a.height, d.height);
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    EXPECT_GT(InkedPixels(a), d.width * d.height / 10);
    // The same region: a shrunk result is softer, not shifted; it matches
    // the original best where it is.
    const double in_place = ShiftedDifference(a, b, 0, 0);
    for (int dy = -3; dy <= 3; ++dy) {
      for (int dx = -3; dx <= 3; ++dx) {
        if (dx == 0 && dy == 0) continue;
        EXPECT_LT(in_place, ShiftedDifference(a, b, dx, dy))
            << "moved by " << dx << "," << dy;
      }
    }
  }
}

TEST(DetailCropsTest, SmallFlatEmptyAndTransparent) {
  // Flat: no detail anywhere, the centre is shown.
  Image flat = Image::Make(Image::Kind::kGray8, 800, 600);
  std::fill(flat.pix.begin(), flat.pix.end(), 200);
  DetailCrops d = MakeDetailCrops(flat, flat, 0);
  ASSERT_FALSE(d.Empty());
  EXPECT_EQ(d.x, (800 - kCropWidth) / 2);
  EXPECT_EQ(d.y, (600 - kCropHeight) / 2);

  // A view smaller than a crop is shown whole.
  const Image small = PageWithPrint(100, 60, 10, 10, 60, 40);
  d = MakeDetailCrops(small, small, 0);
  ASSERT_FALSE(d.Empty());
  EXPECT_EQ(d.width, 100);
  EXPECT_EQ(d.height, 60);
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);

  EXPECT_TRUE(MakeDetailCrops(Image{}, small, 0).Empty());
  EXPECT_TRUE(MakeDetailCrops(small, Image{}, 0).Empty());

  // Transparent pixels show as the white page under them.
  Image clear = Image::Make(Image::Kind::kNRGBA8, 300, 200);  // all alpha 0
  d = MakeDetailCrops(clear, clear, 0);
  ASSERT_FALSE(d.Empty());
  const Image g = DecodedGray(d.original);
  for (uint8_t v : g.pix) ASSERT_GE(v, 250);
}

// Graphics are stored exactly, textured pictures as JPEG; colour stays.
TEST(DetailCropsTest, FormatFollowsThePicture) {
  Image graphic = Image::Make(Image::Kind::kNRGBA8, 640, 480);
  Image noisy = graphic;
  std::mt19937 random(3);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      uint8_t* g = graphic.pix.data() + (static_cast<size_t>(y) * 640 + x) * 4;
      const bool box = (x / 40 + y / 40) % 2 == 0;
      g[0] = box ? 220 : 30;
      g[1] = box ? 40 : 90;
      g[2] = box ? 40 : 200;
      g[3] = 255;
      uint8_t* n = noisy.pix.data() + (static_cast<size_t>(y) * 640 + x) * 4;
      n[0] = static_cast<uint8_t>(random());
      n[1] = static_cast<uint8_t>(random());
      n[2] = static_cast<uint8_t>(random());
      n[3] = 255;
    }
  }
  DetailCrops d = MakeDetailCrops(graphic, graphic, 0);
  EXPECT_EQ(d.format, Format::kPng);
  DecodeResult decoded = Decode(d.original);
  ASSERT_TRUE(decoded.image.has_value());
  EXPECT_NE(decoded.image->kind, Image::Kind::kGray8);

  d = MakeDetailCrops(noisy, noisy, 0);
  EXPECT_EQ(d.format, Format::kJpeg);
  EXPECT_LT(d.original.size(), 16'000u);
}

}  // namespace
}  // namespace imgproc
