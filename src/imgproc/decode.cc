// Format detection and decoding through the format table, and the raster
// decoders (JPEG, PNG, GIF, BMP, TIFF). The EMF decoder lives in emf.cc.
#include "imgproc/decode.h"

#include <gif_lib.h>
#include <png.h>
#include <stb_image.h>
#include <sys/mman.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// libjpeg's headers need <cstdio> before them.
#include <jerror.h>
#include <jpeglib.h>

#include "imgproc/formats.h"

namespace imgproc {
namespace {

// libtiff's largest single internal allocation (a strip or tile buffer): a
// whole picture at the pixel limit, four bytes per pixel, in one strip.
constexpr tmsize_t kMaxTiffAlloc = static_cast<tmsize_t>(kMaxPixels) * 4;
// Pixel buffers from this size on get huge pages: below it the allocator
// usually hands back memory it already touched.
constexpr size_t kHugePageFrom = 4u << 20;
constexpr uintptr_t kHugePageSize = 2u << 20;

bool StartsWith(std::string_view data, const void* prefix, size_t n) {
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

const uint8_t* Bytes(std::string_view data) {
  return reinterpret_cast<const uint8_t*>(data.data());
}

// The declared size of a picture against the limits, before any pixel
// memory is allocated.
base::Status CheckSize(std::string_view codec, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) {
    return base::Fail(base::Say("image.size_invalid", codec, w, h));
  }
  if (w > kMaxDimension || h > kMaxDimension) {
    return base::Fail(
        base::Say("image.side_over_limit", codec, w, h, kMaxDimension));
  }
  if (w * h > kMaxPixels) {
    return base::Fail(
        base::Say("image.area_over_limit", codec, w, h, kMaxPixels));
  }
  return {};
}

// ---------------------------------------------------------------- vector

// The placeable metafile key, and the size of the bare metafile header.
constexpr char kWmfPlaceableKey[4] = {'\xD7', '\xCD', '\xC6', '\x9A'};
constexpr size_t kWmfHeaderSize = 18;

// The first kMaxSVGPrologueBytes of what may be XML text, as one byte per
// character: UTF-8 as it is (its byte order mark dropped), UTF-16 of either
// byte order (by its mark) copied into `utf16` with characters above 0x7F
// as 0x80. The prologue and an element name are ASCII, so nothing that
// decides is lost.
std::string_view SvgPrologue(std::string_view data, std::string& utf16) {
  data = data.substr(0, kMaxSVGPrologueBytes);
  if (data.starts_with("\xEF\xBB\xBF")) return data.substr(3);
  const bool le = data.starts_with("\xFF\xFE");
  if (!le && !data.starts_with("\xFE\xFF")) return data;
  const uint8_t* d = Bytes(data);
  for (size_t i = 2; i + 1 < data.size(); i += 2) {
    const unsigned c = le ? d[i] | d[i + 1] << 8 : d[i] << 8 | d[i + 1];
    utf16.push_back(c < 0x80 ? static_cast<char>(c) : '\x80');
  }
  return utf16;
}

// Skips "<!DOCTYPE ...>" at the start of `rest`, an internal subset in
// brackets and quoted literals included. False when it does not end inside
// the prologue.
bool SkipDoctype(std::string_view& rest) {
  char quote = 0;
  int depth = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      depth = std::max(0, depth - 1);
    } else if (c == '>' && depth == 0) {
      rest.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- JPEG

// The failures the decoder itself finds, beside libjpeg's own.
enum class JpegFault { kLibrary, kTruncated, kTooManyScans, kOutputMismatch };

// libjpeg reports errors by calling back; these callbacks keep its text (or
// the decoder's own fault) and jump back into the function that set `jump`.
// Warnings are kept too: one that says the data ended early (or a segment
// did) turns into an error at once, because libjpeg would fill the rest of
// the picture with gray and carry on, which must not be passed off as the
// picture (and would spend the time of a full decode on nothing).
struct JpegError {
  jpeg_error_mgr mgr;  // first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  JpegFault fault = JpegFault::kLibrary;
  char message[JMSG_LENGTH_MAX] = "";  // libjpeg's words for kLibrary
};

// A progressive file of thousands of tiny scans would otherwise cost
// minutes; real encoders write about ten.
constexpr int kMaxJpegScans = 500;

struct JpegDecoder {
  JpegDecoder() {
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnError;
    err.mgr.emit_message = OnMessage;
    progress.progress_monitor = OnProgress;
  }
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  static void Fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::longjmp(e->jump, 1);
  }
  static void OnError(j_common_ptr c) {
    (*c->err->format_message)(c, reinterpret_cast<JpegError*>(c->err)->message);
    Fail(c);
  }
  static void OnMessage(j_common_ptr c, int level) {
    if (level >= 0) return;  // trace output
    const int code = c->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
      reinterpret_cast<JpegError*>(c->err)->fault = JpegFault::kTruncated;
      Fail(c);
    }
    c->err->num_warnings++;
  }
  static void OnProgress(j_common_ptr c) {
    if (c->is_decompressor == 0) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxJpegScans) {
      reinterpret_cast<JpegError*>(c->err)->fault = JpegFault::kTooManyScans;
      Fail(c);
    }
  }

