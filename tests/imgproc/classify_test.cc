#include "imgproc/classify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "imgproc/image.h"

namespace imgproc {
namespace {

struct Px {
  int r, g, b, a = 255;
};

uint8_t Clamp8(double v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

int Level(int key) {  // smallest 8-bit value whose 5-bit key is `key`
  return static_cast<int>(std::ceil(key * 255 / 31.0));
}

// A non-premultiplied colour picture painted pixel by pixel.
Image Paint(int w, int h, const std::function<Px(int, int)>& at) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Px p = at(x, y);
      uint8_t* d = img.pix.data() + (static_cast<size_t>(y) * w + x) * 4;
      d[0] = Clamp8(p.r);
      d[1] = Clamp8(p.g);
      d[2] = Clamp8(p.b);
      d[3] = Clamp8(p.a);
    }
  }
  return img;
}

// A4 at 150 dpi: margins, lines of glyph-like strokes, paper `paper` and ink
// `ink` (gray values); `noise` adds scanner grain.
std::vector<uint8_t> PageLuma(int w, int h, int paper, int ink, int noise) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grain(-noise, noise);
  std::bernoulli_distribution stroke(0.55);
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      v[static_cast<size_t>(y) * w + x] = Clamp8(paper + grain(rng));
    }
  }
  for (int line_top = 120; line_top + 16 < h - 120; line_top += 30) {
    for (int gx = 110; gx + 10 < w - 110; gx += 12) {
      if (!stroke(rng)) continue;  // word gaps and short glyphs
      for (int y = line_top; y < line_top + 16; ++y) {
        for (int x = gx; x < gx + 9; ++x) {
          // Outline-ish glyphs: stems and bars, not solid blocks.
          bool on = x == gx || x == gx + 8 || y == line_top ||
                    y == line_top + 8 || y == line_top + 15;
          if (on) v[static_cast<size_t>(y) * w + x] = Clamp8(ink + grain(rng));
        }
      }
    }
  }
  return v;
}

TEST(ClassTest, TextForms) {
  struct Case {
    Class c;
    std::string_view zh, en;
  } cases[] = {
      {Class::kDocument, "文档/证件", "Document"},
      {Class::kPhoto, "照片", "Photo"},
      {Class::kScreenshot, "截图/图形", "Screenshot/graphic"},
      {Class::kUnknown, "未知", "Unknown"},
      {static_cast<Class>(7), "未知", "Unknown"},
      {static_cast<Class>(-1), "未知", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.c, base::Lang::kZh), c.zh);
    EXPECT_EQ(String(c.c, base::Lang::kEn), c.en);
  }
}

TEST(ClassifyTest, EmptyImageIsUnknownWithZeroFeatures) {
  for (auto [w, h] : {std::pair{0, 0}, {0, 50}, {50, 0}}) {
    Image img;
    img.width = w;
    img.height = h;
    ClassifyResult r = Classify(img);
    EXPECT_EQ(r.kind, Class::kUnknown) << w << "x" << h;
    EXPECT_EQ(r.white_ratio, 0);
    EXPECT_EQ(r.color_count, 0);
    EXPECT_EQ(r.saturation, 0);
    EXPECT_FALSE(r.is_grayscale);
    EXPECT_FALSE(r.has_alpha);
    EXPECT_EQ(r.edge_density, 0);
    EXPECT_EQ(r.brightness_avg, 0);
  }
}

TEST(ClassifyTest, BlackTextOnWhitePaperIsDocument) {
  const int w = 1240, h = 1754;
  std::vector<uint8_t> luma = PageLuma(w, h, 255, 0, 0);
  Image img = Paint(w, h, [&](int x, int y) {
    int v = luma[static_cast<size_t>(y) * w + x];
    return Px{v, v, v};
  });
  ClassifyResult r = Classify(img);
  EXPECT_EQ(r.kind, Class::kDocument);
  EXPECT_GT(r.white_ratio, 0.25);
  EXPECT_LT(r.color_count, 4000);
  EXPECT_LT(r.saturation, 0.35);
  EXPECT_TRUE(r.is_grayscale);
  EXPECT_FALSE(r.has_alpha);
  EXPECT_GT(r.brightness_avg, 0.6);
  EXPECT_LT(r.brightness_avg, 1.0);
}

