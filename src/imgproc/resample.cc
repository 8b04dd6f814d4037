// Separable Catmull-Rom resampling (cubic with B = 0, C = 0.5).
//
// Output sample i sits over source position c = (i + 0.5) · in / out − 0.5.
// When shrinking, the kernel is stretched by the reduction factor (support
// 2 · in / out) so that every source pixel contributes and fine detail is
// averaged instead of aliased; when enlarging it keeps its natural support
// of 2. Taps outside the picture fold onto the edge pixel (clamped edges),
// and each output's weights are normalised to sum 1.
//
// Arithmetic is fixed point on premultiplied 8-bit values: weights carry
// kWeightBits fraction bits, the horizontal pass writes 16-bit intermediates
// with kMidBits fraction bits into a ring of rows, and the vertical pass
// rounds once to 8 bits. Both passes are exact integer sums, so the AVX2
// kernels and the portable ones give identical bytes. The horizontal pass
// costs about 4 taps per source pixel whatever the factor; the vertical one
// 4 · (in / out) taps per output pixel. Scratch memory is per thread.
#include "imgproc/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imgproc/image.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PT_RESAMPLE_AVX2 1
#include <immintrin.h>
#define PT_AVX2 __attribute__((target("avx2")))
#else
#define PT_RESAMPLE_AVX2 0
#endif

namespace imgproc {
namespace {

constexpr int kWeightBits = 14;  // the weights of one output sum to 1 << 14
constexpr int kMidShift = 8;     // horizontal sum → intermediate
constexpr int kMidBits = kWeightBits - kMidShift;  // intermediate fraction bits
constexpr int kOutShift = kWeightBits + kMidBits;  // vertical sum → 8 bits
// The intermediate must hold 255 · 2^kMidBits times the largest overshoot of
// the kernel (sum of |weights| stays below 1.3) in an int16.
static_assert(255 * (1 << kMidBits) * 13 / 10 < 32767);

// Taps are grouped for the vector kernels: four RGBA pixels or sixteen gray
// bytes per group along a row, whole ring rows in 32-value blocks.
constexpr int kRGBAGroup = 4;
constexpr int kGrayGroup = 16;
constexpr int kMidBlock = 32;

std::atomic<bool> g_use_simd{true};

bool HaveAVX2() {
#if PT_RESAMPLE_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

bool UseAVX2() { return g_use_simd.load(std::memory_order_relaxed) && HaveAVX2(); }

double CatmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For every output index, the first source index of its window and `taps`
// weights (the same count for every output, zero-padded). When taps ≤ in the
// window lies inside [0, in); otherwise it starts at 0 and reaches past the
// end only with zero weights.
struct Filter {
  int taps = 0;
  std::vector<int> start;
  std::vector<int16_t> weight;  // out × taps
};

// `align`: the tap count is rounded up to a multiple of it.
void BuildFilter(int in, int out, int align, Filter& f) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = 2 * stretch;
  // Same size: the kernel is 1 at 0 and 0 at every other integer.
  const int span =
      in == out ? 1 : std::min(in, static_cast<int>(std::floor(2 * support)) + 1);
  f.taps = (span + align - 1) / align * align;
  f.start.resize(out);
  f.weight.assign(static_cast<size_t>(out) * f.taps, 0);
  std::vector<double> w(span);
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(center - support));
    int hi = static_cast<int>(std::floor(center + support));
    if (in == out) lo = hi = i;
    const int first = std::max(0, std::min(std::clamp(lo, 0, in - 1), in - f.taps));
    const int base = std::max(0, std::min(std::clamp(lo, 0, in - 1), in - span));
    std::fill(w.begin(), w.end(), 0.0);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      double k = CatmullRom((j - center) / stretch);
      w[std::clamp(j, 0, in - 1) - base] += k;  // inside [0, span)
      sum += k;
    }
    f.start[i] = first;
    int16_t* dst = &f.weight[static_cast<size_t>(i) * f.taps + (base - first)];
    // Round each weight, then give the rounding remainder to the largest so
    // that a flat area stays exactly flat.
    int total = 0, biggest = 0;
    for (int t = 0; t < span; ++t) {
      int q = static_cast<int>(std::lround(w[t] / sum * (1 << kWeightBits)));
      dst[t] = static_cast<int16_t>(q);
      total += q;
      if (q > dst[biggest]) biggest = t;
    }
    dst[biggest] = static_cast<int16_t>(dst[biggest] + ((1 << kWeightBits) - total));
  }
}

