#include "imgproc/palette.h"

#include <libimagequant.h>
#include <omp.h>

#include <cstring>
#include <memory>

#include "imgproc/encode_internal.h"

namespace imgproc::internal {
namespace {

// The quantiser's lowest acceptable quality (0..100, its own scale): at 90
// and above screenshots and diagrams keep their text and flat colours; a
// picture that needs more than 256 colours to reach it (a photo, a
// gradient) is left in true colour.
constexpr int kMinQuality = 90;
// The quantiser's speed 1..10 (its default is 4): 6 took half the time on
// the corpus screenshots for the same sizes.
constexpr int kQuantizerSpeed = 6;

// Straight RGBA of row y as the PNG encoder writes it.
void StraightRow(const Image& img, int y, bool gray_alpha, uint8_t* out) {
  const uint8_t* src = img.pix.data() + static_cast<size_t>(y) * img.Stride();
  const int w = img.width;
  if (img.kind == Image::Kind::kGray8) {
    for (int x = 0; x < w; ++x) {
      out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = src[x];
      out[4 * x + 3] = 255;
    }
    return;
  }
  const bool premultiplied = img.kind == Image::Kind::kRGBA8;
  for (int x = 0; x < w; ++x) {
    const uint32_t a = src[4 * x + 3];
    uint32_t r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2];
    if (premultiplied) {
      r = Unpremultiply(r, a);
      g = Unpremultiply(g, a);
      b = Unpremultiply(b, a);
    }
    if (gray_alpha) r = g = b = Luma(r, g, b);
    out[4 * x] = static_cast<uint8_t>(r);
    out[4 * x + 1] = static_cast<uint8_t>(g);
    out[4 * x + 2] = static_cast<uint8_t>(b);
    out[4 * x + 3] = static_cast<uint8_t>(a);
  }
}

// Puts the translucent colours first (a PNG's transparency chunk then ends
// with the last of them) and renumbers the pixels to match.
void TranslucentFirst(PaletteImage& pal) {
  std::array<uint8_t, kMaxPaletteColours> order{};
  std::vector<std::array<uint8_t, 4>> sorted;
  sorted.reserve(pal.colours.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < pal.colours.size(); ++i) {
      if ((pal.colours[i][3] < 255) == (pass == 0)) {
        order[i] = static_cast<uint8_t>(sorted.size());
        sorted.push_back(pal.colours[i]);
      }
    }
    if (pass == 0) pal.translucent = static_cast<int>(sorted.size());
  }
  pal.colours = std::move(sorted);
  for (uint8_t& i : pal.index) i = order[i];
}

struct LiqAttrFree {
  void operator()(liq_attr* p) const { liq_attr_destroy(p); }
};
struct LiqImageFree {
  void operator()(liq_image* p) const { liq_image_destroy(p); }
};
struct LiqResultFree {
  void operator()(liq_result* p) const { liq_result_destroy(p); }
};
using LiqAttr = std::unique_ptr<liq_attr, LiqAttrFree>;
using LiqImage = std::unique_ptr<liq_image, LiqImageFree>;
using LiqResult = std::unique_ptr<liq_result, LiqResultFree>;

}  // namespace

std::optional<PaletteImage> ExactPalette(const Image& img, bool gray_alpha) {
  if (img.Empty()) return std::nullopt;
  // Open addressing over packed RGBA; four times the most colours keeps
  // probes short, and the count stops at the first colour too many.
  constexpr uint32_t kSlots = 4 * kMaxPaletteColours;
  std::array<uint32_t, kSlots> keys{};
  std::array<int16_t, kSlots> slot_index;
  slot_index.fill(-1);
  PaletteImage pal;
  pal.width = img.width;
  pal.height = img.height;
  pal.index.resize(static_cast<size_t>(img.width) * img.height);
  std::vector<uint8_t> row(static_cast<size_t>(img.width) * 4);
  uint32_t last_key = 0;
  int last_index = -1;
  for (int y = 0; y < img.height; ++y) {
    StraightRow(img, y, gray_alpha, row.data());
    uint8_t* dst = pal.index.data() + static_cast<size_t>(y) * img.width;
    for (int x = 0; x < img.width; ++x) {
      uint32_t key;
      std::memcpy(&key, row.data() + 4 * x, 4);
      if (key != last_key || last_index < 0) {
        uint32_t slot = (key * 2654435761u) >> 22;  // top 10 bits: kSlots
        while (slot_index[slot] >= 0 && keys[slot] != key) {
          slot = (slot + 1) & (kSlots - 1);
        }
        if (slot_index[slot] < 0) {
          if (pal.colours.size() == kMaxPaletteColours) return std::nullopt;
          keys[slot] = key;
          slot_index[slot] = static_cast<int16_t>(pal.colours.size());
          std::array<uint8_t, 4> c;
          std::memcpy(c.data(), &key, 4);
          pal.colours.push_back(c);
        }
        last_key = key;
        last_index = slot_index[slot];
      }
      dst[x] = static_cast<uint8_t>(last_index);
    }
  }
  TranslucentFirst(pal);
  return pal;
}

