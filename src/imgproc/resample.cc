// Separable Catmull-Rom resampling (cubic with B = 0, C = 0.5).
//
// Each output sample at position i maps to the source position
// c = (i + 0.5) · in / out − 0.5. When shrinking, the kernel is stretched by
// the reduction factor (support 2 · in / out) so that every source pixel
// contributes and nothing aliases; when enlarging, the kernel keeps its
// natural support of 2. Taps outside the picture are folded onto the edge
// pixel (clamped edges), and each output's weights are normalised to sum 1.
//
// The work is done in float on premultiplied values: one source row at a
// time is premultiplied and widened, filtered horizontally into a ring of
// intermediate rows, and the vertical filter combines the ring's rows into
// one output row. Cost is about 4 taps per source pixel for the horizontal
// pass whatever the factor, plus 4 · (in / out) taps per output pixel for
// the vertical one. All scratch memory is per thread and reused.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imgproc/image.h"

// The hot loops get an AVX2/FMA copy next to the baseline one on x86-64,
// picked once at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define PT_HOT_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PT_HOT_CLONES
#endif

namespace imgproc {
namespace {

typedef float V4 __attribute__((vector_size(16)));

inline V4 LoadV4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void StoreV4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For every output index: the first source index of its window and `taps`
// weights (the same count for every output, zero-padded). A window never
// starts before 0; it may reach past the last source index only where the
// weights are 0 (the source rows carry that much zero padding).
struct Filter {
  int taps = 0;
  std::vector<int> start;
  std::vector<float> weight;  // out × taps
};

// `align`: the tap count is rounded up to a multiple of it.
void BuildFilter(int in, int out, int align, Filter& f) {
  f.start.resize(out);
  if (in == out) {  // identity: one exact tap
    f.taps = 1;
    f.weight.assign(out, 1.0f);
    for (int i = 0; i < out; ++i) f.start[i] = i;
    return;
  }
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = 2 * stretch;
  int span = std::min(in, static_cast<int>(std::floor(2 * support)) + 1);
  f.taps = (span + align - 1) / align * align;
  f.weight.assign(static_cast<size_t>(out) * f.taps, 0.0f);
  std::vector<double> w(span);
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::ceil(center - support));
    const int hi = static_cast<int>(std::floor(center + support));
    const int first = std::max(0, std::min(std::clamp(lo, 0, in - 1), in - span));
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      double k = CatmullRom((j - center) / stretch);
      if (k == 0) continue;
      int at = std::clamp(j, 0, in - 1) - first;  // inside [0, span)
      w[at] += k;
      sum += k;
    }
    f.start[i] = first;
    float* dst = &f.weight[static_cast<size_t>(i) * f.taps];
    if (sum == 0) {  // cannot happen for a sane kernel; keep the pixel
      dst[std::clamp(static_cast<int>(std::lround(center)), 0, in - 1) - first] = 1;
      continue;
    }
    for (int t = 0; t < span; ++t) dst[t] = static_cast<float>(w[t] / sum);
  }
}

// Source row → premultiplied floats, `channels` per pixel.
PT_HOT_CLONES void WidenNRGBA(const uint8_t* src, int n, float* dst) {
  constexpr float kInv255 = 1.0f / 255.0f;
  for (int x = 0; x < n; ++x) {
    const uint8_t* p = src + 4 * x;
    float a = p[3];
    float f = a * kInv255;
    dst[4 * x + 0] = p[0] * f;
    dst[4 * x + 1] = p[1] * f;
    dst[4 * x + 2] = p[2] * f;
    dst[4 * x + 3] = a;
  }
}

