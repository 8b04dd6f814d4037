/*
 * Decodes, encodes, resizes, composites and degrades pictures held as tightly packed 8-bit RGBA.
 * The codecs translate between that layout and PNG or JPEG bytes and report failure by an empty
 * result. The pixel operations compute in floating point or wider integers and go back to bytes by
 * rounding, mostly through Clamp8. Strokes take two steps: StrokeCoverage gathers coverage in a
 * separate float plane, possibly over many calls, and ApplyInk then darkens the picture with it
 * once.
 */
#include "legibility/raster.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace legibility {
namespace {

// The limits are tested before rounding, so lround sees only values strictly between 0 and 255.
// Halves round up: 127.5 gives 128.
uint8_t Clamp8(double v) {
  return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : std::lround(v));
}

double LumaOf(const uint8_t* p) {
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Owns a TurboJPEG handle for one scope, so the early returns of the codec functions release it
// too. A null handle is accepted and skipped on destruction.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle h) : h(h) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// Reads the header first, because the pixel buffer must be sized before decompression. Any
// TurboJPEG error, including one met midway through the pixels, discards the whole picture.
std::optional<Raster> DecodeJpeg(std::string_view bytes) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return std::nullopt;
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.h, data, bytes.size(), &w, &h, &sub, &space) !=
      0) {
    return std::nullopt;
  }
  // TurboJPEG does not convert CMYK or YCCK files to RGB pixel formats, so they are refused here.
  if (w <= 0 || h <= 0 || space == TJCS_CMYK || space == TJCS_YCCK)
    return std::nullopt;
  Raster r;
  r.width = w;
  r.height = h;
  r.px.resize(static_cast<size_t>(w) * h * 4);
  // Pitch 0 means rows without padding, as Raster::At expects. With TJPF_RGBA the decoder fills
  // alpha with 255.
  if (tjDecompress2(tj.h, data, bytes.size(), r.px.data(), w, 0, h, TJPF_RGBA,
                    0) != 0) {
    return std::nullopt;
  }
  return r;
}

std::optional<Raster> DecodePng(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return std::nullopt;
  // Setting the format between the two read calls makes libpng convert palette, gray and 16-bit
  // files to 8-bit RGBA. PNG_IMAGE_SIZE below depends on it, so it must be set before the buffer
  // is sized.
  img.format = PNG_FORMAT_RGBA;
  Raster r;
  r.width = static_cast<int>(img.width);
  r.height = static_cast<int>(img.height);
  r.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, r.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return r;
}

// Triangle-filter weights of one axis: for every output position, the first
// source index and the normalised weights that follow it.
struct AxisWeights {
  // The two arrays run in parallel: w[i][k] is the weight of source sample first[i] + k for output
  // i.
  std::vector<int> first;
  std::vector<std::vector<float>> w;
};

// Halving 4 samples to 2 gives scale 2 and support 2. Output 0 has its centre at 0.5 and reaches
// samples -1 to 2 with weights 0.25, 0.75, 0.75 and 0.25. Sample -1 folds onto sample 0, and
// division by the sum 2 leaves 0.5, 0.375 and 0.125 from first = 0.
AxisWeights Weights(int src_n, int dst_n) {
  AxisWeights a;
  const double scale = static_cast<double>(src_n) / dst_n;
  // When enlarging, scale is below 1 and the support stays at one source sample, which is plain
  // linear interpolation.
  const double support = std::max(1.0, scale);
  a.first.resize(dst_n);
  a.w.resize(dst_n);
  for (int i = 0; i < dst_n; ++i) {
    // Maps the centre of the output pixel, not its corner, into source coordinates; without the
    // two halves the picture would shift when resized.
    const double center = (i + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::ceil(center - support));
    const int hi = static_cast<int>(std::floor(center + support));
    const int first = std::clamp(lo, 0, src_n - 1);
    const int last = std::clamp(hi, 0, src_n - 1);
    std::vector<float> w(last - first + 1, 0.0f);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double wt = std::max(0.0, 1 - std::abs(j - center) / support);
      // Positions beyond the border add their weight to the edge sample, so edges keep full
      // strength instead of fading.
      const int k = std::clamp(j, 0, src_n - 1) - first;
      w[k] += static_cast<float>(wt);
      sum += wt;
    }
    if (sum <= 0) {
      w.assign(1, 1.0f);
      a.first[i] =
          std::clamp(static_cast<int>(std::lround(center)), 0, src_n - 1);
    } else {
      for (float& x : w) x = static_cast<float>(x / sum);
      a.first[i] = first;
    }
    a.w[i] = std::move(w);
  }
  return a;
}

}  // namespace