inline int16_t SaturateInt16(int v) {
  return static_cast<int16_t>(std::clamp(v, -32768, 32767));
}
inline uint8_t ToByte(int32_t sum) {
  return static_cast<uint8_t>(
      std::clamp((sum + (1 << (kOutShift - 1))) >> kOutShift, 0, 255));
}

// --- portable kernels -------------------------------------------------------

bool RowOpaque(const uint8_t* p, int n) {
  uint32_t all = 0xFFFFFFFFu;
  for (int x = 0; x < n; ++x) {
    uint32_t v;
    std::memcpy(&v, p + 4 * static_cast<size_t>(x), 4);
    all &= v;
  }
  uint8_t bytes[4];
  std::memcpy(bytes, &all, 4);
  return bytes[3] == 255;  // the alpha byte, whatever the byte order
}

// Colour × alpha / 255, rounded to nearest.
void PremultiplyRow(const uint8_t* src, int n, uint8_t* dst) {
  for (int x = 0; x < n; ++x) {
    const uint32_t a = src[4 * x + 3];
    for (int c = 0; c < 3; ++c) {
      uint32_t t = src[4 * x + c] * a + 128;
      dst[4 * x + c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
    }
    dst[4 * x + 3] = static_cast<uint8_t>(a);
  }
}

void HorizontalGeneric(const uint8_t* row, const Filter& f, int channels,
                       int out_w, int16_t* dst) {
  const int taps = f.taps;
  const int16_t* w = f.weight.data();
  for (int i = 0; i < out_w; ++i, w += taps) {
    const uint8_t* s = row + static_cast<size_t>(f.start[i]) * channels;
    for (int c = 0; c < channels; ++c) {
      int32_t acc = 0;
      for (int t = 0; t < taps; ++t) acc += w[t] * s[t * channels + c];
      dst[static_cast<size_t>(i) * channels + c] =
          SaturateInt16((acc + (1 << (kMidShift - 1))) >> kMidShift);
    }
  }
}

// out[x] from rows[0..taps) with weights w, for x < n; RGBA keeps colour ≤
// alpha.
void VerticalGeneric(const int16_t* const* rows, const int16_t* w, int taps,
                     size_t n, bool rgba, uint8_t* out) {
  for (size_t x = 0; x < n; ++x) {
    int32_t acc = 0;
    for (int t = 0; t < taps; ++t) acc += w[t] * rows[t][x];
    out[x] = ToByte(acc);
  }
  if (rgba) {
    for (size_t x = 0; x + 4 <= n; x += 4) {
      for (int c = 0; c < 3; ++c) out[x + c] = std::min(out[x + c], out[x + 3]);
    }
  }
}

// --- AVX2 kernels ------------------------------------------------------------
#if PT_RESAMPLE_AVX2

// Weights of the RGBA kernel laid out per group of four taps as
// [w0 w1 w0 w1 w0 w1 w0 w1 | w2 w3 w2 w3 w2 w3 w2 w3].
void ExpandRGBAWeights(const Filter& f, int out_w, std::vector<int16_t>& exp) {
  const int groups = f.taps / kRGBAGroup;
  exp.resize(static_cast<size_t>(out_w) * groups * 16);
  int16_t* e = exp.data();
  const int16_t* w = f.weight.data();
  for (int i = 0; i < out_w; ++i) {
    for (int g = 0; g < groups; ++g, w += 4, e += 16) {
      for (int k = 0; k < 4; ++k) {
        e[2 * k] = w[0];
        e[2 * k + 1] = w[1];
        e[8 + 2 * k] = w[2];
        e[8 + 2 * k + 1] = w[3];
      }
    }
  }
}

// One output pixel's sums over `groups` groups of four taps, as two halves
// (taps 0-1 and 2-3 of every group) still to be added.
template <int kGroups>
PT_AVX2 inline __m256i SumRGBA(const uint8_t* s, const int16_t* w, int groups,
                               __m256i pair) {
  const int n = kGroups > 0 ? kGroups : groups;
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  int g = 0;
  for (; g + 1 < n; g += 2) {  // two chains hide the multiply latency
    __m256i p0 = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * g)));
    __m256i p1 = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * g + 16)));
    acc0 = _mm256_add_epi32(
        acc0, _mm256_madd_epi16(_mm256_shuffle_epi8(p0, pair),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g))));
    acc1 = _mm256_add_epi32(
        acc1, _mm256_madd_epi16(_mm256_shuffle_epi8(p1, pair),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g + 16))));
  }
  if (g < n) {
    __m256i p0 = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * g)));
    acc0 = _mm256_add_epi32(
        acc0, _mm256_madd_epi16(_mm256_shuffle_epi8(p0, pair),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g))));
  }
  return _mm256_add_epi32(acc0, acc1);
}