PT_HOT_CLONES void WidenBytes(const uint8_t* src, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Horizontal pass of one row, four channels: out[i] = Σ w · row[start + t].
PT_HOT_CLONES void FilterRow4(const float* row, const Filter& f, int out_w,
                              float* dst) {
  const int taps = f.taps;
  const float* w = f.weight.data();
  for (int i = 0; i < out_w; ++i, w += taps) {
    const float* s = row + 4 * static_cast<size_t>(f.start[i]);
    V4 acc0 = {0, 0, 0, 0}, acc1 = {0, 0, 0, 0};
    int t = 0;
    for (; t + 1 < taps; t += 2) {
      acc0 += w[t] * LoadV4(s + 4 * t);
      acc1 += w[t + 1] * LoadV4(s + 4 * t + 4);
    }
    if (t < taps) acc0 += w[t] * LoadV4(s + 4 * t);
    StoreV4(dst + 4 * static_cast<size_t>(i), acc0 + acc1);
  }
}

// Horizontal pass of one gray row; the tap count is a multiple of 4.
PT_HOT_CLONES void FilterRow1(const float* row, const Filter& f, int out_w,
                              float* dst) {
  const int taps = f.taps;
  const float* w = f.weight.data();
  if (taps == 1) {
    for (int i = 0; i < out_w; ++i) dst[i] = w[i] * row[f.start[i]];
    return;
  }
  for (int i = 0; i < out_w; ++i, w += taps) {
    const float* s = row + f.start[i];
    V4 acc = {0, 0, 0, 0};
    for (int t = 0; t < taps; t += 4) acc += LoadV4(w + t) * LoadV4(s + t);
    dst[i] = (acc[0] + acc[2]) + (acc[1] + acc[3]);
  }
}

// Vertical pass: dst[x] = Σ_t w[t] · rows[t][x] for x < n.
PT_HOT_CLONES void CombineRows(const float* const* rows, const float* w,
                               int taps, size_t n, float* dst) {
  constexpr int kBlock = 16;  // one block of sums stays in registers
  size_t x = 0;
  for (; x + kBlock <= n; x += kBlock) {
    float acc[kBlock];
    for (int k = 0; k < kBlock; ++k) acc[k] = w[0] * rows[0][x + k];
    for (int t = 1; t < taps; ++t) {
      const float wt = w[t];
      const float* r = rows[t] + x;
      for (int k = 0; k < kBlock; ++k) acc[k] += wt * r[k];
    }
    for (int k = 0; k < kBlock; ++k) dst[x + k] = acc[k];
  }
  for (; x < n; ++x) {
    float acc = 0;
    for (int t = 0; t < taps; ++t) acc += w[t] * rows[t][x];
    dst[x] = acc;
  }
}

// dst[x] += w · src[x].
PT_HOT_CLONES void AddScaled(const float* src, float w, size_t n, float* dst) {
  for (size_t x = 0; x < n; ++x) dst[x] += w * src[x];
}

// Float row → bytes, rounded and clamped; premultiplied colour never
// exceeds its alpha.
PT_HOT_CLONES void NarrowRGBA(const float* src, int n, uint8_t* dst) {
  for (int x = 0; x < n; ++x) {
    const float* p = src + 4 * x;
    float a = std::clamp(p[3] + 0.5f, 0.0f, 255.0f);
    uint8_t ab = static_cast<uint8_t>(a);
    float lim = ab;
    for (int c = 0; c < 3; ++c) {
      dst[4 * x + c] = static_cast<uint8_t>(std::clamp(p[c] + 0.5f, 0.0f, lim));
    }
    dst[4 * x + 3] = ab;
  }
}

PT_HOT_CLONES void NarrowGray(const float* src, int n, uint8_t* dst) {
  for (int x = 0; x < n; ++x) {
    dst[x] = static_cast<uint8_t>(std::clamp(src[x] + 0.5f, 0.0f, 255.0f));
  }
}

struct Scratch {
  Filter fx, fy;
  std::vector<float> row;   // one widened source row (+ zero padding)
  std::vector<float> ring;  // horizontally filtered rows
  std::vector<float> out;   // one output row before narrowing
  std::vector<const float*> rows;
};

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

template <typename T>
T* Sized(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

Image ResampleCatmullRom(const Image& src, int w, int h) {
  const bool gray = src.kind == Image::Kind::kGray8;
  Image dst = Image::Make(gray ? Image::Kind::kGray8 : Image::Kind::kRGBA8,
                          std::max(w, 0), std::max(h, 0));
  if (dst.Empty() || src.Empty()) return dst;
  const int ch = gray ? 1 : 4;
  const int sw = src.width, sh = src.height;

  Scratch& s = ThreadScratch();
  BuildFilter(sw, w, gray ? 4 : 1, s.fx);
  BuildFilter(sh, h, 1, s.fy);
  const size_t dst_len = static_cast<size_t>(w) * ch;
  const size_t src_len = static_cast<size_t>(sw) * ch;

  float* row = Sized(s.row, src_len + static_cast<size_t>(s.fx.taps) * ch);
  std::fill(row + src_len, row + src_len + static_cast<size_t>(s.fx.taps) * ch,
            0.0f);
  float* out = Sized(s.out, dst_len);

  auto filter_source_row = [&](int y, float* into) {
    const uint8_t* p = src.pix.data() + static_cast<size_t>(y) * src.Stride();
    if (src.kind == Image::Kind::kNRGBA8) {
      WidenNRGBA(p, sw, row);
    } else {
      WidenBytes(p, src_len, row);
    }
    if (gray) {
      FilterRow1(row, s.fx, w, into);
    } else {
      FilterRow4(row, s.fx, w, into);
    }
  };
  auto emit = [&](int y, const float* from) {
    uint8_t* d = dst.pix.data() + static_cast<size_t>(y) * dst.Stride();
    if (gray) {
      NarrowGray(from, w, d);
    } else {
      NarrowRGBA(from, w, d);
    }
  };

  const int taps = s.fy.taps;
  if (taps <= h) {
    // Ring of `taps` filtered rows: output row y needs source rows
    // start[y] .. start[y] + taps − 1, and the windows only move forward, so
    // source row j can live in slot j % taps.
    float* ring = Sized(s.ring, static_cast<size_t>(taps) * dst_len);
    const float** rows = Sized(s.rows, static_cast<size_t>(taps));
    int next = 0;  // first source row not yet filtered
    for (int y = 0; y < h; ++y) {
      const int first = s.fy.start[y];
      const int last = std::min(first + taps, sh);
      for (int j = std::max(next, first); j < last; ++j) {
        filter_source_row(j, ring + static_cast<size_t>(j % taps) * dst_len);
      }
      next = std::max(next, last);
      int used = last - first;
      for (int t = 0; t < used; ++t) {
        rows[t] = ring + static_cast<size_t>((first + t) % taps) * dst_len;
      }
      CombineRows(rows, &s.fy.weight[static_cast<size_t>(y) * taps], used,
                  dst_len, out);
      emit(y, out);
    }
    return dst;
  }

  // Few output rows, each fed by many source rows (a strong reduction in
  // height): a ring would hold more rows than the output has, so each
  // filtered source row is added straight into the output rows it feeds.
  float* acc = Sized(s.ring, static_cast<size_t>(h) * dst_len);
  std::fill(acc, acc + static_cast<size_t>(h) * dst_len, 0.0f);
  int y_lo = 0;  // first output row whose window can still include j
  for (int j = 0; j < sh; ++j) {
    while (y_lo < h && s.fy.start[y_lo] + taps <= j) ++y_lo;
    if (y_lo == h) break;
    if (s.fy.start[y_lo] > j) continue;  // no output row uses this one
    filter_source_row(j, out);
    for (int y = y_lo; y < h && s.fy.start[y] <= j; ++y) {
      float wt = s.fy.weight[static_cast<size_t>(y) * taps + (j - s.fy.start[y])];
      if (wt != 0) AddScaled(out, wt, dst_len, acc + static_cast<size_t>(y) * dst_len);
    }
  }
  for (int y = 0; y < h; ++y) emit(y, acc + static_cast<size_t>(y) * dst_len);
  return dst;
}

}  // namespace imgproc