  jpeg_decompress_struct cinfo{};
  JpegError err;
  jpeg_progress_mgr progress{};
  bool created = false;
};

// The error a failed decode returns.
tl::unexpected<base::Error> JpegFailure(const JpegError& err) {
  switch (err.fault) {
    case JpegFault::kTruncated:
      return base::Fail(base::Say("image.jpeg_truncated"));
    case JpegFault::kTooManyScans:
      return base::Fail(base::Say("image.jpeg_too_many_scans", kMaxJpegScans));
    case JpegFault::kOutputMismatch:
      return base::Fail(base::Say("image.jpeg_output_mismatch"));
    case JpegFault::kLibrary:
      break;
  }
  return base::Fail("JPEG: {}", err.message);
}

// Reads the header. False with dec.err set on an error. Holds no object
// with a destructor across the jump.
bool ReadJpegHeader(JpegDecoder& dec, std::string_view data) {
  jpeg_decompress_struct& cinfo = dec.cinfo;
  if (setjmp(dec.err.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  dec.created = true;
  cinfo.progress = &dec.progress;
  jpeg_mem_src(&cinfo, Bytes(data), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  return true;
}

// Decodes every row into `pix` (rows `stride` bytes apart) in `space`.
bool ReadJpegPixels(JpegDecoder& dec, J_COLOR_SPACE space, uint8_t* pix,
                    size_t stride) {
  jpeg_decompress_struct& cinfo = dec.cinfo;
  if (setjmp(dec.err.jump) != 0) return false;
  cinfo.out_color_space = space;
  jpeg_start_decompress(&cinfo);
  // AllocImage was sized from the same scale; a mismatch would write past it.
  if (static_cast<size_t>(cinfo.output_width) * cinfo.output_components >
      stride) {
    dec.err.fault = JpegFault::kOutputMismatch;
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pix + static_cast<size_t>(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

// Whether an APP14 "Adobe" segment comes before the first scan. Photoshop
// and most other writers that set it store CMYK inverted (0 = full ink);
// libjpeg reports the marker but does not undo the inversion. Markers are
// found the way libjpeg finds them: junk before a marker and fill bytes are
// skipped.
bool HasAdobeMarker(std::string_view data) {
  const uint8_t* d = Bytes(data);
  size_t n = data.size();
  size_t pos = 2;  // after SOI
  while (pos < n) {
    while (pos < n && d[pos] != 0xFF) ++pos;
    while (pos < n && d[pos] == 0xFF) ++pos;
    if (pos >= n) return false;
    uint8_t marker = d[pos++];
    if (marker == 0xDA || marker == 0xD9) return false;  // SOS, EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (n - pos < 2) return false;
    size_t length = static_cast<size_t>(d[pos]) << 8 | d[pos + 1];
    if (length < 2) return false;
    // libjpeg needs the full 12-byte APP14 payload to believe it.
    if (marker == 0xEE && length >= 2 + 12 && n - pos >= 2 + 5 &&
        std::memcmp(d + pos + 2, "Adobe", 5) == 0) {
      return true;
    }
    if (n - pos < length) return false;
    pos += length;
  }
  return false;
}

// CMYK as libjpeg delivers it (4 bytes per pixel) into RGBA, in place.
void CmykToRgba(std::vector<uint8_t>& pix, bool inverted) {
  for (size_t i = 0; i + 4 <= pix.size(); i += 4) {
    unsigned c = pix[i], m = pix[i + 1], y = pix[i + 2], k = pix[i + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Stored (inverted) values: colour = C·K/255, rounded.
    pix[i] = static_cast<uint8_t>((c * k + 127) / 255);
    pix[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    pix[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    pix[i + 3] = 255;
  }
}

static_assert(sizeof(unsigned long) >= sizeof(size_t),
              "libjpeg takes the data length as unsigned long");

}  // namespace

base::Result<Image> DecodeJPEG(std::string_view data) {
  return DecodeJPEGAtLeast(data, 0, 0);
}

int JPEGReductionFor(int64_t width, int64_t height, int min_width,
                     int min_height) {
  // The decoder's own output size for 1/denom: the size rounded up.
  auto scaled = [](int64_t side, int denom) {
    return (side + denom - 1) / denom;
  };
  if (min_width <= 0 || min_height <= 0) return 1;
  for (int d : {8, 4, 2}) {
    if (scaled(width, d) >= min_width && scaled(height, d) >= min_height)
      return d;
  }
  return 1;
}

base::Result<Image> DecodeJPEGAtLeast(std::string_view data, int min_width,
                                      int min_height) {
  JpegDecoder dec;
  if (!ReadJpegHeader(dec, data)) return JpegFailure(dec.err);
  jpeg_decompress_struct& cinfo = dec.cinfo;
  if (auto st = CheckSize("JPEG", cinfo.image_width, cinfo.image_height); !st)
    return tl::unexpected(st.error());
  auto scaled = [](int64_t side, int denom) {
    return (side + denom - 1) / denom;
  };
  const int denom = JPEGReductionFor(cinfo.image_width, cinfo.image_height,
                                     min_width, min_height);
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned int>(denom);
  const int64_t w = scaled(cinfo.image_width, denom);
  const int64_t h = scaled(cinfo.image_height, denom);

  Image::Kind kind = Image::Kind::kNRGBA8;
  J_COLOR_SPACE out_space = JCS_EXT_RGBA;
  const bool cmyk =
      cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    kind = Image::Kind::kGray8;
    out_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    out_space = JCS_CMYK;  // libjpeg has no CMYK→RGB conversion
  }
  Image img = AllocImage(kind, static_cast<int>(w), static_cast<int>(h));
  if (!ReadJpegPixels(dec, out_space, img.pix.data(), img.Stride())) {
    return JpegFailure(dec.err);
  }
  if (cmyk) CmykToRgba(img.pix, HasAdobeMarker(data));
  return img;
}

namespace {

// ---------------------------------------------------------------- PNG

// The most one ancillary chunk may take in memory while decoding: colour
// profiles are a few kilobytes to a megabyte; more is not a picture's own.
constexpr png_alloc_size_t kMaxPngChunkBytes = 8 << 20;

struct PngState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char error[256] = "";
};

void PngErrorFn(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  if (st != nullptr) std::snprintf(st->error, sizeof st->error, "%s", msg);
  png_longjmp(png, 1);
}

void PngWarningFn(png_structp, png_const_charp) {}

void PngReadFn(png_structp png, png_bytep out, size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (n > st->size - st->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

struct PngReadHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadHandle() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct PngHeader {
  png_uint_32 w = 0, h = 0;
  int bit_depth = 0, color_type = 0;
  bool trns = false;
};

// libpng reports errors by longjmp. The two functions that set the jump
// point hold nothing that needs a destructor, so jumping back into them is
// safe; every C++ object lives in the caller.
bool PngReadHeader(png_structp png, png_infop info, PngHeader* hdr) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int interlace = 0, compression = 0, filter = 0;
  png_get_IHDR(png, info, &hdr->w, &hdr->h, &hdr->bit_depth, &hdr->color_type,
               &interlace, &compression, &filter);
  hdr->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return true;
}

bool PngReadPixels(png_structp png, png_infop info, const PngHeader* hdr,
                   bool gray, png_bytep* rows, size_t row_bytes) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (hdr->bit_depth == 16) png_set_strip_16(png);  // keep the high byte
  if (hdr->color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (hdr->color_type == PNG_COLOR_TYPE_GRAY && hdr->bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (hdr->trns) png_set_tRNS_to_alpha(png);
  if (!gray) {
    if (!(hdr->color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    if (!(hdr->color_type & PNG_COLOR_MASK_ALPHA) && !hdr->trns) {
      png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != row_bytes) {
    png_error(png, "unexpected row size after conversion");
  }
  png_read_image(png, rows);
  return true;
}

}  // namespace

base::Result<Image> DecodePNG(std::string_view data) {
  PngState st;
  st.data = Bytes(data);
  st.size = data.size();
  PngReadHandle h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, PngErrorFn,
                                 PngWarningFn);
  if (h.png == nullptr) return base::Fail(base::Say("image.png_no_decoder"));
  h.info = png_create_info_struct(h.png);
  if (h.info == nullptr) return base::Fail(base::Say("image.png_no_decoder"));
  png_set_read_fn(h.png, &st, PngReadFn);
  // Text chunks are metadata the pixels do not need, and libpng would hold
  // each one whole: a few bytes of picture can carry hundreds of megabytes
  // of text. They are skipped as they are read, and no other chunk libpng
  // keeps (a colour profile, say) may take more than kMaxPngChunkBytes.
  static constexpr png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0";
  png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, 3);
  png_set_chunk_malloc_max(h.png, kMaxPngChunkBytes);

  PngHeader hdr;
  if (!PngReadHeader(h.png, h.info, &hdr)) {
    return base::Fail("PNG: {}", st.error);
  }
  if (auto s = CheckSize("PNG", hdr.w, hdr.h); !s) {
    return tl::unexpected(s.error());
  }
  bool gray = hdr.color_type == PNG_COLOR_TYPE_GRAY && !hdr.trns;
  Image img = AllocImage(gray ? Image::Kind::kGray8 : Image::Kind::kNRGBA8,
                         static_cast<int>(hdr.w), static_cast<int>(hdr.h));
  std::vector<png_bytep> rows(hdr.h);
  for (size_t y = 0; y < hdr.h; ++y)
    rows[y] = img.pix.data() + y * img.Stride();
  if (!PngReadPixels(h.png, h.info, &hdr, gray, rows.data(), img.Stride())) {
    return base::Fail("PNG: {}", st.error);
  }
  return img;
}

namespace {

// ---------------------------------------------------------------- GIF

struct GifInput {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

int GifReadFn(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  if (n <= 0) return 0;
  size_t k = std::min(static_cast<size_t>(n), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

std::string GifErrorText(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : fmt::format("error {}", code);
}

}  // namespace

base::Result<Image> DecodeGIF(std::string_view data) {
  GifInput in{Bytes(data), data.size(), 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, GifReadFn, &err));
  if (!gif) return base::Fail("GIF: {}", GifErrorText(err));

  int transparent = NO_TRANSPARENT_COLOR;
  // Records up to the first image; a graphic control extension before it
  // names its transparent index. Every record consumes input, so the loop
  // ends with the data.
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      return base::Fail("GIF: {}", GifErrorText(gif->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) {
      return base::Fail(base::Say("image.gif_no_frame"));
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) {
        return base::Fail("GIF: {}", GifErrorText(gif->Error));
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) {
          transparent = gcb.TransparentColor;
        }
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          return base::Fail("GIF: {}", GifErrorText(gif->Error));
        }
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
  }

  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
    return base::Fail("GIF: {}", GifErrorText(gif->Error));
  }
  const GifImageDesc& desc = gif->Image;
  if (auto s = CheckSize("GIF", desc.Width, desc.Height); !s) {
    return tl::unexpected(s.error());
  }
  const ColorMapObject* cmap =
      desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (cmap == nullptr || cmap->Colors == nullptr || cmap->ColorCount <= 0) {
    return base::Fail(base::Say("image.gif_no_palette"));
  }

  // Palette as RGBA once; indexes past the palette are an error, as in
  // most strict decoders.
  // The transparent entry becomes transparent black, whatever its colour.
  uint8_t palette[256][4] = {};
  int colors = std::min(cmap->ColorCount, 256);
  for (int i = 0; i < colors; ++i) {
    if (i == transparent) continue;
    palette[i][0] = cmap->Colors[i].Red;
    palette[i][1] = cmap->Colors[i].Green;
    palette[i][2] = cmap->Colors[i].Blue;
    palette[i][3] = 255;
  }

  const int w = desc.Width, h = desc.Height;
  Image img = AllocImage(Image::Kind::kNRGBA8, w, h);
  std::vector<GifPixelType> line(w);
  auto read_row = [&](int y) -> base::Status {
    if (DGifGetLine(gif.get(), line.data(), w) == GIF_ERROR) {
      return base::Fail("GIF: {}", GifErrorText(gif->Error));
    }
    uint8_t* dst = img.pix.data() + static_cast<size_t>(y) * img.Stride();
    for (int x = 0; x < w; ++x, dst += 4) {
      int idx = line[x];
      if (idx >= colors) {
        return base::Fail(base::Say("image.gif_index_outside", idx));
      }
      std::memcpy(dst, palette[idx], 4);
    }
    return {};
  };
  if (desc.Interlace) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < h; y += kStep[pass]) {
        if (auto s = read_row(y); !s) return tl::unexpected(s.error());
      }
    }
  } else {
    for (int y = 0; y < h; ++y) {
      if (auto s = read_row(y); !s) return tl::unexpected(s.error());
    }
  }
  return img;
}

namespace {

// ---------------------------------------------------------------- BMP

uint32_t Le32At(std::string_view data, size_t off) {
  const uint8_t* d = Bytes(data) + off;
  return static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
         static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
}

const char* StbReason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

base::Result<Image> DecodeBMP(std::string_view data) {
  // BITMAPFILEHEADER (14 bytes), then the info header: its size at 14, the
  // compression at 30 for headers of 40 bytes and more. stb_image refuses
  // RLE4/RLE8; say so plainly instead of passing on "BMP RLE".
  constexpr size_t kCompressionOffset = 30;
  if (data.size() >= kCompressionOffset + 4 && Le32At(data, 14) >= 40) {
    uint32_t compression = Le32At(data, kCompressionOffset);
    if (compression == 1 || compression == 2) {
      return base::Fail(base::Say("image.bmp_rle"));
    }
  }
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return base::Fail(base::Say("image.bmp_too_large"));
  }
  const auto* buf = Bytes(data);
  const int len = static_cast<int>(data.size());
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(buf, len, &w, &h, &comp) == 0) {
    return base::Fail("BMP: {}", StbReason());
  }
  // stb_image reports a top-down bitmap's height as stored: negative.
  if (h < 0 && h != INT_MIN) h = -h;
  if (auto s = CheckSize("BMP", w, h); !s) return tl::unexpected(s.error());
  // stb_image reads past the end of a cut-off bitmap as zeros; the rows an
  // uncompressed bitmap declares must all be there.
  if (data.size() >= 30) {
    uint32_t header_size = Le32At(data, 14);
    uint32_t pixel_offset = Le32At(data, 10);
    int bpp = header_size == 12 ? Bytes(data)[24] | Bytes(data)[25] << 8
                                : Bytes(data)[28] | Bytes(data)[29] << 8;
    uint32_t compression =
        header_size >= 20 && data.size() >= 34 ? Le32At(data, 30) : 0;
    if ((compression == 0 || compression == 3) && bpp >= 1 && bpp <= 32) {
      uint64_t stride = (static_cast<uint64_t>(w) * bpp + 31) / 32 * 4;
      uint64_t start = std::max<uint64_t>(pixel_offset, 14 + header_size);
      if (start + stride * h > data.size()) {
        return base::Fail(base::Say("image.bmp_incomplete"));
      }
    }
  }
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_memory(buf, len, &w, &h, &comp, 4));
  if (!pixels) return base::Fail("BMP: {}", StbReason());
  if (auto s = CheckSize("BMP", w, h); !s) return tl::unexpected(s.error());
  Image img = AllocImage(Image::Kind::kNRGBA8, w, h);
  std::memcpy(img.pix.data(), pixels.get(), img.pix.size());
  return img;
}

namespace {

// ---------------------------------------------------------------- TIFF

struct TiffInput {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;
  std::string error;  // libtiff's first error message
};

tmsize_t TiffRead(thandle_t h, void* out, tmsize_t n) {
  auto* in = static_cast<TiffInput*>(h);
  if (n <= 0 || in->pos >= in->size) return 0;
  uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, k);
  in->pos += k;
  return static_cast<tmsize_t>(k);
}

tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<TiffInput*>(h);
  uint64_t base = whence == SEEK_CUR   ? in->pos
                  : whence == SEEK_END ? in->size
                                       : 0;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
    return static_cast<toff_t>(-1);
  }
  // Offsets are unsigned; a negative relative seek arrives wrapped around.
  uint64_t target = base + off;
  if (target > (uint64_t{1} << 62)) return static_cast<toff_t>(-1);
  in->pos = target;
  return target;
}

int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffInput*>(h)->size; }
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

int TiffErrorHandler(TIFF*, void* user, const char* module, const char* fmt,
                     va_list ap) {
  auto* in = static_cast<TiffInput*>(user);
  if (in != nullptr && in->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    in->error = module != nullptr && *module
                    ? fmt::format("{}: {}", module, buf)
                    : std::string(buf);
  }
  return 1;  // handled: the global handlers stay silent
}

int TiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Opens the first directory of a TIFF in memory; null on an error (the
// text in in.error). `in` must outlive the handle.
std::unique_ptr<TIFF, TiffCloser> OpenTiff(TiffInput& in) {
  // The per-handle handlers below catch everything; the process-wide ones
  // are cleared as well, for messages libtiff emits without a handle.
  static std::once_flag silence;
  std::call_once(silence, [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
  });
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> opts(
      TIFFOpenOptionsAlloc());
  if (!opts) return nullptr;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kMaxTiffAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), TiffErrorHandler, &in);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), TiffWarningHandler, &in);
  // "m": never memory-map; reads go through TiffRead.
  return std::unique_ptr<TIFF, TiffCloser>(
      TIFFClientOpenExt("memory", "rm", &in, TiffRead, TiffWrite, TiffSeek,
                        TiffClose, TiffSize, TiffMap, TiffUnmap, opts.get()));
}

}  // namespace