// [a.lo + a.hi | b.lo + b.hi]: the four channel sums of two outputs.
PT_AVX2 inline __m256i FoldPair(__m256i a, __m256i b) {
  return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                          _mm256_permute2x128_si256(a, b, 0x31));
}

// Horizontal pass of one RGBA row: four output pixels per step.
template <int kGroups>
PT_AVX2 void HorizontalRGBA(const uint8_t* row, const Filter& f,
                            const int16_t* wexp, int out_w, int16_t* dst) {
  // Two pixels per 128-bit lane, channels paired: r0 r1 g0 g1 b0 b1 a0 a1.
  const __m256i pair = _mm256_setr_epi8(
      0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
      8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  const __m256i round = _mm256_set1_epi32(1 << (kMidShift - 1));
  const int groups = f.taps / kRGBAGroup;
  const size_t wstep = static_cast<size_t>(groups) * 16;
  const int* start = f.start.data();
  int i = 0;
  for (; i + 4 <= out_w; i += 4) {
    const int16_t* w = wexp + static_cast<size_t>(i) * wstep;
    __m256i a = SumRGBA<kGroups>(row + 4 * static_cast<size_t>(start[i]), w, groups, pair);
    __m256i b = SumRGBA<kGroups>(row + 4 * static_cast<size_t>(start[i + 1]), w + wstep,
                                 groups, pair);
    __m256i c = SumRGBA<kGroups>(row + 4 * static_cast<size_t>(start[i + 2]), w + 2 * wstep,
                                 groups, pair);
    __m256i d = SumRGBA<kGroups>(row + 4 * static_cast<size_t>(start[i + 3]), w + 3 * wstep,
                                 groups, pair);
    __m256i ab = _mm256_srai_epi32(_mm256_add_epi32(FoldPair(a, b), round), kMidShift);
    __m256i cd = _mm256_srai_epi32(_mm256_add_epi32(FoldPair(c, d), round), kMidShift);
    // packs works per lane: [a c | b d] → reorder to a b c d.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(ab, cd), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * static_cast<size_t>(i)), packed);
  }
  for (; i < out_w; ++i) {
    __m256i a = SumRGBA<kGroups>(row + 4 * static_cast<size_t>(start[i]),
                                 wexp + static_cast<size_t>(i) * wstep, groups, pair);
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm256_castsi256_si128(round)), kMidShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * static_cast<size_t>(i)),
                     _mm_packs_epi32(sum, sum));
  }
}

PT_AVX2 void HorizontalRGBA_AVX2(const uint8_t* row, const Filter& f,
                                 const int16_t* wexp, int out_w, int16_t* dst) {
  switch (f.taps / kRGBAGroup) {  // the common small filters fully unrolled
    case 1: return HorizontalRGBA<1>(row, f, wexp, out_w, dst);
    case 2: return HorizontalRGBA<2>(row, f, wexp, out_w, dst);
    case 3: return HorizontalRGBA<3>(row, f, wexp, out_w, dst);
    case 4: return HorizontalRGBA<4>(row, f, wexp, out_w, dst);
    case 5: return HorizontalRGBA<5>(row, f, wexp, out_w, dst);
    default: return HorizontalRGBA<0>(row, f, wexp, out_w, dst);
  }
}