// Fill channels are rounded and limited to 0..255, while alpha is stored as given. A width or
// height of 0 gives a raster without pixels.
Raster Raster::Make(int w, int h, Rgb fill, uint8_t alpha) {
  Raster r;
  r.width = w;
  r.height = h;
  r.px.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < r.px.size(); i += 4) {
    r.px[i] = Clamp8(fill.r);
    r.px[i + 1] = Clamp8(fill.g);
    r.px[i + 2] = Clamp8(fill.b);
    r.px[i + 3] = alpha;
  }
  return r;
}

// The format is chosen by the leading bytes alone. Only bytes 1 to 3 are compared for PNG; the
// rest of the signature is left to libpng.
std::optional<Raster> Decode(std::string_view bytes) {
  if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xD8) {
    return DecodeJpeg(bytes);
  }
  if (bytes.size() >= 8 && bytes.substr(1, 3) == "PNG") return DecodePng(bytes);
  return std::nullopt;
}

// Converts to the packed layout of the chosen format, then hands it to libpng. kGray and kRgb drop
// alpha without compositing, so a caller who wants transparency resolved must call Over first.
std::string EncodePng(const Raster& r, PngColor color) {
  std::vector<uint8_t> buf;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(r.width);
  img.height = static_cast<png_uint_32>(r.height);
  const size_t n = static_cast<size_t>(r.width) * r.height;
  switch (color) {
    case PngColor::kGray:
    case PngColor::kGrayAlpha: {
      const int ch = color == PngColor::kGray ? 1 : 2;
      img.format = ch == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_GA;
      buf.resize(n * ch);
      for (size_t i = 0; i < n; ++i) {
        buf[i * ch] = Clamp8(LumaOf(&r.px[i * 4]));
        if (ch == 2) buf[i * ch + 1] = r.px[i * 4 + 3];
      }
      break;
    }
    case PngColor::kRgb:
      img.format = PNG_FORMAT_RGB;
      buf.resize(n * 3);
      for (size_t i = 0; i < n; ++i) std::copy_n(&r.px[i * 4], 3, &buf[i * 3]);
      break;
    case PngColor::kRgba:
      img.format = PNG_FORMAT_RGBA;
      buf = r.px;
      break;
  }
  png_alloc_size_t size = 0;
  // The first call has no output buffer and only reports the size needed; the second writes into a
  // string of that size. The final resize trims it to the bytes really written.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, buf.data(), 0,
                                 nullptr))
    return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, buf.data(), 0,
                                 nullptr))
    return {};
  out.resize(size);
  return out;
}