TEST(ClassifyTest, GrayScanIsGrayscaleDocument) {
  // A kGray8 picture, as the decoders give for gray JPEG/PNG/TIFF scans:
  // off-white paper with grain.
  const int w = 1240, h = 1754;
  Image img = Image::Make(Image::Kind::kGray8, w, h);
  img.pix = PageLuma(w, h, 240, 40, 12);
  ClassifyResult r = Classify(img);
  EXPECT_EQ(r.kind, Class::kDocument);
  EXPECT_TRUE(r.is_grayscale);
  EXPECT_FALSE(r.has_alpha);
  EXPECT_EQ(r.saturation, 0);
  EXPECT_GT(r.white_ratio, 0.25);

  // The same scan stored as colour with a faint yellow cast stays gray;
  // a red seal over more than 2 % of the page makes it colour.
  std::vector<uint8_t> luma = PageLuma(w, h, 240, 40, 12);
  Image tinted = Paint(w, h, [&](int x, int y) {
    int v = luma[static_cast<size_t>(y) * w + x];
    return Px{v, v, v - 6};
  });
  r = Classify(tinted);
  EXPECT_EQ(r.kind, Class::kDocument);
  EXPECT_TRUE(r.is_grayscale);

  Image sealed = Paint(w, h, [&](int x, int y) {
    int v = luma[static_cast<size_t>(y) * w + x];
    int dx = x - 900, dy = y - 1400;
    if (dx * dx + dy * dy < 180 * 180) return Px{220, v / 4, v / 4};
    return Px{v, v, v};
  });
  r = Classify(sealed);
  EXPECT_EQ(r.kind, Class::kDocument);
  EXPECT_FALSE(r.is_grayscale);
}

Image Screenshot(int w, int h);