base::Result<Image> DecodeTIFF(std::string_view data) {
  TiffInput in{Bytes(data), data.size(), 0, {}};
  // libtiff's first error says most; without one, what this step found.
  auto fail = [&](base::Phrase what) {
    if (!in.error.empty()) return base::Fail("TIFF: {}", in.error);
    return base::Fail(std::move(what));
  };
  std::unique_ptr<TIFF, TiffCloser> tif = OpenTiff(in);
  if (!tif) return fail(base::Say("image.tiff_cannot_open"));

  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return fail(base::Say("image.tiff_no_size"));
  }
  if (auto s = CheckSize("TIFF", w, h); !s) return tl::unexpected(s.error());
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif.get(), emsg)) {
    return fail(base::Phrase::Same(fmt::format("TIFF: {}", emsg)));
  }

  uint16_t photometric = UINT16_MAX, samples = 1;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  bool gray = samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK ||
                               photometric == PHOTOMETRIC_MINISWHITE);

  // libtiff fills packed ABGR words; they are converted in place.
  Image img = AllocImage(Image::Kind::kNRGBA8, static_cast<int>(w),
                         static_cast<int>(h));
  auto* raster = reinterpret_cast<uint32_t*>(img.pix.data());
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster, ORIENTATION_TOPLEFT,
                                 1)) {
    return fail(base::Say("image.tiff_pixels_failed"));
  }
  const size_t n = static_cast<size_t>(w) * h;
  uint8_t* p = img.pix.data();
  if (gray) {
    for (size_t i = 0; i < n; ++i) {
      uint32_t v;
      std::memcpy(&v, p + i * 4, 4);
      p[i] = static_cast<uint8_t>(TIFFGetR(v));
    }
    img.kind = Image::Kind::kGray8;
    img.pix.resize(n);
    img.pix.shrink_to_fit();
    return img;
  }
  // The RGBA reader hands out premultiplied colour, for associated alpha as
  // stored and for unassociated alpha after multiplying it in.
  for (size_t i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, p + i * 4, 4);
    unsigned r = TIFFGetR(v), g = TIFFGetG(v), b = TIFFGetB(v), a = TIFFGetA(v);
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      r = std::min(255u, (r * 255 + a / 2) / a);
      g = std::min(255u, (g * 255 + a / 2) / a);
      b = std::min(255u, (b * 255 + a / 2) / a);
    }
    p[i * 4] = static_cast<uint8_t>(r);
    p[i * 4 + 1] = static_cast<uint8_t>(g);
    p[i * 4 + 2] = static_cast<uint8_t>(b);
    p[i * 4 + 3] = static_cast<uint8_t>(a);
  }
  return img;
}