// Alpha is ignored, so transparent pixels are encoded with whatever colour they store.
std::string EncodeJpeg(const Raster& r, int quality, bool gray) {
  TjHandle tj(tjInitCompress());
  if (!tj.h) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0, TurboJPEG allocates the output itself. That memory belongs to the
  // library, so it is copied into the string and then released with tjFree.
  const int rc = tjCompress2(tj.h, r.px.data(), r.width, 0, r.height, TJPF_RGBA,
                             &out, &size, gray ? TJSAMP_GRAY : TJSAMP_420,
                             quality, TJFLAG_ACCURATEDCT);
  std::string s;
  if (rc == 0) s.assign(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return s;
}

// The filter is separable, so each axis is weighted on its own, with float values between the
// passes to avoid rounding twice.
Raster Resample(const Raster& src, int w, int h) {
  const AxisWeights wx = Weights(src.width, w);
  const AxisWeights wy = Weights(src.height, h);
  // Horizontal pass into premultiplied floats, then the vertical pass.
  std::vector<float> mid(static_cast<size_t>(w) * src.height * 4);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const std::vector<float>& ws = wx.w[x];
      for (size_t k = 0; k < ws.size(); ++k) {
        const uint8_t* p = src.At(wx.first[x] + static_cast<int>(k), y);
        // Weighting colour by alpha keeps hidden colours out of the mix. Opaque red averaged
        // equally with transparent black gives red 127.5 and alpha 127.5, and the division in the
        // second pass restores red to 255 instead of leaving a dark fringe.
        const float a = p[3] / 255.0f;
        acc[0] += ws[k] * p[0] * a;
        acc[1] += ws[k] * p[1] * a;
        acc[2] += ws[k] * p[2] * a;
        acc[3] += ws[k] * p[3];
      }
      std::copy_n(acc, 4, &mid[(static_cast<size_t>(y) * w + x) * 4]);
    }
  }
  Raster out = Raster::Make(w, h, {}, 0);
  for (int y = 0; y < h; ++y) {
    const std::vector<float>& ws = wy.w[y];
    for (int x = 0; x < w; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < ws.size(); ++k) {
        const float* m =
            &mid[(static_cast<size_t>(wy.first[y] + k) * w + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += ws[k] * m[c];
      }
      uint8_t* p = out.At(x, y);
      const double a = std::clamp(acc[3], 0.0, 255.0);
      p[3] = Clamp8(a);
      // Divides by the unrounded alpha, since the byte in p[3] would add error at low alpha. Fully
      // transparent pixels become black.
      for (int c = 0; c < 3; ++c) p[c] = a > 0 ? Clamp8(acc[c] * 255.0 / a) : 0;
    }
  }
  return out;
}

Raster Crop(const Raster& src, int x, int y, int w, int h) {
  const int x0 = std::clamp(x, 0, src.width), y0 = std::clamp(y, 0, src.height);
  // The far edges are clamped to no less than the near ones, so a rectangle outside the picture
  // gives an empty raster, not a negative size. In a picture 10 wide, x = -2 with w = 5 keeps
  // columns 0 to 2.
  const int x1 = std::clamp(x + w, x0, src.width),
            y1 = std::clamp(y + h, y0, src.height);
  Raster out = Raster::Make(x1 - x0, y1 - y0, {}, 0);
  for (int yy = y0; yy < y1; ++yy) {
    std::copy_n(src.At(x0, yy), static_cast<size_t>(x1 - x0) * 4,
                out.At(0, yy - y0));
  }
  return out;
}

// Works on a copy and sets every alpha to 255, so the result can go to formats without alpha.
Raster Over(const Raster& src, Rgb bg) {
  Raster out = src;
  for (size_t i = 0; i < out.px.size(); i += 4) {
    const double a = out.px[i + 3] / 255.0;
    out.px[i] = Clamp8(out.px[i] * a + bg.r * (1 - a));
    out.px[i + 1] = Clamp8(out.px[i + 1] * a + bg.g * (1 - a));
    out.px[i + 2] = Clamp8(out.px[i + 2] * a + bg.b * (1 - a));
    out.px[i + 3] = 255;
  }
  return out;
}

// Parts of top outside dst are skipped, so x and y may be negative or past the edge.
void Paste(Raster& dst, const Raster& top, int x, int y) {
  for (int ty = 0; ty < top.height; ++ty) {
    const int dy = y + ty;
    if (dy < 0 || dy >= dst.height) continue;
    for (int tx = 0; tx < top.width; ++tx) {
      const int dx = x + tx;
      if (dx < 0 || dx >= dst.width) continue;
      const uint8_t* s = top.At(tx, ty);
      uint8_t* d = dst.At(dx, dy);
      const double sa = s[3] / 255.0, da = d[3] / 255.0;
      // Colours are stored unpremultiplied, so the blended sum has to be divided by the resulting
      // alpha. Over a fully transparent pixel this returns the colour of top unchanged; when both
      // are transparent the colour becomes 0.
      const double oa = sa + da * (1 - sa);
      for (int c = 0; c < 3; ++c) {
        d[c] = oa > 0 ? Clamp8((s[c] * sa + d[c] * da * (1 - sa)) / oa) : 0;
      }
      d[3] = Clamp8(oa * 255);
    }
  }
}

std::vector<uint8_t> Luma(const Raster& r) {
  std::vector<uint8_t> out(static_cast<size_t>(r.width) * r.height);
  for (size_t i = 0; i < out.size(); ++i) out[i] = Clamp8(LumaOf(&r.px[i * 4]));
  return out;
}