TEST(ClassifyTest, SmallSealsAndColouredInkAreColourMarks) {
  // Under 2 % of the page in colour passes the gray test; a compact mark of
  // one hue is content all the same. Colour fringes along black print (red
  // on one side of every stroke, cyan on the other) and scattered colour
  // noise are not marks.
  const int w = 1240, h = 1754;
  std::vector<uint8_t> luma = PageLuma(w, h, 240, 40, 6);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dice(0, 999);
  struct Case {
    const char* name;
    std::function<Px(int, int, int)> at;  // x, y, page gray
    bool marks;
  };
  const Case cases[] = {
      {"plain gray",
       [](int, int, int v) {
         return Px{v, v, v};
       },
       false},
      {"red seal ring, 0.4 %",
       [](int x, int y, int v) {
         const double d = std::hypot(x - 900, y - 1400);
         return d > 80 && d < 92 ? Px{215, 40, 45} : Px{v, v, v};
       },
       true},
      {"blue ink stroke",
       [](int x, int y, int v) {
         const double t = (x - 300) / 260.0;
         const bool ink =
             t > 0 && t < 1 && std::abs(y - 1500 - 25 * std::sin(9 * t)) < 2;
         return ink ? Px{30, 50, 150} : Px{v, v, v};
       },
       true},
      {"colour fringes",
       [&](int x, int y, int v) {
         const size_t i = static_cast<size_t>(y) * w + x;
         if (v > 150 && x > 0 && x + 1 < w) {
           if (luma[i + 1] < 100) return Px{v, v / 2, v / 2};  // red before ink
           if (luma[i - 1] < 100) return Px{v / 2, v, v};      // cyan after it
         }
         return Px{v, v, v};
       },
       false},
      {"scattered noise",
       [&](int, int, int v) {
         return dice(rng) == 0 ? Px{v, v / 3, v} : Px{v, v, v};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassifyResult r = Classify(Paint(w, h, [&](int x, int y) {
      return c.at(x, y, luma[static_cast<size_t>(y) * w + x]);
    }));
    EXPECT_EQ(r.kind, Class::kDocument);
    EXPECT_TRUE(r.is_grayscale);
    EXPECT_EQ(r.has_color_marks, c.marks);
  }
}

TEST(ClassifyTest, PhoneDocumentPhotoIsDocument) {
  // The page of a flatbed scan photographed under warm, uneven light with a
  // shadow and sensor noise: no white left on it, yet it is the same
  // document and must get the same class.
  const int w = 1500, h = 2000;
  std::vector<uint8_t> luma = PageLuma(w, h, 245, 30, 0);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 4);
  Image photo = Paint(w, h, [&](int x, int y) {
    const double v = luma[static_cast<size_t>(y) * w + x];
    const double light = 0.62 + 0.3 * (1 - static_cast<double>(x) / w) *
                                    (1 - 0.4 * static_cast<double>(y) / h);
    const double shade = (x > w * 0.65 && y > h * 0.55) ? 0.75 : 1.0;
    const double l = v * light * shade;
    return Px{static_cast<int>(l + noise(rng)),
              static_cast<int>(0.86 * l + noise(rng)),
              static_cast<int>(0.68 * l + noise(rng))};
  });
  ClassifyResult r = Classify(photo);
  EXPECT_EQ(r.kind, Class::kDocument)
      << "white " << r.white_ratio << " text " << r.text_coverage;
  EXPECT_LE(r.white_ratio, 0.25);
  EXPECT_GE(r.text_coverage, 0.08);
  EXPECT_LT(r.flat_ratio, 0.5);
  // Its glyphs are 16 pixels high (measured on the working copy, given in
  // the picture's own pixels).
  EXPECT_NEAR(r.text_height, 16, 2);

  // A screenshot full of UI text is rendered, not photographed: it stays a
  // screenshot.
  ClassifyResult shot = Classify(Screenshot(1280, 800));
  EXPECT_EQ(shot.kind, Class::kScreenshot);
  EXPECT_GT(shot.flat_ratio, 0.5);
}

TEST(ClassifyTest, ColourfulPhotoIsPhoto) {
  const int w = 1600, h = 1200;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 40);
  // Texture at about the thumbnail's pixel size, so that it survives the
  // reduction the way foliage and fabric do.
  const int cell = 10;
  std::vector<double> tex(static_cast<size_t>(w / cell + 1) * (h / cell + 1) *
                          3);
  for (double& t : tex) t = noise(rng);
  Image img = Paint(w, h, [&](int x, int y) {
    size_t c = (static_cast<size_t>(y / cell) * (w / cell + 1) + x / cell) * 3;
    return Px{static_cast<int>(128 + 110 * std::sin(x / 170.0) + tex[c]),
              static_cast<int>(128 + 110 * std::sin(y / 130.0 + x / 400.0) +
                               tex[c + 1]),
              static_cast<int>(128 + 110 * std::cos((x + 2 * y) / 230.0) +
                               tex[c + 2])};
  });
  ClassifyResult r = Classify(img);
  EXPECT_EQ(r.kind, Class::kPhoto);
  EXPECT_GT(r.saturation, 0.4);
  EXPECT_GT(r.color_count, 6000);
  EXPECT_LT(r.white_ratio, 0.15);
  EXPECT_FALSE(r.is_grayscale);
  EXPECT_FALSE(r.has_alpha);
}

// A dark-themed application window: title bar, side bar, toolbar buttons,
// panels with text lines and a few coloured badges.
Image Screenshot(int w, int h) {
  return Paint(w, h, [](int x, int y) -> Px {
    if (y < 40) {
      if (x > 20 && x < 300 && y > 14 && y < 26 && (x / 6) % 3 != 0)
        return {230, 230, 235};  // title text
      return {45, 55, 75};
    }
    if (y < 80) {
      int bx = x % 90;
      if (bx > 8 && bx < 70 && y > 48 && y < 72) return {40, 110, 200};
      return {70, 75, 85};
    }
    if (x < 220) {
      if ((y - 80) % 32 > 10 && (y - 80) % 32 < 20 && x > 20 && x < 160 &&
          (x / 5) % 4 != 0)
        return {190, 195, 200};  // menu entries
      return {55, 58, 64};
    }
    // Content: panels separated by gutters, text rows inside.
    int px = (x - 220) % 360, py = (y - 80) % 240;
    if (px < 12 || py < 12) return {100, 104, 110};
    if (px > 30 && px < 70 && py > 30 && py < 60) return {200, 70, 60};
    if (py > 80 && (py - 80) % 18 < 8 && px > 30 && px < 330 &&
        (x / 7) % 5 != 0)
      return {215, 218, 222};
    return {130, 135, 142};
  });
}