PT_AVX2 bool RowOpaque_AVX2(const uint8_t* p, int n) {
  const __m256i ones = _mm256_set1_epi8(-1);
  __m256i all = ones;
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    all = _mm256_and_si256(
        all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 4 * x)));
  }
  // Only the alpha bytes must be all ones.
  const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  if (!_mm256_testc_si256(all, alpha)) return false;
  return RowOpaque(p + 4 * static_cast<size_t>(x), n - x);
}

// One gray output's eight partial sums over `groups` groups of 16 taps.
template <int kGroups>
PT_AVX2 inline __m256i SumGray(const uint8_t* s, const int16_t* w, int groups) {
  const int n = kGroups > 0 ? kGroups : groups;
  __m256i acc = _mm256_setzero_si256();
  for (int g = 0; g < n; ++g) {
    __m256i px = _mm256_cvtepu8_epi16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * g)));
    acc = _mm256_add_epi32(
        acc, _mm256_madd_epi16(
                 px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16 * g))));
  }
  return acc;
}

// Horizontal pass of one gray row: eight outputs per step, their partial
// sums folded together with horizontal adds.
template <int kGroups>
PT_AVX2 void HorizontalGray(const uint8_t* row, const Filter& f, int out_w,
                            int16_t* dst) {
  const int groups = f.taps / kGrayGroup;
  const size_t wstep = static_cast<size_t>(f.taps);
  const int* start = f.start.data();
  const int16_t* w = f.weight.data();
  const __m256i round = _mm256_set1_epi32(1 << (kMidShift - 1));
  int i = 0;
  for (; i + 8 <= out_w; i += 8) {
    __m256i a[8];
    for (int k = 0; k < 8; ++k) {
      a[k] = SumGray<kGroups>(row + start[i + k], w + (i + k) * wstep, groups);
    }
    // hadd twice: [s0 s1 s2 s3 | s0' s1' s2' s3'] for outputs 0-3 and 4-7,
    // each lane holding half of every output's sum.
    __m256i lo = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]),
                                   _mm256_hadd_epi32(a[2], a[3]));
    __m256i hi = _mm256_hadd_epi32(_mm256_hadd_epi32(a[4], a[5]),
                                   _mm256_hadd_epi32(a[6], a[7]));
    __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20),
                                   _mm256_permute2x128_si256(lo, hi, 0x31));
    sum = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kMidShift);
    __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(sum),
                                     _mm256_extracti128_si256(sum, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
  }
  for (; i < out_w; ++i) {
    __m256i acc = SumGray<kGroups>(row + start[i], w + i * wstep, groups);
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(acc),
                              _mm256_extracti128_si256(acc, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
    dst[i] = SaturateInt16((_mm_cvtsi128_si32(x) + (1 << (kMidShift - 1))) >>
                           kMidShift);
  }
}

PT_AVX2 void HorizontalGray_AVX2(const uint8_t* row, const Filter& f, int out_w,
                                 int16_t* dst) {
  switch (f.taps / kGrayGroup) {
    case 1: return HorizontalGray<1>(row, f, out_w, dst);
    case 2: return HorizontalGray<2>(row, f, out_w, dst);
    default: return HorizontalGray<0>(row, f, out_w, dst);
  }
}

// rows has an even count; n is a multiple of kMidBlock and every row holds
// that many values.
PT_AVX2 void Vertical_AVX2(const int16_t* const* rows, const int16_t* w,
                           int taps, size_t n, bool rgba, uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kOutShift - 1));
  const __m256i alpha = _mm256_setr_epi8(
      3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15,  //
      3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
  for (size_t x = 0; x < n; x += kMidBlock) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int t = 0; t < taps; t += 2) {
      const __m256i wp = _mm256_set1_epi32(
          static_cast<int32_t>(static_cast<uint16_t>(w[t]) |
                               (static_cast<uint32_t>(static_cast<uint16_t>(w[t + 1])) << 16)));
      const int16_t* ra = rows[t] + x;
      const int16_t* rb = rows[t + 1] + x;
      __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra));
      __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb));
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), wp));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), wp));
      va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + 16));
      vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + 16));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), wp));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), wp));
    }
    a0 = _mm256_srai_epi32(_mm256_add_epi32(a0, round), kOutShift);
    a1 = _mm256_srai_epi32(_mm256_add_epi32(a1, round), kOutShift);
    a2 = _mm256_srai_epi32(_mm256_add_epi32(a2, round), kOutShift);
    a3 = _mm256_srai_epi32(_mm256_add_epi32(a3, round), kOutShift);
    // unpacklo/hi split each lane; packing lo with hi restores the order.
    __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(a0, a1),
                                    _mm256_packs_epi32(a2, a3));
    b = _mm256_permute4x64_epi64(b, 0xD8);
    if (rgba) b = _mm256_min_epu8(b, _mm256_shuffle_epi8(b, alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), b);
  }
}