Image AllocImage(Image::Kind kind, int width, int height) {
  Image img;
  img.kind = kind;
  img.width = width;
  img.height = height;
  const size_t n = static_cast<size_t>(width) * height * img.Channels();
#ifdef MADV_HUGEPAGE
  if (n >= kHugePageFrom) {
    img.pix.reserve(n);
    auto begin = reinterpret_cast<uintptr_t>(img.pix.data());
    uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
    uintptr_t last = (begin + n) & ~(kHugePageSize - 1);
    // Advice only: a refusal changes nothing but the speed.
    if (last > first) {
      madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
#endif
  img.pix.resize(n);
  return img;
}

bool IsWMF(std::string_view data) {
  if (StartsWith(data, kWmfPlaceableKey, 4)) return true;
  if (data.size() < kWmfHeaderSize) return false;
  const uint8_t* d = Bytes(data);
  const unsigned type = d[0] | d[1] << 8;
  const unsigned header_words = d[2] | d[3] << 8;
  const unsigned version = d[4] | d[5] << 8;
  return (type == 1 || type == 2) && header_words == 9 &&
         (version == 0x0100 || version == 0x0300);
}

bool IsSVG(std::string_view data) {
  std::string utf16;
  std::string_view rest = SvgPrologue(data, utf16);
  auto skip_past = [&rest](std::string_view end) {
    size_t at = rest.find(end);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + end.size());
    return true;
  };
  for (;;) {
    rest.remove_prefix(
        std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
    if (rest.starts_with("<?")) {  // XML declaration, processing instruction
      if (!skip_past("?>")) return false;
    } else if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return false;
    } else if (rest.starts_with("<!DOCTYPE")) {
      if (!SkipDoctype(rest)) return false;
    } else if (rest.starts_with("<")) {
      rest.remove_prefix(1);
      std::string_view name = rest.substr(
          0, std::min(rest.find_first_of(" \t\r\n/>"), rest.size()));
      if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name.remove_prefix(colon + 1);  // svg:svg
      }
      // The name must end inside the prologue: "<svgx" is another element.
      return name == "svg" &&
             name.data() + name.size() < rest.data() + rest.size();
    } else {
      return false;
    }
  }
}