TEST(ClassifyTest, FlatUserInterfaceIsScreenshot) {
  ClassifyResult r = Classify(Screenshot(1280, 800));
  EXPECT_EQ(r.kind, Class::kScreenshot);
  EXPECT_LT(r.color_count, 2000);
  EXPECT_LT(r.saturation, 0.3);
  EXPECT_LE(r.white_ratio, 0.25);
  EXPECT_GT(r.edge_density, 0.05);
  EXPECT_FALSE(r.has_alpha);
}

TEST(ClassifyTest, FlatBlocksWithFewEdgesAreDocument) {
  // Same kind of features as a screenshot (few colours, no saturation, no
  // white) but only two large blocks: rule 3 falls to Class::kDocument.
  Image img = Paint(1200, 900, [](int x, int) {
    return x < 600 ? Px{60, 60, 60} : Px{140, 140, 140};
  });
  ClassifyResult r = Classify(img);
  EXPECT_EQ(r.kind, Class::kDocument);
  EXPECT_LE(r.edge_density, 0.05);
  EXPECT_LT(r.color_count, 2000);
  EXPECT_EQ(r.white_ratio, 0);
}

TEST(ClassifyTest, TransparencyReadsAsBlack) {
  // Fully transparent: every sample is black, rule 3 without edges.
  ClassifyResult r = Classify(Paint(300, 200, [](int, int) {
    return Px{255, 0, 0, 0};
  }));
  EXPECT_EQ(r.kind, Class::kDocument);
  EXPECT_TRUE(r.has_alpha);
  EXPECT_TRUE(r.is_grayscale);
  EXPECT_EQ(r.white_ratio, 0);
  EXPECT_EQ(r.color_count, 1);
  EXPECT_EQ(r.brightness_avg, 0);
  EXPECT_EQ(r.edge_density, 0);

  // A logo: opaque artwork inside a transparent border.
  r = Classify(Paint(640, 480, [](int x, int y) {
    bool inside = x > 120 && x < 520 && y > 100 && y < 380;
    return inside ? Px{20, 120, 220} : Px{0, 0, 0, 0};
  }));
  EXPECT_TRUE(r.has_alpha);

  // Anything below full opacity is transparency worth keeping, also a
  // single pixel of a large picture that the thumbnail would average away.
  for (auto [alpha, has] : {std::pair{127, true}, {254, true}, {255, false}}) {
    r = Classify(Paint(40, 30, [a = alpha](int, int) {
      return Px{255, 255, 255, a};
    }));
    EXPECT_EQ(r.has_alpha, has) << "alpha " << alpha;
  }
  Image big = Paint(2000, 1500, [](int x, int y) {
    return Px{255, 255, 255, x == 1999 && y == 0 ? 200 : 255};
  });
  EXPECT_TRUE(Classify(big).has_alpha);
}

TEST(ClassifyTest, SmallPictureIsSampledAtFullSize) {
  // 64 x 64 pixels, each a different 5-bit colour key: sampled unchanged,
  // the count is exact.
  Image img = Paint(64, 64, [&](int x, int y) {
    int i = y * 64 + x;  // 0..4095: 16 values per channel
    return Px{Level(i % 16 * 2), Level(i / 16 % 16 * 2), Level(i / 256 * 2)};
  });
  EXPECT_EQ(Classify(img).color_count, 4096);
}