#endif  // PT_RESAMPLE_AVX2

struct Scratch {
  Filter fx, fy;
  std::vector<int16_t> wexp;   // expanded RGBA weights (AVX2)
  std::vector<uint8_t> row;    // a premultiplied or padded source row
  std::vector<int16_t> ring;   // horizontally filtered rows
  std::vector<int32_t> acc;    // per-output-row sums (few output rows)
  std::vector<uint8_t> out;    // one output row before it is copied out
  std::vector<const int16_t*> rows;
  std::vector<int16_t> wy;
};

// Scratch above this size is released after the call, so that one huge
// picture does not pin its memory in every worker thread for good.
constexpr size_t kKeepScratchBytes = 64u << 20;

Scratch& ThreadScratch() {
  thread_local Scratch s;
  return s;
}

struct TrimScratch {
  Scratch& s;
  ~TrimScratch() {
    size_t bytes = s.row.capacity() + s.out.capacity() +
                   2 * (s.ring.capacity() + s.wexp.capacity()) +
                   4 * s.acc.capacity();
    if (bytes > kKeepScratchBytes) s = Scratch();
  }
};

template <typename T>
T* Sized(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

}  // namespace

void SetResampleSimdForTesting(bool enabled) { g_use_simd.store(enabled); }
bool ResampleUsesSimd() { return UseAVX2(); }