bool IsVectorFormat(Format format) {
  const FormatInfo* f = FindFormat(format);
  return f != nullptr && f->drawing == Drawing::kAlways;
}

Format DetectFormat(std::string_view data) {
  if (data.size() < kMinDetectBytes) return Format::kUnknown;
  for (const FormatInfo& f : Formats()) {
    if (f.detect(data)) return f.format;
  }
  return Format::kUnknown;
}

namespace {

std::optional<int64_t> Area(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return w * h;
}

std::optional<int64_t> JpegPixels(std::string_view data) {
  JpegDecoder dec;
  if (!ReadJpegHeader(dec, data)) return std::nullopt;
  return Area(dec.cinfo.image_width, dec.cinfo.image_height);
}

std::optional<int64_t> PngPixels(std::string_view data) {
  // The signature, then IHDR first: length, "IHDR", width, height.
  if (data.size() < 24 || data.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](size_t at) {
    const uint8_t* d = Bytes(data) + at;
    return static_cast<int64_t>(uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 |
                                uint32_t{d[2]} << 8 | uint32_t{d[3]});
  };
  return Area(be32(16), be32(20));
}

std::optional<int64_t> GifPixels(std::string_view data) {
  GifInput in{Bytes(data), data.size(), 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&in, GifReadFn, &err));
  if (!gif) return std::nullopt;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR ||
        type == TERMINATE_RECORD_TYPE) {
      return std::nullopt;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) {
      return std::nullopt;
    }
    while (ext != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
        return std::nullopt;
      }
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::nullopt;
  return Area(gif->Image.Width, gif->Image.Height);
}

