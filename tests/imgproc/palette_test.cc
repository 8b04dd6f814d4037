// Palette PNGs: exact palettes decode to the same pixels as true colour;
// quantised ones are taken only for screenshots that look the same and
// never change alpha.
#include "imgproc/palette.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "imgproc/compress.h"
#include "imgproc/decode.h"
#include "imgproc/encode_internal.h"
#include "imgproc/quality.h"
#include "testing/package.h"

namespace imgproc {
namespace {

std::string Png(const Image& img) { return testing_util::PngOf(img); }

// Far longer than any re-encode, so that every result counts as smaller.
std::string Padded(const Image& img) {
  return Png(img) + std::string(1 << 20, '\0');
}

// `count` distinct colours (each used), scattered so that no filter guesses
// them; alpha from `alpha(i)` for colour i.
template <typename Alpha>
Image Colours(Image::Kind kind, int count, Alpha alpha, int w = 64,
              int h = 64) {
  Image img = Image::Make(kind, w, h);
  std::vector<int> which(static_cast<size_t>(w) * h);
  for (size_t p = 0; p < which.size(); ++p)
    which[p] = static_cast<int>(p % count);
  std::shuffle(which.begin(), which.end(), std::minstd_rand(7));
  for (size_t p = 0; p < which.size(); ++p) {
    const int i = which[p];
    uint8_t* px = img.pix.data() + p * img.Channels();
    if (kind == Image::Kind::kGray8) {
      px[0] = static_cast<uint8_t>(alpha(i));  // here: the gray level
      continue;
    }
    const uint8_t a = static_cast<uint8_t>(alpha(i));
    const uint8_t c[3] = {static_cast<uint8_t>(i & 255),
                          static_cast<uint8_t>(i >> 8 ? 77 : 255 - (i & 255)),
                          static_cast<uint8_t>((i * 7) & 255)};
    for (int k = 0; k < 3; ++k) {
      // kRGBA8 holds premultiplied colour; keep it no larger than alpha.
      px[k] = kind == Image::Kind::kRGBA8 ? static_cast<uint8_t>(c[k] * a / 255)
                                          : c[k];
    }
    px[3] = a;
  }
  return img;
}

// What a lossless PNG of `img` decodes to.
Image Straight(const Image& img) {
  if (img.kind != Image::Kind::kRGBA8) return img;
  Image out = img;
  out.kind = Image::Kind::kNRGBA8;
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    for (int k = 0; k < 3; ++k) {
      out.pix[i + k] = internal::Unpremultiply(img.pix[i + k], img.pix[i + 3]);
    }
  }
  return out;
}

uint8_t BitDepth(const std::string& png) { return png.at(24); }
uint8_t ColourType(const std::string& png) { return png.at(25); }

TEST(PaletteTest, ExactPaletteDecodesToTheSamePixels) {
  const auto opaque = [](int) { return 255; };
  const auto mixed = [](int i) { return i % 3 == 0 ? 255 : (i * 37) % 255; };
  const auto level = [](int step) {
    return [step](int i) { return i * step; };
  };
  struct Case {
    const char* name;
    Image img;
    uint8_t colour_type;
    uint8_t bit_depth;
  };
  const Case cases[] = {
      {"two colours", Colours(Image::Kind::kNRGBA8, 2, opaque), 3, 1},
      {"four colours", Colours(Image::Kind::kNRGBA8, 4, opaque), 3, 2},
      {"five colours", Colours(Image::Kind::kNRGBA8, 5, opaque), 3, 4},
      {"256 colours", Colours(Image::Kind::kNRGBA8, 256, opaque), 3, 8},
      {"257 colours", Colours(Image::Kind::kNRGBA8, 257, opaque), 2, 8},
      {"256 with alpha", Colours(Image::Kind::kNRGBA8, 256, mixed), 3, 8},
      {"257 with alpha", Colours(Image::Kind::kNRGBA8, 257, mixed), 6, 8},
      {"premultiplied with alpha", Colours(Image::Kind::kRGBA8, 200, mixed), 3,
       8},
      {"clear pixels",
       Colours(Image::Kind::kNRGBA8, 3, [](int i) { return i == 0 ? 0 : 255; }),
       3, 2},
      {"gray two levels", Colours(Image::Kind::kGray8, 2, level(255)), 0, 1},
      {"gray four levels", Colours(Image::Kind::kGray8, 4, level(85)), 0, 2},
      {"gray sixteen levels", Colours(Image::Kind::kGray8, 16, level(17)), 0,
       4},
      {"gray off the 4-bit levels", Colours(Image::Kind::kGray8, 16, level(16)),
       0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the picture as decoded and one the encoder gets from elsewhere
    // (premultiplied pixels come from the resampler).
    CompressResult r =
        CompressDecoded(c.img, Padded(c.img), 0, 0, 0, false, Format::kPng);
    ASSERT_TRUE(r.data && r.changed);
    EXPECT_FALSE(r.quantized);
    EXPECT_EQ(ColourType(*r.data), c.colour_type);
    EXPECT_EQ(BitDepth(*r.data), c.bit_depth);
    DecodeResult back = Decode(*r.data);
    ASSERT_TRUE(back.image);
    const Image want = Straight(c.img);
    EXPECT_EQ(back.image->kind, want.kind);
    EXPECT_EQ(back.image->pix, want.pix);
  }
}

TEST(PaletteTest, GrayWithTransparencyBecomesAGrayPalette) {
  const Image img = Colours(Image::Kind::kNRGBA8, 40,
                            [](int i) { return i < 20 ? 255 : 6 * i; });
  CompressResult r =
      Compress(Padded(img), 0, 0, 0, /*grayscale=*/true, Format::kPng);
  ASSERT_TRUE(r.data && r.changed);
  EXPECT_EQ(ColourType(*r.data), 3);
  DecodeResult back = Decode(*r.data);
  ASSERT_TRUE(back.image);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    const uint8_t* p = img.pix.data() + i;
    const uint8_t* q = back.image->pix.data() + i;
    ASSERT_EQ(q[0], internal::Luma(p[0], p[1], p[2])) << i / 4;
    ASSERT_EQ(q[0], q[1]);
    ASSERT_EQ(q[0], q[2]);
    ASSERT_EQ(q[3], p[3]) << i / 4;
  }
}

// A window of a program: flat panels in 300 shades of a colour scheme, with
// dark text-like strokes on them.
Image Screen(int w, int h, uint8_t alpha_floor = 255) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.pix.data() + (static_cast<size_t>(y) * w + x) * 4;
      const int panel = (y / 20) * (w / 20) + x / 20;  // 20 x 20 panels
      const bool stroke =
          (x % 20 > 4 && x % 20 < 7) || (y % 20 == 10 && x % 20 > 3);
      p[0] = stroke ? 20 : static_cast<uint8_t>(150 + panel % 100);
      p[1] = stroke ? 20 : static_cast<uint8_t>(180 + (panel / 100) % 3 * 20);
      p[2] = stroke ? 30 : static_cast<uint8_t>(230 - panel % 7);
      p[3] = std::max<uint8_t>(alpha_floor, static_cast<uint8_t>(x * 255 / w));
    }
  }
  return img;
}

