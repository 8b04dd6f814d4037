#include "imgproc/print_tiles.h"

#include <algorithm>
#include <array>

namespace imgproc::internal {
namespace {

// Print differs from its paper by at least this much (of 255), whatever the
// light: a shadowed phone photo keeps about a third of a scan's contrast.
constexpr int kTextMinContrast = 48;
// Ink covers between these shares of a text tile: less is a speck or a
// rule line, more is a picture or a heading in bold display type.
constexpr double kTextMinInk = 0.02;
constexpr double kTextMaxInk = 0.45;
// At least this share of a text tile is background within a quarter of the
// contrast of the paper's shade: paper is even across a tile even where the
// light is not even across the page.
constexpr double kTextMinPaper = 0.6;
// Strokes are thin: at least this share of the ink pixels touch the paper.
// Solid shapes (dark objects, shadows) have most of their pixels inside.
constexpr double kTextMinEdgeInk = 0.5;
// Print comes in lines: a text tile has at least this many rows (or, for
// vertical writing, columns) with at most one ink pixel, the space between
// lines, beside rows that carry ink. Textures and foliage have no such
// clean gaps.
constexpr int kTextMinGaps = 3;
// The value below which `share` of the histogram's `n` pixels lie.
int Percentile(const std::array<int, 256>& hist, int n, double share) {
  const int want = static_cast<int>(share * n);
  int seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += hist[v];
    if (seen > want) return v;
  }
  return 255;
}

}  // namespace

bool IsPrintTile(const GrayPixels& g, int x0, int y0, int* threshold_out) {
  constexpr int t = kPrintTile;
  auto at = [&](int x, int y) { return g.pix[static_cast<size_t>(y) * g.w + x]; };
  std::array<int, 256> hist{};
  for (int y = y0; y < y0 + t; ++y) {
    for (int x = x0; x < x0 + t; ++x) ++hist[at(x, y)];
  }
  constexpr int n = t * t;
  const int ink = Percentile(hist, n, 0.02);
  const int paper = Percentile(hist, n, 0.90);
  const int contrast = paper - ink;
  if (contrast < kTextMinContrast) return false;

  const int threshold = ink + contrast / 2;
  if (threshold_out != nullptr) *threshold_out = threshold;
  const int paper_floor = paper - contrast / 4;
  int inked = 0, near_paper = 0;
  for (int v = 0; v < threshold; ++v) inked += hist[v];
  for (int v = std::max(0, paper_floor); v < 256; ++v) near_paper += hist[v];
  const double ink_share = static_cast<double>(inked) / n;
  if (ink_share < kTextMinInk || ink_share > kTextMaxInk) return false;
  if (static_cast<double>(near_paper) / n < kTextMinPaper) return false;

  // Thin strokes: most ink pixels have a 4-neighbour on the paper side.
  // Lines: count the ink of each row and column on the way.
  int edge_ink = 0;
  std::array<int, t> row_ink{}, col_ink{};
  for (int y = y0; y < y0 + t; ++y) {
    for (int x = x0; x < x0 + t; ++x) {
      if (at(x, y) >= threshold) continue;
      ++row_ink[y - y0];
      ++col_ink[x - x0];
      const bool touches = (x > 0 && at(x - 1, y) >= threshold) ||
                           (x + 1 < g.w && at(x + 1, y) >= threshold) ||
                           (y > 0 && at(x, y - 1) >= threshold) ||
                           (y + 1 < g.h && at(x, y + 1) >= threshold);
      edge_ink += touches;
    }
  }
  if (inked == 0 || static_cast<double>(edge_ink) / inked < kTextMinEdgeInk) return false;

  // Gaps between lines, across rows or across columns.
  auto lines = [](const std::array<int, t>& ink_per_line) {
    int clean = 0, inked_lines = 0;
    for (int v : ink_per_line) {
      clean += v <= 1;
      inked_lines += v >= 2;
    }
    return clean >= kTextMinGaps && inked_lines >= kTextMinGaps;
  };
  return lines(row_ink) || lines(col_ink);
}

}  // namespace imgproc::internal
