#include "imgproc/quality.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgproc/print_tiles.h"

namespace imgproc {
namespace {

// Sample columns across the width for the sharpness grid.
constexpr double kSampleColumns = 400;
// Rows (and columns) read at full resolution for blockiness.
constexpr int kBlockLines = 256;
// JPEG block width in pixels.
constexpr int kBlock = 8;
// Resolution at the displayed size below which print and zoom suffer.
constexpr double kPrintDPI = 150;
constexpr double kPixelsPerInch = 96;
// The reader looks at a page at 200 % (or on a screen of twice the density)
// when small print matters.
constexpr double kViewZoom = 2;
// Gradient magnitudes (0..255 for a full black-to-white step) from which a
// pixel counts as an edge of print in either picture.
constexpr double kEdgeMagnitude = 24;
// kEdgeMagnitude for the unscaled squared magnitude (Gradient divides by 4).
constexpr int kEdgeSquared = 16 * 24 * 24;
static_assert(kEdgeSquared == 16 * kEdgeMagnitude * kEdgeMagnitude);
// The stabilising constant of the gradient similarity for 8-bit luminance:
// a pair of faint gradients counts as alike.
constexpr double kSimilarityC = 170;

// Tiles of the view over which dissimilarity is pooled (two or three lines
// of small print at the view size), the share of edge pixels that makes a
// tile worth judging, and the share of such tiles that may be worse than
// the figure reported.
constexpr int kViewTile = internal::kPrintTile;
// With fewer tiles of print than this at the view size, the picture shows
// no print a reader could lose (a photo, a diagram, print too large or too
// small to be print at that size): the figure covers every tile with edges.
constexpr int kMinPrintTiles = 3;
constexpr double kTileEdgeShare = 0.05;
constexpr double kLossPercentile = 0.9;
// Print lower than this many pixels in the replacement has strokes that
// share pixels (a Chinese character of 12 pixels has fewer pixels than
// strokes in places): the damage it tolerates is lower.
constexpr double kSmallPrintPixels = 12;
// Below this it cannot be read at all, however clean.
constexpr double kTinyPrintPixels = 8;

// Strokes that lost more than this share of their gradient energy went soft.
constexpr double kSoftDetail = 0.4;
// Blockiness from which JPEG blocks are visible, and from which they eat
// into the edges of print.
constexpr double kVisibleBlocks = 0.35;
constexpr double kSevereBlocks = 0.55;
// The original had this much blockiness or more, and the replacement no
// more than this much beyond it: the blocks are the original's.
constexpr double kInheritedBlockMargin = 0.1;
// Luminance steps below this (two levels of 255) cannot be seen: block
// edges are measured against at least this, so that the faint block grid
// JPEG leaves on flat areas does not read as blockiness.
constexpr double kVisibleStep = 2.0 / 255;
// Blocks that leave the print this close to the original at the reading
// size are not in the reader's way.
constexpr double kBlocksUnseenLoss = 0.1;

// The rules of Assess that stand on their own numbers:
// A document that lost more than this share of its bytes may have lost
// content with them (a page that became a blank).
constexpr double kSuspectCompressPct = 97;
// A replacement narrower than this share of the original was shrunk; one
// kept at (nearly) its own width cannot be blamed for the original's pixels.
constexpr double kShrunkShare = 0.85;
// At the shown size, fewer pixels per inch than a screen has (96) blur even
// on screen; pictures that are not documents are judged a little looser.
constexpr double kScreenDPI = 96;
constexpr double kScreenDPIOther = 90;
// Without a comparison at one scale: an original this sharp or sharper that
// lost more than this share of its sharpness went visibly soft.
constexpr double kMinSharpness = 0.01;
constexpr double kSharpnessDrop = 0.6;
// A document scan over 800 pixels wide shrunk under 400 pixels: the print
// of a certificate or contract page does not survive that at any size.
constexpr int kWideDocWidth = 800;
constexpr int kNarrowDocWidth = 400;

void Raise(RiskLevel& level, RiskLevel to) {
  if (level < to) level = to;
}

// Luminance 0..1 of pixel x of a row of `img` (its 16-bit premultiplied
// colour, as Image::At gives it), without the per-pixel dispatch of At:
// the caller picks the layout once per row.
template <Image::Kind kKind>
double RowLuma(const uint8_t* row, int x) {
  if constexpr (kKind == Image::Kind::kGray8) {
    return row[x] / 255.0;
  } else if constexpr (kKind == Image::Kind::kRGBA8) {
    const uint8_t* p = row + 4 * static_cast<size_t>(x);
    return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
  } else {
    const uint8_t* p = row + 4 * static_cast<size_t>(x);
    const uint32_t a = p[3] * 257u;
    auto pre = [a](uint32_t c) {
      return static_cast<double>(c * 257u * a / 65535) / 65535;
    };
    return 0.299 * pre(p[0]) + 0.587 * pre(p[1]) + 0.114 * pre(p[2]);
  }
}

double Luma(const Image& img, int x, int y) {
  const RGBA16 c = img.At(x, y);
  return 0.299 * c.r / 65535 + 0.587 * c.g / 65535 + 0.114 * c.b / 65535;
}

// Blockiness of one direction from its sums of boundary and inner steps.
double BlockFigure(double sum_bound, int64_t n_bound, double sum_inner,
                   int64_t n_inner) {
  if (n_bound == 0 || n_inner == 0) return 0;
  const double mean_bound = sum_bound / n_bound;
  const double mean_inner = std::max(sum_inner / n_inner, kVisibleStep);
  return std::clamp((mean_bound / mean_inner - 1.1) / 0.6, 0.0, 1.0);
}

// Blockiness from luminance steps at full resolution: horizontal steps along
// rows spread evenly down the picture and vertical steps along columns
// spread evenly across it; a step into pixel 8k counts as a block boundary.
// The stronger direction counts: JPEG blocks show in both, and a picture
// whose content runs one way must not dilute the other.
template <Image::Kind kKind>
double BlockinessOf(const Image& img) {
  const int w = img.width, h = img.height;
  const size_t stride = img.Stride();
  auto row_at = [&](int y) {
    return img.pix.data() + static_cast<size_t>(y) * stride;
  };
  double sb = 0, si = 0;
  int64_t nb = 0, ni = 0;
  const int rows = std::min(h, kBlockLines);
  for (int i = 0; i < rows; ++i) {
    const uint8_t* row =
        row_at(static_cast<int>(static_cast<int64_t>(i) * h / rows));
    double prev = RowLuma<kKind>(row, 0);
    for (int x = 1; x < w; ++x) {
      const double cur = RowLuma<kKind>(row, x);
      const double d = std::abs(cur - prev);
      prev = cur;
      if (x % kBlock == 0) {
        sb += d, ++nb;
      } else {
        si += d, ++ni;
      }
    }
  }
  const double across = BlockFigure(sb, nb, si, ni);
  // Down the columns, row by row so that memory is read in order.
  const int cols = std::min(w, kBlockLines);
  std::vector<int> xs(static_cast<size_t>(cols));
  for (int j = 0; j < cols; ++j)
    xs[j] = static_cast<int>(static_cast<int64_t>(j) * w / cols);
  std::vector<double> prev(static_cast<size_t>(cols));
  for (int j = 0; j < cols; ++j) prev[j] = RowLuma<kKind>(row_at(0), xs[j]);
  sb = si = 0;
  nb = ni = 0;
  for (int y = 1; y < h; ++y) {
    const uint8_t* row = row_at(y);
    double sum = 0;
    for (int j = 0; j < cols; ++j) {
      const double cur = RowLuma<kKind>(row, xs[j]);
      sum += std::abs(cur - prev[j]);
      prev[j] = cur;
    }
    if (y % kBlock == 0) {
      sb += sum, nb += cols;
    } else {
      si += sum, ni += cols;
    }
  }
  return std::max(across, BlockFigure(sb, nb, si, ni));
}

// Blockiness from luminance steps at full resolution: horizontal steps along
// rows spread evenly down the picture and vertical steps along columns
// spread evenly across it; a step into pixel 8k counts as a block boundary.
// The stronger direction counts: JPEG blocks show in both, and a picture
// whose content runs one way must not dilute the other.
double Blockiness(const Image& img) {
  switch (img.kind) {
    case Image::Kind::kGray8:
      return BlockinessOf<Image::Kind::kGray8>(img);
    case Image::Kind::kRGBA8:
      return BlockinessOf<Image::Kind::kRGBA8>(img);
    case Image::Kind::kNRGBA8:
    default:
      return BlockinessOf<Image::Kind::kNRGBA8>(img);
  }
}

// A picture at the view size composited over white, as 8-bit luminance.
Image ViewGray(const Image& img, int w, int h) {
  if (img.width == w && img.height == h) return GrayOver(img, 255);
  return GrayOver(ResampleCatmullRom(img, w, h), 255);
}

// Squared Sobel magnitude, unscaled, at interior pixel (x, y) of a gray
// picture: Gradient without the square root, for the edge test.
int GradientSquared(const Image& g, int x, int y) {
  // Signed: the rows above are reached with negative offsets.
  const ptrdiff_t s = g.width;
  const uint8_t* p = g.pix.data() + static_cast<ptrdiff_t>(y) * s + x;
  const int gx =
      (p[-s + 1] + 2 * p[1] + p[s + 1]) - (p[-s - 1] + 2 * p[-1] + p[s - 1]);
  const int gy =
      (p[s - 1] + 2 * p[s] + p[s + 1]) - (p[-s - 1] + 2 * p[-s] + p[-s + 1]);
  return gx * gx + gy * gy;
}

// Gradient magnitude (Sobel, scaled so that a sharp full step reads about
// 255) at interior pixel (x, y) of a gray picture.
double Gradient(const Image& g, int x, int y) {
  return std::sqrt(static_cast<double>(GradientSquared(g, x, y))) / 4;
}

}  // namespace

std::string String(RiskLevel r, base::Lang lang) {
  switch (r) {
    case RiskLevel::kOk:
      return base::SayIn(lang, "quality.risk_ok");
    case RiskLevel::kWarn:
      return base::SayIn(lang, "quality.risk_warn");
    case RiskLevel::kDanger:
      return base::SayIn(lang, "quality.risk_danger");
    default:
      return "?";
  }
}

QualityMetrics MeasureQuality(const Image& img, double display_width) {
  QualityMetrics m;
  const int w = img.width;
  const int h = img.height;
  if (w < 2 || h < 2) return m;

  // Only the width sets the factor: a tall picture keeps more rows. The
  // samples are spread over the whole picture.
  double c = kSampleColumns / w;
  if (c > 1) c = 1;
  const int nc = std::max(2, static_cast<int>(c * w));
  const int nr = std::max(2, static_cast<int>(c * h));
  std::vector<int> xs(static_cast<size_t>(nc));
  for (int j = 0; j < nc; ++j)
    xs[j] = static_cast<int>(static_cast<int64_t>(j) * w / nc);

  // The Laplacian needs three sample rows at a time; keep a ring of three
  // instead of the whole grid, visiting interior samples in row order.
  std::vector<double> ring(3 * static_cast<size_t>(nc));
  auto row = [&](int i) {
    return ring.data() + (i % 3) * static_cast<size_t>(nc);
  };
  double sum_l = 0, sum_l2 = 0;
  int64_t n_l = 0;
  for (int i = 0; i < nr; ++i) {
    double* yr = row(i);
    const int py = static_cast<int>(static_cast<int64_t>(i) * h / nr);
    for (int j = 0; j < nc; ++j) yr[j] = Luma(img, xs[j], py);
    if (i < 2) continue;
    // Interior row i - 1 now has both neighbours.
    const double* up = row(i - 2);
    const double* mid = row(i - 1);
    const double* down = yr;
    for (int j = 1; j <= nc - 2; ++j) {
      const double l = 4 * mid[j] - up[j] - down[j] - mid[j - 1] - mid[j + 1];
      sum_l += l;
      sum_l2 += l * l;
      ++n_l;
    }
  }
  if (n_l > 0) {
    const double mean = sum_l / n_l;
    // Rounding can leave the difference a hair below zero on flat
    // pictures; a variance is never negative.
    m.sharpness = std::max(0.0, sum_l2 / n_l - mean * mean);
  }
  m.blockiness = Blockiness(img);
  if (display_width > 0) {
    m.effective_dpi = kPixelsPerInch * w / display_width;
    m.resolution_ok = m.effective_dpi >= kPrintDPI;
  } else {
    m.effective_dpi = 0;
    m.resolution_ok = true;
  }
  return m;
}

int ViewWidthFor(int orig_width, double display_width) {
  double v = display_width > 0 ? kViewZoom * display_width : orig_width;
  v = std::min(
      {v, static_cast<double>(orig_width), static_cast<double>(kMaxViewWidth)});
  return std::max(1, static_cast<int>(std::lround(v)));
}

ViewComparison CompareAtView(const Image& orig, const Image& replacement,
                             double display_width) {
  ViewComparison v;
  if (orig.Empty() || replacement.Empty()) {
    v.loss = 1;
    v.detail = 0;
    return v;
  }
  const int vw = ViewWidthFor(orig.width, display_width);
  const int vh =
      std::max(1, static_cast<int>(std::lround(static_cast<double>(vw) *
                                               orig.height / orig.width)));
  v.view_width = vw;
  if (vw < 3 || vh < 3) return v;  // nothing inside to compare

  const Image a = ViewGray(orig, vw, vh);
  const Image b = ViewGray(replacement, vw, vh);
  // Damage to small print is local (a line of text among clean rules and
  // boxes): dissimilarity is pooled per tile, and the tiles that suffered
  // most decide.
  const int cols = std::max(1, vw / kViewTile),
            rows = std::max(1, vh / kViewTile);
  std::vector<double> tile_loss(static_cast<size_t>(cols) * rows, 0);
  std::vector<int> tile_edges(tile_loss.size(), 0);
  double energy_a = 0, energy_b = 0;
  for (int y = 1; y + 1 < vh; ++y) {
    const size_t ty = static_cast<size_t>(std::min(rows - 1, y / kViewTile));
    for (int x = 1; x + 1 < vw; ++x) {
      // Most pixels are no edge in either picture; the integer test says so
      // exactly (sqrt(n) / 4 < 24 holds for an integer n just when
      // n < 96 * 96) without the square roots.
      if (GradientSquared(a, x, y) < kEdgeSquared &&
          GradientSquared(b, x, y) < kEdgeSquared) {
        continue;
      }
      const double ga = Gradient(a, x, y);
      const double gb = Gradient(b, x, y);
      if (ga < kEdgeMagnitude && gb < kEdgeMagnitude) continue;
      const double similar =
          (2 * ga * gb + kSimilarityC) / (ga * ga + gb * gb + kSimilarityC);
      const size_t t = ty * cols + std::min(cols - 1, x / kViewTile);
      tile_loss[t] += 1 - similar;
      ++tile_edges[t];
      energy_a += ga * ga;
      energy_b += gb * gb;
    }
  }
  // Where the original shows print, the print decides.
  std::vector<uint8_t> print(tile_loss.size(), 0);
  int print_tiles = 0;
  for (int ty = 0; ty < vh / kViewTile; ++ty) {
    for (int tx = 0; tx < vw / kViewTile; ++tx) {
      if (internal::IsPrintTile({a.pix.data(), vw, vh}, tx * kViewTile,
                                ty * kViewTile)) {
        print[static_cast<size_t>(ty) * cols + tx] = 1;
        ++print_tiles;
      }
    }
  }
  v.print = print_tiles >= kMinPrintTiles;
  std::vector<double> losses;
  const int min_edges =
      std::max(1, static_cast<int>(kTileEdgeShare * kViewTile * kViewTile));
  for (size_t t = 0; t < tile_loss.size(); ++t) {
    if (tile_edges[t] >= min_edges && (!v.print || print[t])) {
      losses.push_back(tile_loss[t] / tile_edges[t]);
    }
  }
  if (losses.empty()) return v;  // no edge anywhere: nothing was lost
  const size_t at =
      std::min(losses.size() - 1,
               static_cast<size_t>(kLossPercentile *
                                   static_cast<double>(losses.size())));
  std::nth_element(losses.begin(),
                   losses.begin() + static_cast<std::ptrdiff_t>(at),
                   losses.end());
  v.loss = losses[at];
  v.detail = energy_a > 0 ? energy_b / energy_a : 1;
  return v;
}

Assessment Assess(const QualityReportItem& item) {
  Assessment a;
  bool explained = false;  // a note on the original, not a risk
  auto fire = [&](std::string_view key, RiskLevel to) {
    a.reasons.push_back(base::Say(key));
    Raise(a.risk, to);
  };
  const bool doc = item.is_doc;
  // Screenshots carry UI text: judged like documents on their strokes.
  const bool text_like = doc || item.kind == Class::kScreenshot;
  const QualityMetrics& orig = item.orig_metric;
  const QualityMetrics& now = item.new_metric;

  if (item.lost_alpha) fire("quality.lost_alpha", RiskLevel::kDanger);
  if (item.lost_color) fire("quality.lost_color", RiskLevel::kDanger);

  if (doc && item.compress_pct > kSuspectCompressPct) {
    fire("quality.suspect_ratio", RiskLevel::kWarn);
  }

  if (item.display_w > 0 && item.new_w > 0) {
    const double new_dpi = kPixelsPerInch * item.new_w / item.display_w;
    const bool shrunk =
        item.orig_w > 0 && item.new_w < kShrunkShare * item.orig_w;
    if (doc) {
      if (new_dpi < kScreenDPI && shrunk) {
        fire("quality.below_screen_shrunk", RiskLevel::kDanger);
      } else if (new_dpi < kScreenDPI) {
        fire("quality.below_screen_original", RiskLevel::kWarn);
      } else if (new_dpi < kPrintDPI && shrunk) {
        fire("quality.below_print_shrunk", RiskLevel::kWarn);
      } else if (new_dpi < kPrintDPI) {
        // A clearer preset would change nothing: the original has no more.
        a.reasons.push_back(base::Say("quality.below_print_original"));
        explained = true;
      }
    } else if (new_dpi < kScreenDPIOther && shrunk) {
      fire("quality.near_display_floor", RiskLevel::kDanger);
    }
  }

  // The height of the print in the replacement's own pixels.
  const double print_now =
      item.text_height > 0 && item.orig_w > 0 && item.new_w > 0
          ? item.text_height * item.new_w / item.orig_w
          : 0;
  if (text_like && print_now > 0 && print_now < kTinyPrintPixels &&
      item.text_height >= kTinyPrintPixels) {
    fire("quality.tiny_print", RiskLevel::kDanger);
  }
  const bool small_print = print_now > 0 && print_now < kSmallPrintPixels;
  // Print damage is judged where the original shows print at the reading
  // size; elsewhere a loss is a loss of detail.
  const bool print_seen = text_like && item.view_print;
  if (item.compared) {
    if (print_seen && small_print && item.view_loss > kViewLossWarn &&
        item.view_loss <= kViewLossDanger) {
      fire("quality.small_print_damaged", RiskLevel::kDanger);
    } else if (item.view_loss > kViewLossDanger) {
      fire(print_seen ? "quality.print_damaged" : "quality.detail_lost",
           print_seen ? RiskLevel::kDanger : RiskLevel::kWarn);
    } else if (print_seen && item.view_loss > kViewLossWarn) {
      fire("quality.print_some_loss", RiskLevel::kWarn);
    }
    if (item.view_detail < kSoftDetail) {
      fire("quality.sharpness_drop", RiskLevel::kWarn);
    }
  } else if (orig.sharpness > kMinSharpness && now.sharpness >= 0 &&
             1 - now.sharpness / orig.sharpness > kSharpnessDrop) {
    // Without a comparison at one scale, the sharpness of the two pictures
    // is all there is to compare.
    fire("quality.sharpness_drop", RiskLevel::kWarn);
  }

  const bool inherited_blocks =
      orig.blockiness > kVisibleBlocks &&
      now.blockiness <= orig.blockiness + kInheritedBlockMargin;
  const bool blocks_unseen =
      item.compared && item.view_loss < kBlocksUnseenLoss;
  if (blocks_unseen) {
    // Compared at the reading size the print is as it was: whatever the
    // block figure says, the reader does not see blocks.
  } else if (inherited_blocks && now.blockiness > kVisibleBlocks) {
    a.reasons.push_back(base::Say("quality.inherited_blocks"));
    explained = true;
  } else {
    if (doc && now.blockiness > kVisibleBlocks)
      fire("quality.visible_blocks", RiskLevel::kWarn);
    if (doc && now.blockiness > kSevereBlocks) {
      // Measured at the reading size, what the blocks did to the print is
      // known and rated above; the block figure alone only warns then.
      fire("quality.severe_blocks",
           item.compared ? RiskLevel::kWarn : RiskLevel::kDanger);
    }
    if (!doc && now.blockiness > kSevereBlocks) {
      fire("quality.blocks_other", RiskLevel::kWarn);
    }
  }

  if (doc && item.new_w >= 1 && item.new_w < kNarrowDocWidth &&
      item.orig_w > kWideDocWidth) {
    fire("quality.narrow_document", RiskLevel::kDanger);
  }

  if (a.reasons.empty() || (explained && a.risk == RiskLevel::kOk)) {
    a.reasons.push_back(base::Say("quality.ok"));
  }
  return a;
}

}  // namespace imgproc