std::optional<int64_t> BmpPixels(std::string_view data) {
  int w = 0, h = 0, comp = 0;
  if (data.size() > INT_MAX ||
      stbi_info_from_memory(Bytes(data), static_cast<int>(data.size()), &w, &h,
                            &comp) == 0) {
    return std::nullopt;
  }
  return Area(w, h);
}

std::optional<int64_t> TiffPixels(std::string_view data) {
  TiffInput in{Bytes(data), data.size(), 0, {}};
  std::unique_ptr<TIFF, TiffCloser> tif = OpenTiff(in);
  uint32_t w = 0, h = 0;
  if (!tif || !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return std::nullopt;
  }
  return Area(w, h);
}

std::optional<int64_t> PixelsAs(Format format, std::string_view data) {
  switch (format) {
    case Format::kJpeg:
      return JpegPixels(data);
    case Format::kPng:
      return PngPixels(data);
    case Format::kGif:
      return GifPixels(data);
    case Format::kBmp:
      return BmpPixels(data);
    case Format::kTiff:
      return TiffPixels(data);
    case Format::kEmf:
      // The bitmap inside is stored uncompressed at 24 or 32 bits.
      return static_cast<int64_t>(data.size() / 3);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<int64_t> DecodedPixels(std::string_view data) {
  const Format format = DetectFormat(data);
  if (format != Format::kUnknown) return PixelsAs(format, data);
  for (const FormatInfo& f : Formats()) {
    if (f.generic_detect != nullptr && f.generic_detect(data)) {
      return PixelsAs(f.format, data);
    }
  }
  return std::nullopt;
}

DecodeResult Decode(std::string_view data) {
  DecodeResult out;
  out.format = DetectFormat(data);
  if (const FormatInfo* f = FindFormat(out.format)) {
    out.image =
        f->decode != nullptr
            ? f->decode(data)
            : base::Fail(base::Say("image.vector_not_decoded", f->name));
    return out;
  }
  // The generic decoder: each decoder's own, looser signature.
  for (const FormatInfo& f : Formats()) {
    if (f.generic_detect != nullptr && f.generic_detect(data)) {
      out.image = f.decode(data);
      return out;
    }
  }
  out.image = base::Fail(base::Say("image.unknown_format"));
  return out;
}

}  // namespace imgproc