Image ResampleCatmullRom(const Image& src, int w, int h) {
  const bool gray = src.kind == Image::Kind::kGray8;
  Image dst = Image::Make(gray ? Image::Kind::kGray8 : Image::Kind::kRGBA8,
                          std::max(w, 0), std::max(h, 0));
  if (dst.Empty() || src.Empty()) return dst;
  const int ch = gray ? 1 : 4;
  const int sw = src.width, sh = src.height;
  const bool simd = UseAVX2();

  Scratch& s = ThreadScratch();
  TrimScratch trim{s};
  BuildFilter(sw, w, gray ? kGrayGroup : kRGBAGroup, s.fx);
  BuildFilter(sh, h, 1, s.fy);
#if PT_RESAMPLE_AVX2
  if (simd && !gray) ExpandRGBAWeights(s.fx, w, s.wexp);
#endif
  const size_t dst_len = static_cast<size_t>(w) * ch;
  const size_t mid_len = (dst_len + kMidBlock - 1) / kMidBlock * kMidBlock;
  const size_t src_len = static_cast<size_t>(sw) * ch;
  // A window wider than the row (tiny sources) reads zero padding.
  const bool pad = s.fx.taps > sw;
  const size_t row_len = pad ? static_cast<size_t>(s.fx.taps) * ch : src_len;
  uint8_t* row = Sized(s.row, row_len);
  if (pad) std::fill(row + src_len, row + row_len, 0);
  uint8_t* out = Sized(s.out, mid_len);

  auto filter_source_row = [&](int y, int16_t* into) {
    const uint8_t* p = src.pix.data() + static_cast<size_t>(y) * src.Stride();
    if (src.kind == Image::Kind::kNRGBA8 &&
#if PT_RESAMPLE_AVX2
        !(simd ? RowOpaque_AVX2(p, sw) : RowOpaque(p, sw))) {
#else
        !RowOpaque(p, sw)) {
#endif
      PremultiplyRow(p, sw, row);
      p = row;
    } else if (pad) {
      std::memcpy(row, p, src_len);
      p = row;
    }
#if PT_RESAMPLE_AVX2
    if (simd) {
      if (gray) {
        HorizontalGray_AVX2(p, s.fx, w, into);
      } else {
        HorizontalRGBA_AVX2(p, s.fx, s.wexp.data(), w, into);
      }
      return;
    }
#endif
    HorizontalGeneric(p, s.fx, ch, w, into);
  };
  auto emit = [&](int y, const uint8_t* from) {
    std::memcpy(dst.pix.data() + static_cast<size_t>(y) * dst.Stride(), from,
                dst_len);
  };

  const int taps = s.fy.taps;
  if (taps <= h) {
    // Ring of filtered rows: output row y needs source rows start[y] ..
    // start[y] + taps − 1, and the windows only move forward, so source row
    // j lives in slot j % taps. One extra zero row pads odd tap counts for
    // the pairwise vector kernel.
    int16_t* ring = Sized(s.ring, static_cast<size_t>(taps + 1) * mid_len);
    int16_t* zero = ring + static_cast<size_t>(taps) * mid_len;
    std::fill(zero, zero + mid_len, 0);
    for (int t = 0; t < taps; ++t) {
      int16_t* r = ring + static_cast<size_t>(t) * mid_len;
      std::fill(r + dst_len, r + mid_len, 0);
    }
    const int16_t** rows = Sized(s.rows, static_cast<size_t>(taps) + 1);
    int16_t* wy = Sized(s.wy, static_cast<size_t>(taps) + 1);
    const int even = (taps + 1) / 2 * 2;
    int next = 0;  // first source row not yet filtered
    for (int y = 0; y < h; ++y) {
      const int first = s.fy.start[y];
      const int last = std::min(first + taps, sh);
      for (int j = std::max(next, first); j < last; ++j) {
        filter_source_row(j, ring + static_cast<size_t>(j % taps) * mid_len);
      }
      next = std::max(next, last);
      for (int t = 0; t < even; ++t) {
        bool real = t < last - first;
        rows[t] = real ? ring + static_cast<size_t>((first + t) % taps) * mid_len
                       : zero;
        wy[t] = real ? s.fy.weight[static_cast<size_t>(y) * taps + t] : 0;
      }
#if PT_RESAMPLE_AVX2
      if (simd) {
        Vertical_AVX2(rows, wy, even, mid_len, !gray, out);
        emit(y, out);
        continue;
      }
#endif
      VerticalGeneric(rows, wy, even, dst_len, !gray, out);
      emit(y, out);
    }
    return dst;
  }

  // Few output rows, each fed by many source rows (a strong reduction in
  // height): a ring would hold more rows than the output has, so each
  // filtered source row is added straight into the sums of the output rows
  // it feeds. Same integer sums as above, so the same bytes.
  int32_t* acc = Sized(s.acc, static_cast<size_t>(h) * dst_len);
  std::fill(acc, acc + static_cast<size_t>(h) * dst_len, 0);
  int16_t* mid = Sized(s.ring, mid_len);
  int y_lo = 0;  // first output row whose window can still include j
  for (int j = 0; j < sh; ++j) {
    while (y_lo < h && s.fy.start[y_lo] + taps <= j) ++y_lo;
    if (y_lo == h) break;
    if (s.fy.start[y_lo] > j) continue;  // no output row uses this one
    filter_source_row(j, mid);
    for (int y = y_lo; y < h && s.fy.start[y] <= j; ++y) {
      const int32_t wt = s.fy.weight[static_cast<size_t>(y) * taps + (j - s.fy.start[y])];
      if (wt == 0) continue;
      int32_t* a = acc + static_cast<size_t>(y) * dst_len;
      for (size_t x = 0; x < dst_len; ++x) a[x] += wt * mid[x];
    }
  }
  for (int y = 0; y < h; ++y) {
    const int32_t* a = acc + static_cast<size_t>(y) * dst_len;
    for (size_t x = 0; x < dst_len; ++x) out[x] = ToByte(a[x]);
    if (!gray) {
      for (size_t x = 0; x < dst_len; x += 4) {
        for (int c = 0; c < 3; ++c) out[x + c] = std::min(out[x + c], out[x + 3]);
      }
    }
    emit(y, out);
  }
  return dst;
}

}  // namespace imgproc