// The vector must hold no more than w × h values. With fewer, the remaining pixels stay opaque
// black.
Raster FromLuma(const std::vector<uint8_t>& luma, int w, int h) {
  Raster r = Raster::Make(w, h, {}, 255);
  for (size_t i = 0; i < luma.size(); ++i) {
    r.px[i * 4] = r.px[i * 4 + 1] = r.px[i * 4 + 2] = luma[i];
  }
  return r;
}

// Two empty rasters also give -1. Alpha does not count, so pictures differing only in transparency
// have distance 0.
double MeanAbsDiff(const Raster& a, const Raster& b) {
  if (a.width != b.width || a.height != b.height || a.Empty()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    for (int c = 0; c < 3; ++c) sum += std::abs(a.px[i + c] - b.px[i + c]);
  }
  return sum / (3.0 * a.width * a.height);
}

Raster Warp(const Raster& page, const std::array<Point, 4>& quad,
            const Raster& background) {
  // The homography from the unit square to the quad (Heckbert's closed form),
  // inverted per pixel by solving for (u, v).
  const double x0 = quad[0].x, y0 = quad[0].y, x1 = quad[1].x, y1 = quad[1].y;
  const double x2 = quad[2].x, y2 = quad[2].y, x3 = quad[3].x, y3 = quad[3].y;
  // These are the edges meeting at the bottom-right corner, and den is their cross product. The
  // quad must not have its last three corners on one line, or den is 0. For a parallelogram sx and
  // sy are 0, so g and h vanish and the mapping is affine.
  const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  const double den = dx1 * dy2 - dx2 * dy1;
  const double g = (sx * dy2 - dx2 * sy) / den, h = (dx1 * sy - sx * dy1) / den;
  const double a = x1 - x0 + g * x1, b = x3 - x0 + h * x3, c = x0;
  const double d = y1 - y0 + g * y1, e = y3 - y0 + h * y3, f = y0;
  // Adjugate of [[a b c] [d e f] [g h 1]].
  const double A = e - f * h, B = c * h - b, C = b * f - c * e;
  // The adjugate serves as the inverse without dividing by the determinant, because that factor
  // cancels when u and v are divided by w.
  const double D = f * g - d, E = a - c * g, F = c * d - a * f;
  const double G = d * h - e * g, H = b * g - a * h, I = a * e - b * d;
  Raster out = background;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double w = G * px + H * py + I;
      const double u = (A * px + B * py + C) / w, v = (D * px + E * py + F) / w;
      // Pixels outside the quad keep the background. The half-open range means quads sharing an
      // edge do not both claim a pixel centre on it.
      if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
      // Turns page coordinates into sample positions: on a page 100 wide, u = 0.005 is the centre
      // of column 0 and gives sxp = 0.
      const double sxp = u * page.width - 0.5, syp = v * page.height - 0.5;
      const int ix = static_cast<int>(std::floor(sxp)),
                iy = static_cast<int>(std::floor(syp));
      const double fx = sxp - ix, fy = syp - iy;
      double acc[4] = {0, 0, 0, 0};
      // Bit 0 of k picks the right neighbour and bit 1 the lower one. Clamping repeats the border
      // pixels. All four channels overwrite the output, so page alpha is stored, not composited
      // over the background.
      for (int k = 0; k < 4; ++k) {
        const int qx = std::clamp(ix + (k & 1), 0, page.width - 1);
        const int qy = std::clamp(iy + (k >> 1), 0, page.height - 1);
        const double wt = ((k & 1) ? fx : 1 - fx) * ((k >> 1) ? fy : 1 - fy);
        const uint8_t* p = page.At(qx, qy);
        for (int ch = 0; ch < 4; ++ch) acc[ch] += wt * p[ch];
      }
      uint8_t* o = out.At(x, y);
      for (int ch = 0; ch < 4; ++ch) o[ch] = Clamp8(acc[ch]);
    }
  }
  return out;
}

// Each pair of uniform draws yields two independent deviates; the sine one is kept for the next
// call. Changing the order of the draws would change the noise for a given seed.
double NormalSource::Next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u = 0;
  // Uniform can return 0, whose logarithm is infinite, so tiny values are drawn again.
  do {
    u = Uniform();
  } while (u <= 1e-12);
  const double v = Uniform();
  const double r = std::sqrt(-2 * std::log(u));
  spare_ = r * std::sin(2 * M_PI * v);
  has_spare_ = true;
  return r * std::cos(2 * M_PI * v);
}