std::optional<PaletteImage> QuantizePalette(const Image& img) {
  if (img.Empty() || img.kind == Image::Kind::kGray8) return std::nullopt;
  std::vector<uint8_t> straight;
  const uint8_t* rgba = img.pix.data();
  if (img.kind == Image::Kind::kRGBA8) {
    straight.resize(img.pix.size());
    for (int y = 0; y < img.height; ++y) {
      StraightRow(img, y, /*gray_alpha=*/false,
                  straight.data() + static_cast<size_t>(y) * img.Stride());
    }
    rgba = straight.data();
  }
  // The quantiser spreads its loops over OpenMP threads; pictures already
  // run one per worker, and on the corpus PNGs the extra threads spent 15
  // times the CPU time for a wall time no shorter than one thread's.
  omp_set_num_threads(1);
  LiqAttr attr(liq_attr_create());
  if (!attr) return std::nullopt;
  if (liq_set_max_colors(attr.get(), kMaxPaletteColours) != LIQ_OK ||
      liq_set_quality(attr.get(), kMinQuality, 100) != LIQ_OK ||
      liq_set_speed(attr.get(), kQuantizerSpeed) != LIQ_OK) {
    return std::nullopt;
  }
  // The quantiser reads `rgba` in place; it outlives the image handle.
  LiqImage image(
      liq_image_create_rgba(attr.get(), rgba, img.width, img.height, 0));
  if (!image) return std::nullopt;
  liq_result* raw_result = nullptr;
  if (liq_image_quantize(image.get(), attr.get(), &raw_result) != LIQ_OK) {
    return std::nullopt;  // among others LIQ_QUALITY_TOO_LOW
  }
  LiqResult result(raw_result);
  // Dithering scatters dots along the edges of print; flat colours need none.
  if (liq_set_dithering_level(result.get(), 0) != LIQ_OK) return std::nullopt;
  PaletteImage pal;
  pal.width = img.width;
  pal.height = img.height;
  pal.index.resize(static_cast<size_t>(img.width) * img.height);
  if (liq_write_remapped_image(result.get(), image.get(), pal.index.data(),
                               pal.index.size()) != LIQ_OK) {
    return std::nullopt;
  }
  const liq_palette* colours = liq_get_palette(result.get());
  if (colours == nullptr || colours->count == 0 ||
      colours->count > kMaxPaletteColours) {
    return std::nullopt;
  }
  for (unsigned i = 0; i < colours->count; ++i) {
    const liq_color& c = colours->entries[i];
    pal.colours.push_back({c.r, c.g, c.b, c.a});
  }
  for (size_t i = 0; i < pal.index.size(); ++i) {
    const uint8_t idx = pal.index[i];
    if (idx >= pal.colours.size() || pal.colours[idx][3] != rgba[4 * i + 3]) {
      return std::nullopt;
    }
  }
  TranslucentFirst(pal);
  return pal;
}

Image ExpandPalette(const PaletteImage& pal) {
  Image img = Image::Make(Image::Kind::kNRGBA8, pal.width, pal.height);
  for (size_t i = 0; i < pal.index.size(); ++i) {
    std::memcpy(img.pix.data() + 4 * i, pal.colours[pal.index[i]].data(), 4);
  }
  return img;
}

}  // namespace imgproc::internal
