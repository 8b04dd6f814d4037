#include "imgproc/classify.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imgproc/print_tiles.h"

namespace imgproc {
namespace {

// The thumbnail's longer side: enough to tell text on paper from photos and
// flat UI pictures, small enough that the features cost nothing beside the
// one resampling pass over the source.
constexpr double kThumbSide = 160;

// Quantised colour keys: 5 bits per channel.
constexpr int kColorKeys = 32 * 32 * 32;

// Decision thresholds of the thumbnail features (see Classify in the header).
constexpr double kDocWhiteRatio = 0.25;
// Printed text on this share of the tiles makes a picture a document, unless
// it is a rendered graphic (a screenshot full of UI text is not a scan).
constexpr double kDocTextCoverage = 0.08;
constexpr double kRenderedFlatRatio = 0.5;
// Print that needs protecting takes room: below this many pixels on the
// longer side a picture holds a few words at most, and the tiles would be
// too coarse to tell strokes from clutter.
constexpr int kTextMinSide = 400;

// ---- text tiles: see print_tiles.h ------------------------------------

constexpr int kTextTile = internal::kPrintTile;
// The height of print is told only from at least this share of text tiles,
// and lines lower than kMinPrintLine working pixels are not print.
constexpr double kMinCoverageForHeight = 0.02;
constexpr int kMinPrintLine = 3;
// Saturation of the thumbnail above which a picture is a colourful photo,
// whatever shapes it holds: paper under the warmest light stays below.
constexpr double kTextMaxSaturation = 0.5;

// ---- colour marks ----------------------------------------------------------

// A pixel is of saturated colour when its channels spread at least this much
// (of 255) and that spread is at least this share of its brightest channel;
// dark pixels (the brightest channel below kMarkMinValue) carry too much
// noise to have a colour.
constexpr int kMarkMinChroma = 48;
constexpr double kMarkMinSaturation = 0.3;
constexpr int kMarkMinValue = 56;
// Marks are looked for in cells of this many pixels square; a cell holds a
// mark when at least kMarkCellShare of its pixels are of saturated colour,
// and at least kMarkHueShare of those are of one hue (within two of the
// twelve 30-degree hue bins). Colour fringes along black print have two
// opposite hues on the two sides of each stroke and fail the hue test;
// scattered noise fails the share.
constexpr int kMarkCell = 32;
constexpr double kMarkCellShare = 0.05;
constexpr double kMarkHueShare = 0.7;
constexpr int kHueBins = 12;

// ---- flat pairs ------------------------------------------------------------

// Rows read at full resolution for flat_ratio, spread evenly.
constexpr int kFlatRows = 128;

struct Rgba8 {
  uint32_t r, g, b, a;
};

// 8-bit premultiplied colour of a pixel: kRGBA8 as it is, kGray8 as r = g =
// b, opaque, kNRGBA8 premultiplied here.
Rgba8 Premul8(const Image& img, int x, int y) {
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

// True when any pixel is less than fully opaque.
bool AnyTransparency(const Image& img) { return !IsOpaque(img); }

double FlatRatio(const Image& img) {
  const int w = img.width, h = img.height;
  if (w < 2) return 0;
  const int rows = std::min(h, kFlatRows);
  const size_t px = static_cast<size_t>(img.Channels());
  int64_t equal = 0, pairs = 0;
  for (int i = 0; i < rows; ++i) {
    const int y = static_cast<int>(static_cast<int64_t>(i) * h / rows);
    const uint8_t* row = img.pix.data() + static_cast<size_t>(y) * img.Stride();
    for (int x = 1; x < w; ++x) {
      equal += std::memcmp(row + (x - 1) * px, row + x * px, px) == 0;
    }
    pairs += w - 1;
  }
  return pairs > 0 ? static_cast<double>(equal) / pairs : 0;
}

// The working copy composited over white: gray for the text test, colour
// for the colour marks (empty for gray pictures).
struct WorkCopy {
  int w = 0, h = 0;
  std::vector<uint8_t> gray;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel; empty for gray sources
};

WorkCopy MakeWorkCopy(const Image& work) {
  WorkCopy c;
  c.w = work.width;
  c.h = work.height;
  const size_t n = static_cast<size_t>(c.w) * c.h;
  if (work.kind == Image::Kind::kGray8) {
    c.gray = work.pix;
    return c;
  }
  c.gray.resize(n);
  c.rgb.resize(3 * n);
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      const Rgba8 p = Premul8(work, x, y);
      const uint32_t show = 255 - p.a;  // white showing through
      const uint32_t r = std::min<uint32_t>(255, p.r + show);
      const uint32_t g = std::min<uint32_t>(255, p.g + show);
      const uint32_t b = std::min<uint32_t>(255, p.b + show);
      const size_t i = static_cast<size_t>(y) * c.w + x;
      c.rgb[3 * i] = static_cast<uint8_t>(r);
      c.rgb[3 * i + 1] = static_cast<uint8_t>(g);
      c.rgb[3 * i + 2] = static_cast<uint8_t>(b);
      c.gray[i] = static_cast<uint8_t>(
          (19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    }
  }
  return c;
}

struct TextFeatures {
  double coverage = 0;  // share of tiles that hold print
  double height = 0;    // median height of a line of print, working pixels
};

// The height of the lines of print through one text tile: runs of rows
// with ink in the tile's columns, over a window three tiles high so that a
// line cut by the tile's edge is seen whole; runs that touch the window's
// edge are not whole and do not count.
void LineHeights(const WorkCopy& c, int x0, int y0, int threshold,
                 std::vector<int>& out) {
  const int top = std::max(0, y0 - kTextTile),
            bottom = std::min(c.h, y0 + 2 * kTextTile);
  int run = 0;
  bool from_edge = true;
  for (int y = top; y < bottom; ++y) {
    const uint8_t* row = c.gray.data() + static_cast<size_t>(y) * c.w + x0;
    int ink = 0;
    for (int x = 0; x < kTextTile; ++x) ink += row[x] < threshold;
    if (ink >= 2) {
      ++run;
      continue;
    }
    if (run > 0 && !from_edge) out.push_back(run);
    run = 0;
    from_edge = false;
  }
}

TextFeatures FindText(const WorkCopy& c) {
  TextFeatures f;
  const int cols = c.w / kTextTile, rows = c.h / kTextTile;
  if (cols < 1 || rows < 1) return f;
  // Tiles are laid out centred; the margins left over are under a tile.
  const int ox = (c.w - cols * kTextTile) / 2,
            oy = (c.h - rows * kTextTile) / 2;
  std::vector<int> thresholds(static_cast<size_t>(cols) * rows, -1);
  for (int ty = 0; ty < rows; ++ty) {
    for (int tx = 0; tx < cols; ++tx) {
      int t = 0;
      if (internal::IsPrintTile({c.gray.data(), c.w, c.h}, ox + tx * kTextTile,
                                oy + ty * kTextTile, &t)) {
        thresholds[static_cast<size_t>(ty) * cols + tx] = t;
      }
    }
  }
  // Lines of print run on over several tiles: a text tile counts when a
  // neighbour in its row or column is one too.
  auto text_at = [&](int tx, int ty) {
    return tx >= 0 && ty >= 0 && tx < cols && ty < rows &&
           thresholds[static_cast<size_t>(ty) * cols + tx] >= 0;
  };
  int text = 0;
  std::vector<int> heights;
  for (int ty = 0; ty < rows; ++ty) {
    for (int tx = 0; tx < cols; ++tx) {
      if (!text_at(tx, ty) || !(text_at(tx - 1, ty) || text_at(tx + 1, ty) ||
                                text_at(tx, ty - 1) || text_at(tx, ty + 1))) {
        continue;
      }
      ++text;
      LineHeights(c, ox + tx * kTextTile, oy + ty * kTextTile,
                  thresholds[static_cast<size_t>(ty) * cols + tx], heights);
    }
  }
  f.coverage = static_cast<double>(text) / (static_cast<double>(cols) * rows);
  // A few stray tiles, or lines too thin to be print, say nothing of the
  // height of print.
  if (f.coverage >= kMinCoverageForHeight && !heights.empty()) {
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2,
                     heights.end());
    f.height = heights[heights.size() / 2];
    if (f.height < kMinPrintLine) f.height = 0;
  }
  return f;
}

// The 30-degree hue bin of a saturated colour, 0..11.
int HueBin(int r, int g, int b) {
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double d = mx - mn;
  double h;
  if (mx == r) {
    h = std::fmod((g - b) / d + 6, 6);
  } else if (mx == g) {
    h = (b - r) / d + 2;
  } else {
    h = (r - g) / d + 4;
  }
  return std::min(kHueBins - 1,
                  static_cast<int>(h * 2));  // 60° units → 30° bins
}

bool HasColorMarks(const WorkCopy& c) {
  if (c.rgb.empty()) return false;
  const int cols = (c.w + kMarkCell - 1) / kMarkCell;
  const int rows = (c.h + kMarkCell - 1) / kMarkCell;
  std::vector<std::array<uint16_t, kHueBins>> cells(static_cast<size_t>(cols) *
                                                    rows);
  bool any = false;
  for (int y = 0; y < c.h; ++y) {
    const uint8_t* row = c.rgb.data() + static_cast<size_t>(y) * c.w * 3;
    for (int x = 0; x < c.w; ++x) {
      const int r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
      const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
      const int chroma = mx - mn;
      if (mx < kMarkMinValue || chroma < kMarkMinChroma ||
          chroma < kMarkMinSaturation * mx) {
        continue;
      }
      ++cells[static_cast<size_t>(y / kMarkCell) * cols + x / kMarkCell]
             [HueBin(r, g, b)];
      any = true;
    }
  }
  if (!any) return false;
  for (int cy = 0; cy < rows; ++cy) {
    for (int cx = 0; cx < cols; ++cx) {
      const auto& bins = cells[static_cast<size_t>(cy) * cols + cx];
      int total = 0;
      for (uint16_t v : bins) total += v;
      const int cw = std::min(kMarkCell, c.w - cx * kMarkCell);
      const int ch = std::min(kMarkCell, c.h - cy * kMarkCell);
      if (total < kMarkCellShare * cw * ch) continue;
      // The strongest pair of neighbouring hue bins.
      int best = 0;
      for (int i = 0; i < kHueBins; ++i) {
        best = std::max(best, bins[i] + bins[(i + 1) % kHueBins]);
      }
      if (best >= kMarkHueShare * total) return true;
    }
  }
  return false;
}

}  // namespace

std::string String(Class c, base::Lang lang) {
  switch (c) {
    case Class::kDocument:
      return base::SayIn(lang, "image.class_document");
    case Class::kPhoto:
      return base::SayIn(lang, "image.class_photo");
    case Class::kScreenshot:
      return base::SayIn(lang, "image.class_screenshot");
    default:
      return base::SayIn(lang, "image.class_unknown");
  }
}

ClassifyResult Classify(const Image& img) {
  ClassifyResult res;
  const int w = img.width;
  const int h = img.height;
  if (w <= 0 || h <= 0) {
    res.kind = Class::kUnknown;
    return res;
  }

  // The working copy; the thumbnail is made from it when it is smaller than
  // the source (a Catmull-Rom shrink of a Catmull-Rom shrink differs from a
  // direct one by rounding only).
  const double ws =
      std::min(1.0, static_cast<double>(kWorkSide) / std::max(w, h));
  const Image* work = &img;
  Image shrunk;
  if (ws < 1) {
    shrunk = ResampleCatmullRom(img, std::max(1, static_cast<int>(ws * w)),
                                std::max(1, static_cast<int>(ws * h)));
    work = &shrunk;
  }

  double s = kThumbSide / std::max(w, h);
  if (s > 1) s = 1;
  const int tw = std::max(1, static_cast<int>(s * w));
  const int th = std::max(1, static_cast<int>(s * h));
  const Image thumb = ResampleCatmullRom(*work, tw, th);
  if (thumb.width != tw || thumb.height != th ||
      thumb.pix.size() < thumb.Stride() * static_cast<size_t>(th)) {
    // Cannot happen with a working resampler; never read past the buffer.
    res.kind = Class::kUnknown;
    return res;
  }

  std::bitset<kColorKeys> keys;
  int64_t white = 0, colored = 0, edges = 0;
  double sat_sum = 0, y_sum = 0;
  // The edge test needs the row above and the pixel to the left only.
  std::vector<double> prev(tw), cur(tw);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      const Rgba8 px = Premul8(thumb, x, y);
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
      y_sum += lum;

      if (x >= 1 && y >= 1 &&
          std::abs(lum - prev[x]) + std::abs(lum - cur[x - 1]) > 0.12) {
        ++edges;
      }
    }
    std::swap(prev, cur);
  }

  const double n = static_cast<double>(tw) * th;
  res.white_ratio = white / n;
  res.saturation = sat_sum / n;
  res.brightness_avg = y_sum / n;
  res.edge_density =
      (tw > 1 && th > 1) ? edges / (static_cast<double>(tw - 1) * (th - 1)) : 0;
  res.is_grayscale = colored / n < 0.02;
  res.color_count = static_cast<int>(keys.count());
  res.has_alpha = AnyTransparency(img);
  res.flat_ratio = FlatRatio(img);

  const WorkCopy copy = MakeWorkCopy(*work);
  const TextFeatures text = FindText(copy);
  res.text_coverage = text.coverage;
  res.text_height = text.height * w / work->width;
  // Only a picture that could be turned gray needs to know its marks.
  res.has_color_marks = res.is_grayscale && HasColorMarks(copy);

  if (res.white_ratio > kDocWhiteRatio && res.color_count < 4000 &&
      res.saturation < 0.35) {
    res.kind = Class::kDocument;
  } else if (std::max(w, h) >= kTextMinSide &&
             res.text_coverage >= kDocTextCoverage &&
             res.flat_ratio < kRenderedFlatRatio &&
             res.saturation < kTextMaxSaturation) {
    res.kind = Class::kDocument;
  } else if (res.saturation > 0.4 && res.color_count > 6000 &&
             res.white_ratio < 0.15) {
    res.kind = Class::kPhoto;
  } else if (res.color_count < 2000 && res.saturation < 0.3) {
    res.kind = res.edge_density > 0.05 ? Class::kScreenshot : Class::kDocument;
  } else {
    res.kind = res.white_ratio > 0.15 ? Class::kDocument : Class::kPhoto;
  }
  return res;
}

}  // namespace imgproc
