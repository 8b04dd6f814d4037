#include "imgproc/detail_crops.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgproc/encode_internal.h"
#include "imgproc/quality.h"

namespace imgproc {
namespace {

// Edge pixels are counted per cell of this many view pixels square; the
// region moves in steps of a cell, fine enough to centre a few lines.
constexpr int kCell = 8;
// A gradient from which a pixel counts as an edge, as in the comparison.
constexpr int kEdgeMagnitude = 24;
// Quality of the JPEG crops: stroke edges stay clean at 128 x 96 in 3-5 KB;
// both crops carry the same small loss, so their difference is the
// replacement's.
constexpr int kCropQuality = 80;
// PNG is kept when the pair costs at most this much more than as JPEG and
// no more than this in all: a flat graphic or screenshot is then shown
// exactly, at a small price, and a report of forty stays small.
constexpr double kPngAllowance = 1.3;
constexpr size_t kMaxPngPairBytes = 16'000;

// The w x h region at (x0, y0) of a picture at the view size, composited
// over white; a kGray8 picture stays gray.
Image CutOverWhite(const Image& view, int x0, int y0, int w, int h) {
  Image out =
      Image::Make(view.kind == Image::Kind::kGray8 ? Image::Kind::kGray8
                                                   : Image::Kind::kRGBA8,
                  w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const RGBA16 c = view.At(x0 + x, y0 + y);
      const uint32_t under = 65535 - c.a;  // white shows through
      uint8_t* p = out.pix.data() + static_cast<size_t>(y) * out.Stride() +
                   static_cast<size_t>(x) * out.Channels();
      if (out.kind == Image::Kind::kGray8) {
        p[0] = static_cast<uint8_t>((c.r + under) / 257);
      } else {
        p[0] = static_cast<uint8_t>((c.r + under) / 257);
        p[1] = static_cast<uint8_t>((c.g + under) / 257);
        p[2] = static_cast<uint8_t>((c.b + under) / 257);
        p[3] = 255;
      }
    }
  }
  return out;
}

struct Region {
  int x = 0, y = 0;
};

// The cell-aligned w x h window of the gray view with the most edge
// pixels; the first in reading order among equals, the centre when the
// view has no edge at all.
Region MostDetail(const Image& g, int w, int h) {
  const int cols = (g.width + kCell - 1) / kCell;
  const int rows = (g.height + kCell - 1) / kCell;
  // Summed counts: sum[(r) * (cols + 1) + c] covers cells above and left.
  std::vector<int64_t> sum(static_cast<size_t>(cols + 1) * (rows + 1), 0);
  std::vector<int> count(static_cast<size_t>(cols) * rows, 0);
  const ptrdiff_t s = g.width;
  for (int y = 1; y + 1 < g.height; ++y) {
    const uint8_t* row = g.pix.data() + static_cast<ptrdiff_t>(y) * s;
    for (int x = 1; x + 1 < g.width; ++x) {
      const uint8_t* p = row + x;
      const int gx = (p[-s + 1] + 2 * p[1] + p[s + 1]) -
                     (p[-s - 1] + 2 * p[-1] + p[s - 1]);
      const int gy = (p[s - 1] + 2 * p[s] + p[s + 1]) -
                     (p[-s - 1] + 2 * p[-s] + p[-s + 1]);
      // |g| / 4 >= kEdgeMagnitude, without the square root.
      if (gx * gx + gy * gy >= 16 * kEdgeMagnitude * kEdgeMagnitude) {
        ++count[static_cast<size_t>(y / kCell) * cols + x / kCell];
      }
    }
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      sum[static_cast<size_t>(r + 1) * (cols + 1) + c + 1] =
          count[static_cast<size_t>(r) * cols + c] +
          sum[static_cast<size_t>(r) * (cols + 1) + c + 1] +
          sum[static_cast<size_t>(r + 1) * (cols + 1) + c] -
          sum[static_cast<size_t>(r) * (cols + 1) + c];
    }
  }
  auto at = [&](int r, int c) {
    return sum[static_cast<size_t>(r) * (cols + 1) + c];
  };
  const int wc = std::max(1, w / kCell), hc = std::max(1, h / kCell);
  int64_t best = 0;
  Region region{(g.width - w) / 2, (g.height - h) / 2};
  for (int r = 0; r + hc <= rows; ++r) {
    for (int c = 0; c + wc <= cols; ++c) {
      const int64_t n =
          at(r + hc, c + wc) - at(r, c + wc) - at(r + hc, c) + at(r, c);
      if (n > best) {
        best = n;
        region = {std::min(c * kCell, g.width - w),
                  std::min(r * kCell, g.height - h)};
      }
    }
  }
  return region;
}

}  // namespace

DetailCrops MakeDetailCrops(const Image& original, const Image& replacement,
                            double display_width) {
  DetailCrops d;
  if (original.Empty() || replacement.Empty()) return d;
  const int vw = ViewWidthFor(original.width, display_width);
  const int vh = std::max(
      1, static_cast<int>(std::lround(static_cast<double>(vw) *
                                      original.height / original.width)));
  if (vw < kCell || vh < kCell) return d;
  const int w = std::min(kCropWidth, vw), h = std::min(kCropHeight, vh);
  // Each picture is scaled to the whole view, as for the comparison, so
  // that both crops sample the same points; one view is held at a time.
  auto view_of = [vw, vh](const Image& img, Image& scaled) -> const Image& {
    if (img.width == vw && img.height == vh) return img;
    scaled = ResampleCatmullRom(img, vw, vh);
    return scaled;
  };
  Region region;
  Image a, b;
  {
    Image scaled;
    const Image& view = view_of(original, scaled);
    region = MostDetail(GrayOver(view, 255), w, h);
    a = CutOverWhite(view, region.x, region.y, w, h);
  }
  {
    Image scaled;
    b = CutOverWhite(view_of(replacement, scaled), region.x, region.y, w, h);
  }
  auto ja = internal::EncodeJPEG(a, kCropQuality);
  auto jb = internal::EncodeJPEG(b, kCropQuality);
  auto pa = internal::EncodePNG(a);
  auto pb = internal::EncodePNG(b);
  const bool jpeg_ok = ja && jb, png_ok = pa && pb;
  if (!jpeg_ok && !png_ok) return d;
  const size_t png_pair = png_ok ? pa->size() + pb->size() : 0;
  const bool png =
      png_ok &&
      (!jpeg_ok ||
       (png_pair <= kMaxPngPairBytes &&
        static_cast<double>(png_pair) <=
            kPngAllowance * static_cast<double>(ja->size() + jb->size())));
  d.view_width = vw;
  d.view_height = vh;
  d.x = region.x;
  d.y = region.y;
  d.width = w;
  d.height = h;
  d.format = png ? Format::kPng : Format::kJpeg;
  d.original = png ? std::move(*pa) : std::move(*ja);
  d.result = png ? std::move(*pb) : std::move(*jb);
  return d;
}

}  // namespace imgproc