void Blur(Raster& r) {
  // Neighbours must be read from the unblurred copy, as r is overwritten row by row.
  Raster src = r;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      int acc[3] = {0, 0, 0};
      for (int j = -1; j <= 1; ++j) {
        const int yy = std::clamp(y + j, 0, r.height - 1);
        for (int i = -1; i <= 1; ++i) {
          const int xx = std::clamp(x + i, 0, r.width - 1);
          const int wt = (i == 0 ? 2 : 1) * (j == 0 ? 2 : 1);
          const uint8_t* p = src.At(xx, yy);
          for (int c = 0; c < 3; ++c) acc[c] += wt * p[c];
        }
      }
      uint8_t* o = r.At(x, y);
      for (int c = 0; c < 3; ++c)
        o[c] = static_cast<uint8_t>((acc[c] + 8) / 16);
    }
  }
}

void AddNoise(Raster& r, double luma, double chroma, uint32_t seed) {
  NormalSource n(seed);
  for (size_t i = 0; i < r.px.size(); i += 4) {
    // One luminance deviate is shared by the three channels of a pixel, followed by one chroma
    // deviate per channel. A strength of 0 draws nothing, so switching one kind off also changes
    // the numbers the other receives.
    const double l = luma > 0 ? luma * n.Next() : 0;
    for (int c = 0; c < 3; ++c) {
      const double ch = chroma > 0 ? chroma * n.Next() : 0;
      r.px[i + c] = Clamp8(r.px[i + c] + l + ch);
    }
  }
}

void StrokeCoverage(std::vector<float>& cov, int w, int h, Point a, Point b,
                    double width) {
  const double half = width / 2;
  // The box adds one pixel around the stroke for the soft edge and is cut to the plane, so strokes
  // may run off the picture.
  const int x0 =
      std::max(0, static_cast<int>(std::floor(std::min(a.x, b.x) - half - 1)));
  const int x1 = std::min(
      w - 1, static_cast<int>(std::ceil(std::max(a.x, b.x) + half + 1)));
  const int y0 =
      std::max(0, static_cast<int>(std::floor(std::min(a.y, b.y) - half - 1)));
  const int y1 = std::min(
      h - 1, static_cast<int>(std::ceil(std::max(a.y, b.y) + half + 1)));
  const double vx = b.x - a.x, vy = b.y - a.y;
  const double len2 = vx * vx + vy * vy;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double px = x + 0.5 - a.x, py = y + 0.5 - a.y;
      // t is the nearest point along the segment, limited to its ends, which makes the caps round.
      // When a equals b, t is 0 and the stroke is a dot.
      const double t =
          len2 > 0 ? std::clamp((px * vx + py * vy) / len2, 0.0, 1.0) : 0;
      const double dist = std::hypot(px - t * vx, py - t * vy);
      // For width 2, a pixel centre 0.5 from the line gets full coverage, one at 1.0 gets 0.5 and
      // one at 1.5 gets 0.
      const double c = std::clamp(half + 0.5 - dist, 0.0, 1.0);
      float& slot = cov[static_cast<size_t>(y) * w + x];
      // Taking the maximum keeps joints and crossings of strokes from adding up to darker spots.
      slot = std::max(slot, static_cast<float>(c));
    }
  }
}

void ApplyInk(Raster& r, const std::vector<float>& cov, Rgb ink) {
  const double m[3] = {ink.r / 255, ink.g / 255, ink.b / 255};
  for (size_t i = 0; i < cov.size(); ++i) {
    if (cov[i] <= 0) continue;
    uint8_t* p = &r.px[i * 4];
    // Coverage blends between leaving the paper alone and multiplying it by the ink. Paper 200
    // with ink 51 and coverage 0.5 gives 200 × (1 - 0.5 × 0.8) = 120. White ink therefore changes
    // nothing.
    for (int c = 0; c < 3; ++c) p[c] = Clamp8(p[c] * (1 - cov[i] * (1 - m[c])));
  }
}

}  // namespace legibility
