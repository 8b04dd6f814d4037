#include "imgproc/compress.h"

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "imgproc/decode.h"
#include "imgproc/encode_internal.h"
#include "imgproc/palette.h"
#include "imgproc/quality.h"
#include "imgproc/stripmeta.h"

namespace imgproc {
namespace {

// Per-thread encoder buffers above this size are released after use, so
// that one huge picture does not pin its memory in every worker for good.
constexpr size_t kKeepBufferBytes = 64u << 20;

using internal::Luma;
using internal::Unpremultiply;

void ReleaseIfHuge(std::string& s) {
  if (s.capacity() > kKeepBufferBytes) std::string().swap(s);
}
void ReleaseIfHuge(std::vector<uint8_t>& v) {
  if (v.capacity() > kKeepBufferBytes) std::vector<uint8_t>().swap(v);
}

// ---------------------------------------------------------------- JPEG

struct JpegEncoder {
  tjhandle tj = nullptr;
  unsigned char* buf = nullptr;
  unsigned long cap = 0;

  ~JpegEncoder() {
    if (buf != nullptr) tjFree(buf);
    if (tj != nullptr) tjDestroy(tj);
  }
  void Trim() {
    if (cap > kKeepBufferBytes) {
      tjFree(buf);
      buf = nullptr;
      cap = 0;
    }
  }
};

JpegEncoder& ThreadJpegEncoder() {
  thread_local JpegEncoder e;
  return e;
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  JpegEncoder& e = ThreadJpegEncoder();
  if (e.tj == nullptr) {
    e.tj = tjInitCompress();
    if (e.tj == nullptr) return base::Fail("{}", tjGetErrorStr2(nullptr));
  }
  const bool gray = img.kind == Image::Kind::kGray8;
  const int subsamp = gray ? TJSAMP_GRAY : TJSAMP_420;
  const unsigned long need = tjBufSize(img.width, img.height, subsamp);
  if (need == static_cast<unsigned long>(-1)) {
    return base::Fail("{}", tjGetErrorStr2(e.tj));
  }
  if (need > e.cap) {
    if (e.buf != nullptr) tjFree(e.buf);
    e.buf = nullptr;
    e.cap = 0;
    if (need <= static_cast<unsigned long>(INT32_MAX)) {
      e.buf = tjAlloc(static_cast<int>(need));
    }
    if (e.buf == nullptr)
      return base::Fail(base::Say("image.encode_buffer_failed", need));
    e.cap = need;
  }

  // Only opaque pictures get here (Compress writes the others as PNG), so
  // the alpha byte of RGBA pixels is padding.
  const uint8_t* pix = img.pix.data();

  unsigned char* out = e.buf;
  unsigned long size = e.cap;
  int rc = tjCompress2(e.tj, pix, img.width, static_cast<int>(img.Stride()),
                       img.height, gray ? TJPF_GRAY : TJPF_RGBX, &out, &size,
                       subsamp, quality, TJFLAG_NOREALLOC);
  if (rc != 0) {
    std::string msg = tjGetErrorStr2(e.tj);
    e.Trim();
    return base::Fail("{}", msg);
  }
  std::string result(reinterpret_cast<const char*>(out), size);
  e.Trim();
  return result;
}

// ---------------------------------------------------------------- PNG

// Everything the libpng calls touch, prepared before setjmp so that a
// longjmp out of libpng skips no destructor.
struct PngJob {
  const Image* img = nullptr;
  int color_type = PNG_COLOR_TYPE_RGB;
  bool strip_alpha = false;    // 4-byte pixels written as RGB
  bool unpremultiply = false;  // premultiplied pixels written as RGBA
  bool gray_alpha = false;     // 4-byte pixels written as gray + alpha
  bool no_filter = false;      // every row unfiltered (else libpng's choice)
  // Palette pictures (PNG_COLOR_TYPE_PALETTE): the colours and indexes.
  const internal::PaletteImage* palette = nullptr;
  // Below 8, one value per byte packed by libpng: palette indexes, or gray
  // levels divided by gray_step.
  int bit_depth = 8;
  int gray_step = 1;
  uint8_t* row = nullptr;  // one converted row (unpremultiply)
  std::string* out = nullptr;
  char error[256] = {};
};

void PngError(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->error, sizeof job->error, "%s",
                msg ? msg : "libpng error");
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void PngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  try {
    job->out->append(reinterpret_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}
void PngFlush(png_structp) {}

// Returns false with job.error set when libpng fails.
bool WritePNG(PngJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job,
                                            PngError, PngWarning);
  if (png == nullptr) {
    std::snprintf(job.error, sizeof job.error,
                  "png_create_write_struct failed");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(job.error, sizeof job.error, "png_create_info_struct failed");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const Image& img = *job.img;
  const internal::PaletteImage* pal = job.palette;
  png_set_write_fn(png, &job, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width),
               static_cast<png_uint_32>(img.height), job.bit_depth,
               job.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (pal != nullptr) {
    png_color plte[internal::kMaxPaletteColours];
    png_byte trns[internal::kMaxPaletteColours];
    for (size_t i = 0; i < pal->colours.size(); ++i) {
      plte[i] = {pal->colours[i][0], pal->colours[i][1], pal->colours[i][2]};
      trns[i] = pal->colours[i][3];
    }
    png_set_PLTE(png, info, plte, static_cast<int>(pal->colours.size()));
    if (pal->translucent > 0) {
      png_set_tRNS(png, info, trns, pal->translucent, nullptr);
    }
  }
  if (job.no_filter) {
    // Unfiltered rows keep the long runs of a flat picture as runs, which
    // deflate's default strategy finds; zlib's filtered strategy (libpng's
    // default) is tuned for filtered rows only.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  }
  png_write_info(png, info);
  if (job.strip_alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  if (job.bit_depth < 8) png_set_packing(png);
  const size_t stride = img.Stride();
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* src = img.pix.data() + static_cast<size_t>(y) * stride;
    if (pal != nullptr) {
      src = pal->index.data() + static_cast<size_t>(y) * img.width;
    } else if (job.gray_step > 1) {
      for (int x = 0; x < img.width; ++x) {
        job.row[x] = static_cast<uint8_t>(src[x] / job.gray_step);
      }
      src = job.row;
    } else if (job.gray_alpha) {
      // Luma of the straight colour; the alpha as it is.
      const bool premultiplied = img.kind == Image::Kind::kRGBA8;
      for (size_t i = 0, o = 0; i < stride; i += 4, o += 2) {
        const uint32_t a = src[i + 3];
        uint32_t r = src[i], g = src[i + 1], b = src[i + 2];
        if (premultiplied) {
          r = Unpremultiply(r, a);
          g = Unpremultiply(g, a);
          b = Unpremultiply(b, a);
        }
        job.row[o] = Luma(r, g, b);
        job.row[o + 1] = static_cast<uint8_t>(a);
      }
      src = job.row;
    } else if (job.unpremultiply) {
      for (size_t i = 0; i < stride; i += 4) {
        const uint32_t a = src[i + 3];
        job.row[i] = Unpremultiply(src[i], a);
        job.row[i + 1] = Unpremultiply(src[i + 1], a);
        job.row[i + 2] = Unpremultiply(src[i + 2], a);
        job.row[i + 3] = static_cast<uint8_t>(a);
      }
      src = job.row;
    }
    png_write_row(png, const_cast<png_bytep>(src));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngBuffers {
  std::string out;
  std::vector<uint8_t> row;
  Image sample;
};

// Which rows a sample takes: kSampleRows of every kSampleEvery, from the
// top. Measured on 442 PNG pictures of the corpus, choosing by such a sample
// gave 9 % fewer bytes than libpng's adaptive filters alone and, sample
// included, took 17 % less time (unfiltered rows deflate faster); pictures
// lower than kSampleFrom rows are encoded the adaptive way.
constexpr int kSampleRows = 16;
constexpr int kSampleEvery = 256;
constexpr int kSampleFrom = 64;

// Screenshots, diagrams and scans of clean print deflate best unfiltered,
// photos with libpng's adaptive filters; no measure of the pixels predicts
// it as well as trying both on a sample of rows. Returns true when the
// sample came out no larger unfiltered. A failure of either trial leaves the
// adaptive way, whose own failure is then reported by the real encode.
bool PreferNoFilter(const PngJob& job, PngBuffers& b) {
  const Image& img = *job.img;
  if (img.height < kSampleFrom) return false;
  const size_t stride = img.Stride();
  b.sample.kind = img.kind;
  b.sample.width = img.width;
  b.sample.height = 0;
  b.sample.pix.clear();
  for (int y = 0; y < img.height; y += kSampleEvery) {
    const int rows = std::min(kSampleRows, img.height - y);
    const uint8_t* from = img.pix.data() + static_cast<size_t>(y) * stride;
    b.sample.pix.insert(b.sample.pix.end(), from, from + rows * stride);
    b.sample.height += rows;
  }
  std::string out;
  PngJob trial = job;
  trial.img = &b.sample;
  trial.out = &out;
  trial.no_filter = false;
  if (!WritePNG(trial)) return false;
  const size_t adaptive = out.size();
  out.clear();
  trial.no_filter = true;
  if (!WritePNG(trial)) return false;
  return out.size() <= adaptive;
}

PngBuffers& ThreadPngBuffers() {
  thread_local PngBuffers b;
  return b;
}

// The smallest bit depth that holds `count` palette indexes.
int PaletteDepth(size_t count) {
  if (count <= 2) return 1;
  if (count <= 4) return 2;
  if (count <= 16) return 4;
  return 8;
}

// The smallest gray bit depth below 8 whose levels (multiples of 255, 85
// or 17) hold every level of a gray picture exactly; 8 when none does.
int GrayDepth(const Image& img) {
  bool used[256] = {};
  for (uint8_t v : img.pix) used[v] = true;
  for (int depth : {1, 2, 4}) {
    const int step = 255 / ((1 << depth) - 1);
    bool fits = true;
    for (int v = 0; v < 256 && fits; ++v) fits = !used[v] || v % step == 0;
    if (fits) return depth;
  }
  return 8;
}

// Writes `job` into the thread's buffers; the encoding or libpng's error.
base::Result<std::string> RunPNG(PngJob& job, PngBuffers& b) {
  b.out.clear();
  job.out = &b.out;
  const bool ok = WritePNG(job);
  std::string result = ok ? std::string(b.out) : std::string();
  ReleaseIfHuge(b.out);
  if (!ok) return base::Fail("{}", job.error);
  return result;
}

struct PngEncoding {
  std::string data;
  bool quantized = false;  // a palette from QuantizePalette
};

// A palette picture's PNG: unfiltered rows, which suit indexes (their
// numbers say nothing about how alike neighbouring colours are).
base::Result<std::string> EncodePalettePNG(const Image& img,
                                           const internal::PaletteImage& pal,
                                           PngBuffers& b) {
  PngJob job;
  job.img = &img;
  job.color_type = PNG_COLOR_TYPE_PALETTE;
  job.palette = &pal;
  job.bit_depth = PaletteDepth(pal.colours.size());
  job.no_filter = true;
  return RunPNG(job, b);
}

// `gray` writes a colour picture with transparency as gray + alpha (an
// opaque one is made gray before it gets here). Of true colour and the
// exact palette (or fewer gray bits) the shorter is kept; with
// `palette.quantize` a picture of more colours is also tried quantised, and
// kept when shorter still and the same at the reading size.
base::Result<PngEncoding> EncodePNG(const Image& img, bool gray,
                                    const PaletteOptions& palette) {
  PngBuffers& b = ThreadPngBuffers();
  PngJob job;
  job.img = &img;
  if (img.kind == Image::Kind::kGray8) {
    job.color_type = PNG_COLOR_TYPE_GRAY;
  } else if (gray) {
    job.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    job.gray_alpha = true;
    b.row.resize(static_cast<size_t>(img.width) * 2);
    job.row = b.row.data();
  } else if (IsOpaque(img)) {
    job.color_type = PNG_COLOR_TYPE_RGB;
    job.strip_alpha = true;
  } else {
    job.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    job.unpremultiply = img.kind == Image::Kind::kRGBA8;
    if (job.unpremultiply) {
      b.row.resize(img.Stride());
      job.row = b.row.data();
    }
  }
  job.no_filter = PreferNoFilter(job, b);
  ReleaseIfHuge(b.sample.pix);
  base::Result<std::string> best = RunPNG(job, b);
  if (!best) {
    ReleaseIfHuge(b.row);
    return tl::unexpected(best.error());
  }
  PngEncoding enc{std::move(*best), false};
  // The smaller forms are tried only after true colour succeeded; a failure
  // of theirs keeps it.
  if (img.kind == Image::Kind::kGray8) {
    if (const int depth = GrayDepth(img); depth < 8) {
      PngJob low;
      low.img = &img;
      low.color_type = PNG_COLOR_TYPE_GRAY;
      low.bit_depth = depth;
      low.gray_step = 255 / ((1 << depth) - 1);
      low.no_filter = true;
      b.row.resize(static_cast<size_t>(img.width));
      low.row = b.row.data();
      auto packed = RunPNG(low, b);
      if (packed && packed->size() < enc.data.size()) {
        enc.data = std::move(*packed);
      }
    }
  } else if (auto exact = internal::ExactPalette(img, gray)) {
    auto indexed = EncodePalettePNG(img, *exact, b);
    if (indexed && indexed->size() < enc.data.size()) {
      enc.data = std::move(*indexed);
    }
  } else if (palette.quantize && !gray) {
    if (auto quantized = internal::QuantizePalette(img)) {
      auto indexed = EncodePalettePNG(img, *quantized, b);
      if (indexed && indexed->size() < enc.data.size()) {
        const ViewComparison view = CompareAtView(
            img, internal::ExpandPalette(*quantized), palette.display_width);
        if (view.loss < kPaletteMaxLoss && view.detail > kPaletteMinDetail) {
          enc.data = std::move(*indexed);
          enc.quantized = true;
        }
      }
    }
  }
  ReleaseIfHuge(b.row);
  return enc;
}

}  // namespace

Size TargetSize(int width, int height, int max_width, int max_height) {
  Size s{width, height};
  if (max_width > 0 && max_width < s.width) {
    s.height =
        static_cast<int>(static_cast<double>(max_width) * s.height / s.width);
    s.width = max_width;
  }
  if (max_height > 0 && s.height > max_height) {
    s.width =
        static_cast<int>(static_cast<double>(max_height) * s.width / s.height);
    s.height = max_height;
  }
  s.width = std::max(s.width, 1);
  s.height = std::max(s.height, 1);
  return s;
}

CompressResult Compress(std::string_view data, int max_width, int max_height,
                        int quality, bool grayscale, Format format,
                        const PaletteOptions& palette) {
  CompressResult res;
  DecodeResult decoded = Decode(data);
  res.format = decoded.format;
  if (!decoded.image) {
    res.data = base::WrapFail(decoded.image.error(),
                              base::Say("image.decode_failed_prefix"));
    return res;
  }
  const Format target = format == Format::kUnknown ? decoded.format : format;
  // Any other target keeps the input; shrinking and gray would be wasted.
  if (target != Format::kJpeg && target != Format::kPng) {
    res.data = std::string(data);
    return res;
  }

  return CompressDecoded(*decoded.image, data, max_width, max_height, quality,
                         grayscale, target, palette);
}

CompressResult CompressDecoded(const Image& src, std::string_view data,
                               int max_width, int max_height, int quality,
                               bool grayscale, Format format,
                               const PaletteOptions& palette) {
  CompressResult res;
  res.format = DetectFormat(data);
  Format target = format == Format::kUnknown ? res.format : format;
  if (target != Format::kJpeg && target != Format::kPng) {
    res.data = std::string(data);
    return res;
  }
  // The source is encoded as it is when nothing changes it; otherwise the
  // changed copy lives here.
  Image work;
  const Image* img = &src;
  const Size size = TargetSize(src.width, src.height, max_width, max_height);
  if (size.width != src.width || size.height != src.height) {
    work = ResampleCatmullRom(src, size.width, size.height);
    img = &work;
  }
  // Transparency is content (a signature on any background, a logo's
  // edge): JPEG cannot hold it, and gray keeps it as gray + alpha.
  const bool opaque = IsOpaque(*img);
  if (!opaque) target = Format::kPng;
  if (grayscale && opaque && img->kind != Image::Kind::kGray8) {
    work = GrayOver(*img, 255);  // opaque: the background never shows
    img = &work;
  }
  const bool gray_alpha = grayscale && !opaque;

  base::Result<std::string> encoded;
  bool quantized = false;
  if (target == Format::kJpeg) {
    const int q = quality <= 0 ? kDefaultJPEGQuality : std::min(quality, 100);
    encoded = EncodeJPEG(*img, q);
    if (!encoded) {
      res.data = base::WrapFail(encoded.error(),
                                base::Say("image.jpeg_encode_failed_prefix"));
      return res;
    }
  } else {
    base::Result<PngEncoding> png = EncodePNG(*img, gray_alpha, palette);
    if (!png) {
      res.data = base::WrapFail(png.error(),
                                base::Say("image.png_encode_failed_prefix"));
      return res;
    }
    encoded = std::move(png->data);
    quantized = png->quantized;
  }
  // What of the source's header changes how the picture looks comes along:
  // a camera picture stored sideways is shown upright by readers that
  // honour its orientation tag, and a wide-gamut photo needs its colour
  // profile (when the profile fits the new picture's colours: a CMYK
  // profile does not describe our RGB, an RGB one not our gray).
  if (target == Format::kJpeg && res.format == Format::kJpeg) {
    const JpegIcc icc = JpegIccProfile(data);
    const bool gray_out = img->kind == Image::Kind::kGray8;
    if (icc.colour_space == (gray_out ? "GRAY" : "RGB ")) {
      *encoded = WithJpegSegments(*encoded, icc.segments);
    }
    if (const int orientation = JpegOrientation(data); orientation != 1) {
      *encoded = WithJpegOrientation(*encoded, orientation);
    }
  }
  if (encoded->size() >=
      data.size()) {  // only a strictly smaller result counts
    res.data = std::string(data);
    return res;
  }
  res.data = std::move(encoded);
  res.format = target;
  res.changed = true;
  res.quantized = quantized;
  return res;
}

namespace internal {

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  return imgproc::EncodeJPEG(img, quality);
}

base::Result<std::string> EncodePNG(const Image& img) {
  base::Result<PngEncoding> png = imgproc::EncodePNG(img, /*gray=*/false, {});
  if (!png) return tl::unexpected(png.error());
  return std::move(png->data);
}

}  // namespace internal

}  // namespace imgproc