TEST(PaletteTest, QuantisedOnlyWhenAllowedAndAlike) {
  const Image screen = Screen(400, 300);
  ASSERT_FALSE(internal::ExactPalette(screen, false));  // 300 colours
  const PaletteOptions allowed{.quantize = true, .display_width = 200};

  CompressResult exact = Compress(Padded(screen), 0, 0, 0, false, Format::kPng);
  ASSERT_TRUE(exact.data && exact.changed);
  EXPECT_EQ(ColourType(*exact.data), 2);
  EXPECT_FALSE(exact.quantized);

  CompressResult q =
      Compress(Padded(screen), 0, 0, 0, false, Format::kPng, allowed);
  ASSERT_TRUE(q.data && q.changed);
  EXPECT_TRUE(q.quantized);
  EXPECT_EQ(ColourType(*q.data), 3);
  EXPECT_LT(q.data->size(), exact.data->size());
  DecodeResult back = Decode(*q.data);
  ASSERT_TRUE(back.image);
  const ViewComparison view = CompareAtView(screen, *back.image, 200);
  EXPECT_LT(view.loss, kPaletteMaxLoss);

  // A photo's shades do not fit a palette at the quality kept.
  Image photo = Image::Make(Image::Kind::kNRGBA8, 300, 200);
  std::minstd_rand rng(3);
  for (size_t i = 0; i < photo.pix.size(); i += 4) {
    const int x = static_cast<int>(i / 4 % 300), y = static_cast<int>(i / 1200);
    photo.pix[i] = static_cast<uint8_t>(x * 255 / 300 + rng() % 9);
    photo.pix[i + 1] = static_cast<uint8_t>(y * 255 / 200 / 2 + rng() % 9);
    photo.pix[i + 2] = static_cast<uint8_t>(rng() % 256);
    photo.pix[i + 3] = 255;
  }
  CompressResult p =
      Compress(Padded(photo), 0, 0, 0, false, Format::kPng, allowed);
  ASSERT_TRUE(p.data && p.changed);
  EXPECT_FALSE(p.quantized);
  EXPECT_EQ(ColourType(*p.data), 2);
}

TEST(PaletteTest, QuantisingNeverChangesAlpha) {
  // A fade from clear to opaque across the panels: whatever the quantiser
  // does, a kept palette has every pixel's alpha as it was.
  const Image faded = Screen(400, 300, /*alpha_floor=*/0);
  if (auto pal = internal::QuantizePalette(faded)) {
    const Image back = internal::ExpandPalette(*pal);
    for (size_t i = 3; i < faded.pix.size(); i += 4) {
      ASSERT_EQ(back.pix[i], faded.pix[i]) << i / 4;
    }
  }
  CompressResult r = Compress(Padded(faded), 0, 0, 0, false, Format::kPng,
                              {.quantize = true, .display_width = 200});
  ASSERT_TRUE(r.data && r.changed);
  DecodeResult back = Decode(*r.data);
  ASSERT_TRUE(back.image);
  for (size_t i = 3; i < faded.pix.size(); i += 4) {
    ASSERT_EQ(back.image->pix[i], faded.pix[i]) << i / 4;
  }
}

}  // namespace
}  // namespace imgproc