TEST(ClassifyTest, SingleRowThumbnailHasNoEdges) {
  // 1000 x 10 becomes a 160 x 1 thumbnail: strong stripes, but no pairs.
  ClassifyResult r = Classify(Paint(1000, 10, [](int x, int) {
    return (x / 50) % 2 ? Px{0, 0, 0} : Px{255, 255, 255};
  }));
  EXPECT_EQ(r.edge_density, 0);
  EXPECT_GT(r.brightness_avg, 0.3);

  r = Classify(Paint(3, 700, [](int, int y) {
    return (y / 40) % 2 ? Px{0, 0, 0} : Px{255, 255, 255};
  }));
  EXPECT_EQ(r.edge_density, 0);
}

// Pictures of at most 160 pixels are their own thumbnail, so the features
// can be set exactly and each rule reached on purpose.
enum class Body {
  kMany,       // 3000 distinct dim colours, mean saturation about 0.27
  kFewBusy,    // 500 colours in 4-pixel checker cells with dark gray
  kFewSmooth,  // 225 gently graded grays-with-tint, no edges
};

struct RuleCase {
  const char* name;
  Body body;
  double white;  // share of pure white pixels, painted first
  Class want;
};

// Distinct 5-bit keys below the white threshold with saturation <= 0.4.
std::vector<Px> DistinctColours(size_t count) {
  std::vector<Px> out;
  for (int r = 8; r <= 27; ++r) {
    for (int g = 8; g <= 27; ++g) {
      for (int b = 8; b <= 27; ++b) {
        int mx = std::max({Level(r), Level(g), Level(b)});
        int mn = std::min({Level(r), Level(g), Level(b)});
        if (out.size() < count && (mx - mn) <= 0.4 * mx) {
          out.push_back({Level(r), Level(g), Level(b)});
        }
      }
    }
  }
  return out;
}

TEST(ClassifyTest, DecisionRules) {
  const RuleCase cases[] = {
      // 3000 colours: past rule 2 (colours) and rule 3 (colours).
      {"rule1_document", Body::kMany, 0.30, Class::kDocument},
      {"rule4_document_white_0.20", Body::kMany, 0.20, Class::kDocument},
      {"rule4_strict_white_0.15_is_photo", Body::kMany, 0.15, Class::kPhoto},
      {"rule4_photo_white_0.10", Body::kMany, 0.10, Class::kPhoto},
      {"rule3_screenshot_with_edges", Body::kFewBusy, 0.10, Class::kScreenshot},
      // A white ratio of exactly 0.25 is not above it: rule 3, not rule 1.
      {"rule1_strict_white_0.25", Body::kFewBusy, 0.25, Class::kScreenshot},
      {"rule1_white_0.26_before_rule3", Body::kFewBusy, 0.26, Class::kDocument},
      {"rule3_document_without_edges", Body::kFewSmooth, 0.10,
       Class::kDocument},
  };
  const int w = 160, h = 150;  // 24000 pixels
  const std::vector<Px> many = DistinctColours(3000);
  const std::vector<Px> few = DistinctColours(500);
  ASSERT_EQ(many.size(), 3000u);
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = w * h;
    const int n_white = static_cast<int>(std::lround(c.white * n));
    Image img = Paint(w, h, [&](int x, int y) -> Px {
      const int i = y * w + x;
      if (i < n_white) return {255, 255, 255};
      const size_t k = i - n_white;
      switch (c.body) {
        case Body::kMany:
          return many[k % many.size()];
        case Body::kFewBusy:
          if ((x / 4 + y / 4) % 2) return {20, 20, 20};
          return few[(k / 2) % few.size()];
        case Body::kFewSmooth:
        default: {
          int r = 12 + x / 11;
          return {Level(r), Level(r + y / 30 - 2), Level(r + (x % 11) / 4 - 1)};
        }
      }
    });
    ClassifyResult r = Classify(img);
    EXPECT_EQ(r.kind, c.want)
        << "white " << r.white_ratio << " colours " << r.color_count << " sat "
        << r.saturation << " edges " << r.edge_density;
    EXPECT_DOUBLE_EQ(r.white_ratio, static_cast<double>(n_white) / n);
    EXPECT_FALSE(r.has_alpha);
  }
}

}  // namespace
}  // namespace imgproc
