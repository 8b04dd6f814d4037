#include "imgproc/decode.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

#include "testing/testing.h"

namespace imgproc {
namespace {

using Pixels = std::vector<uint8_t>;

// Channels are int rather than uint8_t so that differences between two pixels can go negative
// before the absolute value is taken.
struct Px {
  int r, g, b, a;
};

// The stored (not premultiplied) value of a pixel of a decoded picture.
Px PixelAt(const Image& img, int x, int y) {
  // Stride and channel count come from the picture itself, so the same address arithmetic serves
  // one-byte gray and four-byte colour. The casts make the products size_t, out of the range of
  // int overflow on large pictures. The coordinates are not checked; callers assert width and
  // height first.
  const uint8_t* p = img.pix.data() + static_cast<size_t>(y) * img.Stride() +
                     static_cast<size_t>(x) * img.Channels();
  // A gray pixel is a single byte, so reading p[1] to p[3] here would pick up its neighbours. It
  // is widened to equal red, green and blue with full alpha, which lets the tests write their
  // expectations for both kinds in the same form.
  if (img.kind == Image::Kind::kGray8) return {p[0], p[0], p[0], 255};
  return {p[0], p[1], p[2], p[3]};
}

::testing::AssertionResult Near(const Px& got, const Px& want, int tol) {
  // The tolerance covers colour alone; alpha has to match exactly even for lossy formats. With tol
  // 10, a red of 38 passes for 32, but an alpha of 254 never passes for 255.
  if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
      std::abs(got.b - want.b) <= tol && got.a == want.a) {
    return ::testing::AssertionSuccess();
  }
  // Returning an AssertionResult instead of a bool puts both pixels and the tolerance into the
  // failure text when the call is wrapped in EXPECT_TRUE.
  return ::testing::AssertionFailure()
         << "got (" << got.r << "," << got.g << "," << got.b << "," << got.a
         << ") want (" << want.r << "," << want.g << "," << want.b << ","
         << want.a << ") ±" << tol;
}

// An RGBA gradient: red across, green down, blue fixed.
Pixels Gradient(int w, int h) {
  Pixels p(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
      // The ramp reaches 255 exactly in the last column: for w = 64, x = 8 gives 8 * 255 / 63 = 32
      // and x = 63 gives 255. The max keeps a picture one pixel wide from dividing by zero; the
      // next line does the same for the height.
      q[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      q[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      q[2] = 128;
      q[3] = 255;
    }
  }
  return p;
}

// ------------------------------------------------------------ encoders

std::string EncodeJpeg(const Pixels& pix, int w, int h, int pixel_format,
                       int subsamp, int flags = 0) {
  tjhandle tj = tjInitCompress();
  // A null buffer with size 0 makes TurboJPEG allocate the output itself. That memory belongs to
  // the library's allocator, so it is copied into the string and then released with tjFree, not
  // free.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows, w times the pixel size of the given format, so one
  // call serves gray, RGBA and CMYK input. Quality 95 keeps the loss small enough for the pixel
  // tolerances used by the tests.
  int rc = tjCompress2(tj, pix.data(), w, 0, h, pixel_format, &out, &size,
                       subsamp, 95, flags);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

// A 4-component JPEG written with libjpeg itself (TurboJPEG always writes
// YCCK with an Adobe marker).
std::string EncodeCmykJpeg(const Pixels& cmyk, int w, int h,
                           J_COLOR_SPACE stored, bool adobe_marker) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard error manager ends the process on a fatal libjpeg error, which is why the calls
  // below have no results to check.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer with malloc and may replace it as it grows. The pointer and size
  // are final only after jpeg_finish_compress, so they are read after that call, and the buffer is
  // released with free.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // The order of these three steps matters. The defaults are derived from in_color_space, which
  // must be set before; they also choose a stored colour space, which the next call replaces; and
  // that call turns the Adobe marker on for CMYK and YCCK, so the caller's choice has to be
  // written last.
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, stored);
  c.write_Adobe_marker = adobe_marker;
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, which makes it both the loop counter and the
  // index of the row to send. A CMYK row takes w * 4 bytes.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&cmyk[c.next_scanline * w * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string s(reinterpret_cast<char*>(out), size);
  free(out);
  return s;
}

// Output callback for libpng. The io pointer is the std::string that EncodePng registers with
// png_set_write_fn, so that string has to stay alive until writing has ended.
void PngWrite(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<char*>(data), n);
}

// Everything EncodePng needs for one file. Copying a spec and changing one field gives a variant
// of the same picture, as the interlaced and tRNS cases do, but trns_color is a borrowed pointer:
// copies share it, and its target must outlive the encoding.
struct PngSpec {
  int w = 0, h = 0;
  int color_type = PNG_COLOR_TYPE_RGBA;
  int bit_depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  // May be shorter than the palette; PNG treats the entries left over as opaque. With three
  // colours and {0, 100}, the third keeps alpha 255.
  std::vector<uint8_t> trns_alpha;           // palette transparency
  const png_color_16* trns_color = nullptr;  // gray/RGB transparency
  Pixels rows;  // packed PNG samples, row after row (16-bit big-endian)
};

// Fills in the header fields only. The caller still has to set rows, plus a palette for palette
// pictures, before passing the spec to EncodePng.
PngSpec Png(int w, int h, int color_type, int bit_depth) {
  PngSpec s;
  s.w = w;
  s.h = h;
  s.color_type = color_type;
  s.bit_depth = bit_depth;
  return s;
}

std::string EncodePng(const PngSpec& s) {
  std::string out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWrite, nullptr);
  png_set_IHDR(png, info, s.w, s.h, s.bit_depth, s.color_type,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) {
    png_set_PLTE(png, info, s.palette.data(),
                 static_cast<int>(s.palette.size()));
  }
  // A tRNS chunk holds either one alpha per palette entry or a single transparent colour,
  // depending on the colour type. A spec that sets both writes the palette form.
  if (!s.trns_alpha.empty()) {
    png_set_tRNS(png, info, s.trns_alpha.data(),
                 static_cast<int>(s.trns_alpha.size()), nullptr);
  } else if (s.trns_color != nullptr) {
    png_set_tRNS(png, info, nullptr, 0, s.trns_color);
  }
  png_write_info(png, info);
  // The row size is derived from the data, not from width and depth, so the caller can pack
  // samples of any depth. Three 16-bit RGB pixels in two rows are 36 / 2 = 18 bytes a row, three
  // 1-bit gray pixels 2 / 2 = 1. The height must not be zero, and rows must divide evenly by it.
  size_t stride = s.rows.size() / s.h;
  std::vector<png_bytep> rows(s.h);
  for (int y = 0; y < s.h; ++y) {
    rows[y] = const_cast<png_bytep>(&s.rows[y * stride]);
  }
  // png_write_image takes pointers to all rows and runs the Adam7 passes itself, so an interlaced
  // spec uses the same top-to-bottom rows as a plain one.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// One GIF image with its position on the screen. The size of index has to be w * h, and its values
// must lie inside the map in use: local if given, otherwise the global one passed to EncodeGif.
struct GifFrame {
  int left = 0, top = 0, w = 0, h = 0;
  bool interlace = false;
  std::vector<GifColorType> local;  // empty: the global map
  // Index shown as transparent. -1 writes no graphics control extension at all, which leaves 0
  // usable as a real transparent index.
  int transparent = -1;
  Pixels index;  // w*h colour indexes, top to bottom
};

// Output callback for giflib, appending to the string given to EGifOpen as user data. The return
// value reports how many bytes were taken; less than n would count as a write error.
int GifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(data), n);
  return n;
}

std::string EncodeGif(int screen_w, int screen_h,
                      std::vector<GifColorType> global,
                      const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifWrite, &err);
  // Selects GIF89a, the version that defines the graphics control extension used for transparency.
  // It has to come before the screen descriptor, because the version stamp is written out together
  // with it.
  EGifSetGifVersion(gif, true);
  // An empty list becomes a null map, meaning no global colour table. GifMakeMapObject accepts
  // only power-of-two sizes and returns null for others, so a list of three colours would silently
  // lose the table.
  ColorMapObject* gmap =
      global.empty()
          ? nullptr
          : GifMakeMapObject(static_cast<int>(global.size()), global.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, gmap), GIF_OK);
  for (const GifFrame& f : frames) {
    if (f.transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.TransparentColor = f.transparent;
      GifByteType ext[4];
      size_t n = EGifGCBToExtension(&gcb, ext);
      // A graphics control extension applies to the image that follows it, so it is written before
      // the image descriptor.
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    }
    ColorMapObject* lmap =
        f.local.empty() ? nullptr
                        : GifMakeMapObject(static_cast<int>(f.local.size()),
                                           f.local.data());
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.w, f.h, f.interlace, lmap),
              GIF_OK);
    std::vector<int> order;
    // giflib stores lines in the order they are given and does not interlace by itself, so the
    // four passes are laid out here. For 19 lines they are 0, 8, 16, then 4, 12, then 2, 6, 10,
    // 14, 18, then the nine odd ones, which covers each line once.
    if (f.interlace) {
      for (int y = 0; y < f.h; y += 8) order.push_back(y);
      for (int y = 4; y < f.h; y += 8) order.push_back(y);
      for (int y = 2; y < f.h; y += 4) order.push_back(y);
      for (int y = 1; y < f.h; y += 2) order.push_back(y);
    } else {
      for (int y = 0; y < f.h; ++y) order.push_back(y);
    }
    for (int y : order) {
      EXPECT_EQ(
          EGifPutLine(gif, const_cast<GifPixelType*>(&f.index[y * f.w]), f.w),
          GIF_OK);
    }
    if (lmap) GifFreeMapObject(lmap);
  }
  // Closing writes the trailer byte and frees the handle, so the string is a complete GIF only
  // from here on. The maps made above remain ours, since giflib keeps its own copies, and are
  // freed separately.
  EGifCloseFile(gif, &err);
  if (gmap) GifFreeMapObject(gmap);
  return out;
}

// Binary mode keeps the bytes untouched on every platform. A file that cannot be opened yields an
// empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The tests fill this aggregate by position, so reordering or inserting a field shifts their
// values without necessarily failing to compile.
struct TiffSpec {
  int w = 0, h = 0;
  int spp = 3, bps = 8;
  int photometric = PHOTOMETRIC_RGB;
  int extra = -1;  // EXTRASAMPLE_* of the last sample, -1 for none
  bool big_endian = false;
  int compression = COMPRESSION_LZW;
  Pixels rows;  // packed samples in host order (16-bit as uint16_t)
};

std::string EncodeTiff(const TiffSpec& s) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/t.tif";
  // The second letter sets the byte order of the file: b for big-endian, l for little-endian. It
  // is not the binary flag of fopen. libtiff converts 16-bit samples from host order when the two
  // differ.
  TIFF* t = TIFFOpen(path.c_str(), s.big_endian ? "wb" : "wl");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  // Two rows a strip split even the three-row test picture into two strips, the last one holding a
  // single row, so the decoder has to join strips and cope with a short one.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  // Declares what the fourth channel means. Without this tag, an RGB picture with four samples
  // does not say whether the last one is alpha.
  if (s.extra >= 0) {
    uint16_t extra = static_cast<uint16_t>(s.extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  size_t stride = s.rows.size() / s.h;
  for (int y = 0; y < s.h; ++y) {
    TIFFWriteScanline(t, const_cast<uint8_t*>(&s.rows[y * stride]), y, 0);
  }
  // The directory and any buffered strip data are written on close, so the file must not be read
  // back before this.
  TIFFClose(t);
  return ReadFile(path);
}

// Overwrites two existing bytes in little-endian order whatever the host is, and does not grow the
// string. 0x1234 at offset 5 becomes 0x34 at 5 and 0x12 at 6. The GIF size patch relies on it too.
void Put16(std::string& s, size_t off, uint16_t v) {
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}
void Add16(std::string& s, uint16_t v) {
  // Grows first and then writes into the new tail, because Put16 needs its two bytes to exist
  // already. Add32 works the same way.
  s.resize(s.size() + 2);
  Put16(s, s.size() - 2, v);
}
void Add32(std::string& s, uint32_t v) {
  s.resize(s.size() + 4);
  Put32(s, s.size() - 4, v);
}

// A Windows bitmap with a 40-byte info header; `pixels` are the stored
// rows (padded, bottom-up when height > 0).
std::string MakeBmp(int w, int h, int bpp, const std::string& pixels,
                    uint32_t compression = 0, const std::string& palette = "") {
  std::string s = "BM";
  // Pixels start after the 14-byte file header, the 40-byte info header and the palette: at 54
  // without a palette, at 62 with two colours of 4 bytes each.
  uint32_t off = 14 + 40 + static_cast<uint32_t>(palette.size());
  Add32(s, off + static_cast<uint32_t>(pixels.size()));
  Add32(s, 0);
  Add32(s, off);
  Add32(s, 40);
  Add32(s, static_cast<uint32_t>(w));
  // A negative height marks a top-down bitmap. The cast keeps the two's complement bits, so -2 is
  // stored as FE FF FF FF.
  Add32(s, static_cast<uint32_t>(h));
  Add16(s, 1);
  Add16(s, static_cast<uint16_t>(bpp));
  Add32(s, compression);
  Add32(s, static_cast<uint32_t>(pixels.size()));
  Add32(s, 2835);
  Add32(s, 2835);
  // The number of colours present. Zero stands for the full table of the depth, so the two-colour
  // 8-bit picture has to state its 2 or the decoder would expect 256 entries.
  Add32(s, static_cast<uint32_t>(palette.size() / 4));
  Add32(s, 0);
  return s + palette + pixels;
}

// A little-endian TIFF holding only a directory (8-bit gray, one strip of
// `strip_bytes` zero bytes), for sizes no encoder would write.
std::string MakeBareTiff(uint32_t w, uint32_t h, uint32_t strip_bytes) {
  std::string s = "II*";
  // The zero is appended separately because a string built from a plain literal stops at the first
  // zero byte.
  s.push_back('\0');
  Add32(s, 8);
  // Must equal the number of entry calls below, as it is both written as the directory count and
  // used for the data offset. Nine entries give 8 + 2 + 9 * 12 + 4 = 122, where the strip begins.
  const uint16_t n = 9;
  Add16(s, n);
  uint32_t data_off = 8 + 2 + n * 12 + 4;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    Add16(s, tag);
    Add16(s, type);
    Add32(s, 1);
    // Type 3 is a 16-bit value. It sits in the first two bytes of the four-byte field with zeros
    // behind it; type 4 fills the whole field.
    if (type == 3) {
      Add16(s, static_cast<uint16_t>(value));
      Add16(s, 0);
    } else {
      Add32(s, value);
    }
  };
  // TIFF wants directory entries in ascending tag order, so a new tag has to be inserted at its
  // place instead of added at the end.
  entry(256, 4, w);            // ImageWidth
  entry(257, 4, h);            // ImageLength
  entry(258, 3, 8);            // BitsPerSample
  entry(259, 3, 1);            // Compression: none
  entry(262, 3, 1);            // Photometric: min-is-black
  entry(273, 4, data_off);     // StripOffsets
  entry(277, 3, 1);            // SamplesPerPixel
  // One strip covers all rows, which is why a single offset and a single byte count are enough,
  // whatever height is declared.
  entry(278, 4, h);            // RowsPerStrip
  entry(279, 4, strip_bytes);  // StripByteCounts
  Add32(s, 0);
  s.append(strip_bytes, '\0');
  return s;
}

// ------------------------------------------------------------ detection

TEST(DetectFormatTest, FirstBytes) {
  // Lengthens short signatures to 16 bytes, so that a case is decided by its leading bytes and not
  // by its length. Cases about length itself bypass it.
  auto pad = [](std::string s) {
    s.resize(std::max<size_t>(s.size(), 16), 'x');
    return s;
  };
  // An EMF needs record type 1 at offset 0 and the signature at 40 to 43, so 44 bytes is the
  // shortest that can match. The 43-byte case loses the last signature letter, and the change to
  // type 2 below shows that the signature alone is not enough.
  std::string emf(44, '\0');
  emf[0] = 1;
  std::memcpy(&emf[40], " EMF", 4);
  struct {
    const char* name;
    std::string data;
    Format want;
  } cases[] = {
      {"jpeg", pad("\xFF\xD8\xFF\xE0"), Format::kJpeg},
      {"jpeg 11 bytes", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11),
       Format::kUnknown},
      {"jpeg without third FF", pad("\xFF\xD8\x00\xFF"), Format::kUnknown},
      {"png", pad("\x89PNG\r\n\x1A\n"), Format::kPng},
      {"png signature cut", pad("\x89PNG\r\n\x1A"), Format::kUnknown},
      {"gif87", pad("GIF87a"), Format::kGif},
      {"gif8 only", pad("GIF8"), Format::kGif},
      {"bmp junk", pad("BMjunk"), Format::kBmp},
      {"bm short", "BM", Format::kUnknown},
      {"tiff le", pad(std::string("II*\0", 4)), Format::kTiff},
      {"tiff be", pad(std::string("MM\0*", 4)), Format::kTiff},
      {"tiff wrong order", pad(std::string("II\0*", 4)), Format::kUnknown},
      {"emf", emf, Format::kEmf},
      {"emf 43 bytes", emf.substr(0, 43), Format::kUnknown},
      {"placeable wmf", pad("\xD7\xCD\xC6\x9A"), Format::kWmf},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", Format::kSvg},
      {"svg 11 bytes", "<svg></svg", Format::kUnknown},
      {"empty", "", Format::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectFormat(c.data), c.want) << c.name;
  }
  EXPECT_TRUE(IsEMF(emf));
  emf[0] = 2;
  EXPECT_FALSE(IsEMF(emf));
}

// ------------------------------------------------------------ JPEG

TEST(DecodeJpegTest, ColourGrayAndProgressive) {
  const int w = 64, h = 48;
  Pixels rgba = Gradient(w, h);
  Pixels gray(w * h);
  // Gray input is the red ramp, which explains why the gray case below expects want[0] in all
  // three channels.
  for (int i = 0; i < w * h; ++i) gray[i] = rgba[i * 4];
  struct {
    const char* name;
    std::string data;
    Image::Kind kind;
  } cases[] = {
      {"baseline 4:4:4", EncodeJpeg(rgba, w, h, TJPF_RGBA, TJSAMP_444),
       Image::Kind::kNRGBA8},
      {"4:2:0", EncodeJpeg(rgba, w, h, TJPF_RGBA, TJSAMP_420),
       Image::Kind::kNRGBA8},
      {"progressive",
       EncodeJpeg(rgba, w, h, TJPF_RGBA, TJSAMP_444, TJFLAG_PROGRESSIVE),
       Image::Kind::kNRGBA8},
      {"gray", EncodeJpeg(gray, w, h, TJPF_GRAY, TJSAMP_GRAY),
       Image::Kind::kGray8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult d = Decode(c.data);
    EXPECT_EQ(d.format, Format::kJpeg);
    ASSERT_TRUE(d.image) << d.image.error().message();
    ASSERT_EQ(d.image->kind, c.kind);
    ASSERT_EQ(d.image->width, w);
    ASSERT_EQ(d.image->height, h);
    // Three spot checks inside the picture are compared with the source gradient. At (8, 8) that
    // is red 8 * 255 / 63 = 32 and green 8 * 255 / 47 = 43, give or take 10 for JPEG loss.
    for (auto [x, y] : {std::pair{8, 8}, {40, 20}, {60, 44}}) {
      const uint8_t* want = &rgba[(y * w + x) * 4];
      Px expect = c.kind == Image::Kind::kGray8
                      ? Px{want[0], want[0], want[0], 255}
                      : Px{want[0], want[1], want[2], 255};
      EXPECT_TRUE(Near(PixelAt(*d.image, x, y), expect, 10)) << x << "," << y;
    }
  }
}

// CMYK pictures as Photoshop writes them (inverted, with an Adobe marker,
// plain or YCCK-transformed) and as other writers do (plain ink values, no
// marker) must all come out in their true colours.
TEST(DecodeJpegTest, CmykAndYcck) {
  const int w = 16, h = 8;
  // Left block orange-ish through C/M/Y ink, right block 50 % black ink.
  struct Ink {
    uint8_t c, m, y, k;
  };
  // Each channel is 255 minus its ink when there is no black, so 20, 120, 220 become 235, 135, 35.
  // With black alone at 128, all three become 127. Each ink fills one half, 8 pixels wide, and the
  // checks read x = 3 and x = 12, away from the border between them.
  const Ink left{20, 120, 220, 0}, right{0, 0, 0, 128};
  const Px left_rgb{235, 135, 35, 255}, right_rgb{127, 127, 127, 255};
  auto make = [&](bool inverted) {
    Pixels p(w * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        Ink ink = x < 8 ? left : right;
        uint8_t v[4] = {ink.c, ink.m, ink.y, ink.k};
        for (int i = 0; i < 4; ++i) {
          p[(y * w + x) * 4 + i] = inverted ? 255 - v[i] : v[i];
        }
      }
    }
    return p;
  };
  // The stored bytes alone do not tell whether inks are inverted. The cases with inverted data
  // differ in transform and encoder, while the one without a marker holds plain values, so
  // treating all four alike would turn some into negatives.
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"ycck adobe inverted", EncodeCmykJpeg(make(true), w, h, JCS_YCCK, true)},
      {"cmyk adobe inverted", EncodeCmykJpeg(make(true), w, h, JCS_CMYK, true)},
      {"cmyk no marker plain",
       EncodeCmykJpeg(make(false), w, h, JCS_CMYK, false)},
      {"turbojpeg cmyk", EncodeJpeg(make(true), w, h, TJPF_CMYK, TJSAMP_444)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult d = Decode(c.data);
    ASSERT_TRUE(d.image) << d.image.error().message();
    EXPECT_EQ(d.image->kind, Image::Kind::kNRGBA8);
    EXPECT_TRUE(Near(PixelAt(*d.image, 3, 4), left_rgb, 4));
    EXPECT_TRUE(Near(PixelAt(*d.image, 12, 4), right_rgb, 4));
  }
}

// A reduced decode picks the smallest reduction that still meets both
// bounds, rounds odd sides up as the decoder does, and keeps the picture's
// colours (in colour, gray and CMYK alike).
TEST(DecodeJpegTest, AtLeastPicksTheSmallestReductionThatMeetsTheBounds) {
  const int w = 100, h = 60;
  const Pixels rgba = Gradient(w, h);
  Pixels gray(static_cast<size_t>(w) * h), cmyk(rgba.size());
  for (size_t i = 0; i < gray.size(); ++i) {
    gray[i] = rgba[i * 4];
    // Inverted ink that the decoder turns back into the gradient.
    for (int c = 0; c < 3; ++c) cmyk[i * 4 + c] = rgba[i * 4 + c];
    cmyk[i * 4 + 3] = 255;
  }
  const struct {
    const char* name;
    std::string data;
  } pictures[] = {
      {"4:2:0", EncodeJpeg(rgba, w, h, TJPF_RGBA, TJSAMP_420)},
      {"gray", EncodeJpeg(gray, w, h, TJPF_GRAY, TJSAMP_GRAY)},
      {"cmyk", EncodeCmykJpeg(cmyk, w, h, JCS_CMYK, true)},
  };
  const struct {
    int min_w, min_h, want_w, want_h;
  } bounds[] = {
      {0, 0, 100, 60},      // no bound
      {-5, 8, 100, 60},     // one bound missing
      {13, 8, 13, 8},       // 1/8, both sides rounded up
      {14, 8, 25, 15},      // width too small at 1/8
      {25, 16, 50, 30},     // height too small at 1/4
      {50, 30, 50, 30},     // exactly 1/2
      {51, 1, 100, 60},     // more than half: full size
      {500, 500, 100, 60},  // more than the picture: full size
  };
  for (const auto& p : pictures) {
    for (const auto& b : bounds) {
      SCOPED_TRACE(::testing::Message()
                   << p.name << " at least " << b.min_w << "x" << b.min_h);
      base::Result<Image> img = DecodeJPEGAtLeast(p.data, b.min_w, b.min_h);
      ASSERT_TRUE(img) << img.error().message();
      ASSERT_EQ(img->width, b.want_w);
      ASSERT_EQ(img->height, b.want_h);
      // The middle pixel against the source pixel under its centre.
      const int x = img->width / 2, y = img->height / 2;
      const int sx = (2 * x + 1) * w / (2 * img->width);
      const int sy = (2 * y + 1) * h / (2 * img->height);
      const uint8_t* want = &rgba[(static_cast<size_t>(sy) * w + sx) * 4];
      const Px expect = img->kind == Image::Kind::kGray8
                            ? Px{want[0], want[0], want[0], 255}
                            : Px{want[0], want[1], want[2], 255};
      EXPECT_TRUE(Near(PixelAt(*img, x, y), expect, 12));
    }
  }
  EXPECT_FALSE(DecodeJPEGAtLeast(pictures[0].data.substr(0, 200), 13, 8));
}

// Junk between SOI and the next marker: DetectFormat does not see a JPEG,
// the generic decoder does (libjpeg skips the junk with a warning), and the
// format stays unknown.
TEST(DecodeTest, GenericDecoderKeepsFormatUnknown) {
  std::string jpeg =
      EncodeJpeg(Gradient(16, 16), 16, 16, TJPF_RGBA, TJSAMP_444);
  // The two zero bytes land right after the start marker, so the third byte is no longer FF and
  // the signature test fails, while the rest of the JPEG stays intact.
  std::string junk =
      jpeg.substr(0, 2) + std::string("\x00\x00", 2) + jpeg.substr(2);
  ASSERT_EQ(DetectFormat(junk), Format::kUnknown);
  DecodeResult d = Decode(junk);
  EXPECT_EQ(d.format, Format::kUnknown);
  ASSERT_TRUE(d.image) << d.image.error().message();
  EXPECT_EQ(d.image->width, 16);

  // A JPEG cut to 11 bytes is unknown and fails in the generic decoder.
  d = Decode(jpeg.substr(0, 11));
  EXPECT_EQ(d.format, Format::kUnknown);
  EXPECT_FALSE(d.image);

  // Bytes of no known kind.
  d = Decode(std::string("\x00\x01\x02\x03 not a picture at all", 26));
  EXPECT_EQ(d.format, Format::kUnknown);
  ASSERT_FALSE(d.image);
  EXPECT_EQ(d.image.error().message(), "无法识别的图片格式");
}

// ------------------------------------------------------------ vector

// A bare metafile header (type, header words, version, size in words,
// objects, largest record, parameters) followed by the end record.
std::string WmfHeader(uint16_t type, uint16_t words, uint16_t version) {
  std::string s;
  for (uint16_t v : {type, words, version}) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  // The sizes are in 16-bit words and match the bytes made here: an 18-byte header, which is the 9
  // words the callers pass, and a 6-byte end record give 24 bytes, or 12 words (0x0C). The largest
  // record is 3 words.
  s += std::string("\x0C\0\0\0\0\0\x03\0\0\0\0\0", 12);
  s += std::string("\x03\0\0\0\0\0", 6);  // META_EOF
  return s;
}

TEST(VectorFormatTest, WmfAndSvgAreDetectedAndNeverDecoded) {
  const std::string placeable =
      std::string(
          "\xD7\xCD\xC6\x9A\0\0\0\0\0\0\x40\x01\xF0\0\xA0\x05"
          "\0\0\0\0\x31\x6D",
          22) +
      WmfHeader(1, 9, 0x0300);
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Accepted headers stand beside near misses that change one thing: type, header length, version,
  // or 17 of the 18 bytes. For SVG, what counts is the root element, found behind any prologue. In
  // the last case the comment pushes the root more than kMaxSVGPrologueBytes into the data, so the
  // search gives up.
  struct {
    const char* name;
    std::string data;
    Format want;
  } cases[] = {
      {"placeable WMF", placeable, Format::kWmf},
      {"bare WMF in memory, version 3", WmfHeader(1, 9, 0x0300), Format::kWmf},
      {"bare WMF on disk, version 1", WmfHeader(2, 9, 0x0100), Format::kWmf},
      {"WMF header type 3", WmfHeader(3, 9, 0x0300), Format::kUnknown},
      {"WMF header of 8 words", WmfHeader(1, 8, 0x0300), Format::kUnknown},
      {"WMF header version 0x0200", WmfHeader(1, 9, 0x0200), Format::kUnknown},
      {"WMF header cut at 17 bytes", WmfHeader(1, 9, 0x0300).substr(0, 17),
       Format::kUnknown},
      {"svg", svg, Format::kSvg},
      {"svg after declaration, comment, doctype and white space",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
       "<!-- Generator: a drawing program -> \"quoted\" -->\n"
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"svg11.dtd\" [\n"
       "  <!ENTITY ns \"http://www.w3.org/2000/svg\">\n]>\n\t"
       "<svg version=\"1.1\"><rect/></svg>",
       Format::kSvg},
      {"svg with a namespace prefix",
       "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"/>", Format::kSvg},
      {"svg in UTF-16",
       [] {
         // Little-endian UTF-16 with its byte order mark. ASCII text turns into UTF-16 by
         // following each character with a zero byte.
         std::string s("\xFF\xFE", 2);
         for (char c : std::string("<?xml version=\"1.0\"?><svg/>")) {
           s.push_back(c);
           s.push_back('\0');
         }
         return s;
       }(),
       Format::kSvg},
      {"other XML root", "<?xml version=\"1.0\"?><html><svg/></html>",
       Format::kUnknown},
      {"root named svgx", "<svgx xmlns=\"http://www.w3.org/2000/svg\"/>",
       Format::kUnknown},
      {"text before the root", "hello <svg xmlns=\"x\"/>", Format::kUnknown},
      {"unclosed comment", "<!-- <svg xmlns=\"x\"/>", Format::kUnknown},
      {"svg after the prologue limit",
       "<!--" + std::string(kMaxSVGPrologueBytes, ' ') + "--><svg/>",
       Format::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectFormat(c.data), c.want);
    DecodeResult d = Decode(c.data);
    EXPECT_EQ(d.format, c.want);
    ASSERT_FALSE(d.image);
    if (c.want == Format::kWmf) {
      EXPECT_EQ(d.image.error().message(), "WMF为矢量图，不按位图解码");
    } else if (c.want == Format::kSvg) {
      EXPECT_EQ(d.image.error().message(), "SVG为矢量图，不按位图解码");
    }
    // The recognised formats in this table are WMF and SVG, so being vector and being known
    // coincide here. That does not hold in general, as the two checks after the loop show.
    EXPECT_EQ(IsVectorFormat(c.want), c.want != Format::kUnknown);
  }
  // EMF may wrap a bitmap that Decode can return, so it is not ruled out up front as WMF and SVG
  // are.
  EXPECT_FALSE(IsVectorFormat(Format::kEmf));
  EXPECT_FALSE(IsVectorFormat(Format::kPng));
}

// ------------------------------------------------------------ PNG

TEST(DecodePngTest, ColourTypesAndDepths) {
  // A 3x2 picture; expected decoded pixels per case.
  const png_color_16 gray_trns{0, 0, 0, 0, 0x40};  // gray 0x40 transparent
  struct Case {
    const char* name;
    PngSpec spec;
    Image::Kind kind;
    std::vector<Px> want;  // 6 pixels, row by row
  };
  std::vector<Case> cases;
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_RGBA, 8);
    s.rows = {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
              10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 255};
    cases.push_back({"rgba8",
                     s,
                     Image::Kind::kNRGBA8,
                     {{255, 0, 0, 255},
                      {0, 255, 0, 128},
                      {0, 0, 255, 0},
                      {10, 20, 30, 40},
                      {50, 60, 70, 80},
                      {90, 100, 110, 255}}});
    s.interlace = true;
    // The new case reuses the expected pixels of the one before it: interlacing changes the order
    // in the file, not the picture. The temporary Case copies them before push_back can move the
    // vector's storage.
    cases.push_back(
        {"rgba8 interlaced", s, Image::Kind::kNRGBA8, cases.back().want});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_RGB, 8);
    s.rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    cases.push_back({"rgb8",
                     s,
                     Image::Kind::kNRGBA8,
                     {{1, 2, 3, 255},
                      {4, 5, 6, 255},
                      {7, 8, 9, 255},
                      {10, 11, 12, 255},
                      {13, 14, 15, 255},
                      {16, 17, 18, 255}}});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_RGB, 16);
    // High bytes 0x12.., low bytes that must not round up.
    s.rows = {0x12, 0xFF, 0x34, 0xFF, 0x56, 0xFF, 0,    0,    0,
              0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0xFF, 0x02,
              0xFF, 0x03, 0xFF, 0,    0,    0,    0,    0,    0};
    cases.push_back({"rgb16 keeps the high byte",
                     s,
                     Image::Kind::kNRGBA8,
                     {{0x12, 0x34, 0x56, 255},
                      {0, 0, 0, 255},
                      {255, 255, 255, 255},
                      {0x80, 0x80, 0x80, 255},
                      {1, 2, 3, 255},
                      {0, 0, 0, 255}}});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_GRAY, 8);
    s.rows = {0, 0x40, 0x80, 0xC0, 0xFF, 7};
    cases.push_back({"gray8",
                     s,
                     Image::Kind::kGray8,
                     {{0, 0, 0, 255},
                      {0x40, 0x40, 0x40, 255},
                      {0x80, 0x80, 0x80, 255},
                      {0xC0, 0xC0, 0xC0, 255},
                      {255, 255, 255, 255},
                      {7, 7, 7, 255}}});
    // Making one gray value transparent adds an alpha channel, so the result switches from kGray8
    // to kNRGBA8. The matching pixel keeps its colour 0x40 and gets alpha 0.
    s.trns_color = &gray_trns;
    cases.push_back({"gray8 with tRNS",
                     s,
                     Image::Kind::kNRGBA8,
                     {{0, 0, 0, 255},
                      {0x40, 0x40, 0x40, 0},
                      {0x80, 0x80, 0x80, 255},
                      {0xC0, 0xC0, 0xC0, 255},
                      {255, 255, 255, 255},
                      {7, 7, 7, 255}}});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_GRAY, 16);
    // Samples are big-endian pairs cut to their high byte: 0xABCD gives 0xAB, and 0x00FF gives 0
    // where rounding would give 1.
    s.rows = {0xAB, 0xCD, 0, 0xFF, 0xFF, 0, 1, 2, 3, 4, 5, 6};
    cases.push_back({"gray16",
                     s,
                     Image::Kind::kGray8,
                     {{0xAB, 0xAB, 0xAB, 255},
                      {0, 0, 0, 255},
                      {0xFF, 0xFF, 0xFF, 255},
                      {1, 1, 1, 255},
                      {3, 3, 3, 255},
                      {5, 5, 5, 255}}});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_GRAY, 1);
    // Rows start on a byte boundary and use the top bits first, so 101 in the first byte is white,
    // black, white and the other five bits are padding. A set bit has to be scaled to 255, not
    // left at 1.
    s.rows = {0b10100000, 0b01000000};
    cases.push_back({"gray1",
                     s,
                     Image::Kind::kGray8,
                     {{255, 255, 255, 255},
                      {0, 0, 0, 255},
                      {255, 255, 255, 255},
                      {0, 0, 0, 255},
                      {255, 255, 255, 255},
                      {0, 0, 0, 255}}});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
    s.rows = {10, 255, 20, 0, 30, 128, 40, 1, 50, 2, 60, 3};
    cases.push_back({"gray alpha",
                     s,
                     Image::Kind::kNRGBA8,
                     {{10, 10, 10, 255},
                      {20, 20, 20, 0},
                      {30, 30, 30, 128},
                      {40, 40, 40, 1},
                      {50, 50, 50, 2},
                      {60, 60, 60, 3}}});
  }
  {
    PngSpec s = Png(3, 2, PNG_COLOR_TYPE_PALETTE, 4);
    s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    // Two indexes a byte, high half first: 0x01 0x20 is 0, 1, 2 and then padding, 0x21 0x00 is 2,
    // 1, 0 and then padding.
    s.rows = {0x01, 0x20, 0x21, 0x00};
    cases.push_back({"palette4",
                     s,
                     Image::Kind::kNRGBA8,
                     {{255, 0, 0, 255},
                      {0, 255, 0, 255},
                      {0, 0, 255, 255},
                      {0, 0, 255, 255},
                      {0, 255, 0, 255},
                      {255, 0, 0, 255}}});
    s.trns_alpha = {0, 100};
    cases.push_back({"palette4 tRNS",
                     s,
                     Image::Kind::kNRGBA8,
                     {{255, 0, 0, 0},
                      {0, 255, 0, 100},
                      {0, 0, 255, 255},
                      {0, 0, 255, 255},
                      {0, 255, 0, 100},
                      {255, 0, 0, 0}}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult d = Decode(EncodePng(c.spec));
    EXPECT_EQ(d.format, Format::kPng);
    ASSERT_TRUE(d.image) << d.image.error().message();
    ASSERT_EQ(d.image->kind, c.kind);
    ASSERT_EQ(d.image->width, 3);
    ASSERT_EQ(d.image->height, 2);
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(Near(PixelAt(*d.image, i % 3, i / 3), c.want[i], 0)) << i;
    }
  }
}

// ------------------------------------------------------------ GIF

TEST(DecodeGifTest, FirstFrameOnly) {
  const std::vector<GifColorType> global = {
      {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const std::vector<GifColorType> local = {
      {9, 9, 9}, {200, 100, 50}, {1, 2, 3}, {4, 5, 6}};
  auto frame = [](int left, int top, int w, int h) {
    GifFrame f;
    f.left = left;
    f.top = top;
    f.w = w;
    f.h = h;
    f.index.resize(w * h);
    // Row y holds colour y % 4, so row order is visible.
    for (int y = 0; y < h; ++y) {
      // Column 0 runs one colour ahead of its row: row 2 holds 3, 2, 2 and so on. That marks the
      // left edge, so a sideways shift shows up as well as a wrong row order.
      for (int x = 0; x < w; ++x) f.index[y * w + x] = (y + (x == 0)) % 4;
    }
    return f;
  };
  auto expect_rows = [](const Image& img, const std::vector<GifColorType>& map,
                        int transparent) {
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        // The same formula as in frame(), in coordinates of the decoded picture. The frame at
        // offset (3, 2) therefore passes only if the result starts at the frame's own corner
        // instead of the screen's.
        int idx = (y + (x == 0)) % 4;
        Px want = idx == transparent
                      ? Px{0, 0, 0, 0}
                      : Px{map[idx].Red, map[idx].Green, map[idx].Blue, 255};
        if (!Near(PixelAt(img, x, y), want, 0)) {
          ADD_FAILURE() << "pixel " << x << "," << y;
          // One wrong index tends to spoil the whole picture, so the first bad pixel is reported
          // and the rest is skipped.
          return;
        }
      }
    }
  };

  struct {
    const char* name;
    std::vector<GifFrame> frames;
    bool global;
    std::vector<GifColorType> want_map;
    int w, h, transparent;
  } cases[] = {
      {"global map", {frame(0, 0, 10, 9)}, true, global, 10, 9, -1},
      {"local map wins",
       {[&] {
         auto f = frame(0, 0, 10, 9);
         f.local = local;
         return f;
       }()},
       true,
       local,
       10,
       9,
       -1},
      {"local map only",
       {[&] {
         auto f = frame(0, 0, 10, 9);
         f.local = local;
         return f;
       }()},
       false,
       local,
       10,
       9,
       -1},
      {"interlaced",
       {[&] {
         // 19 lines are enough for all four interlace passes to have several rows. They also run
         // past the 9-line screen, and the result is still expected to have the frame's size.
         auto f = frame(0, 0, 7, 19);
         f.interlace = true;
         return f;
       }()},
       true,
       global,
       7,
       19,
       -1},
      {"transparent index",
       {[&] {
         auto f = frame(0, 0, 10, 9);
         f.transparent = 2;
         return f;
       }()},
       true,
       global,
       10,
       9,
       2},
      {"offset smaller frame", {frame(3, 2, 4, 5)}, true, global, 4, 5, -1},
      {"second frame ignored",
       {frame(0, 0, 10, 9),
        [&] {
          auto f = frame(0, 0, 10, 9);
          f.local = local;
          return f;
        }()},
       true,
       global,
       10,
       9,
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string gif = EncodeGif(
        10, 9, c.global ? global : std::vector<GifColorType>{}, c.frames);
    DecodeResult d = Decode(gif);
    EXPECT_EQ(d.format, Format::kGif);
    ASSERT_TRUE(d.image) << d.image.error().message();
    EXPECT_EQ(d.image->kind, Image::Kind::kNRGBA8);
    ASSERT_EQ(d.image->width, c.w);
    ASSERT_EQ(d.image->height, c.h);
    expect_rows(*d.image, c.want_map, c.transparent);
  }

  // No colour map anywhere (giflib will not write that: drop the global
  // map after the fact).
  std::string bare = EncodeGif(4, 4, global, {frame(0, 0, 4, 4)});
  // The flags byte follows the 6-byte signature and the 4 bytes of screen size. Its top bit
  // announces a global map, which would start at offset 13. Both the bit and the 12 map bytes have
  // to go, or the decoder would read image data at the wrong place.
  bare[10] = static_cast<char>(bare[10] & 0x7F);
  bare.erase(13, 4 * 3);
  DecodeResult d = Decode(bare);
  ASSERT_FALSE(d.image);
  EXPECT_EQ(d.image.error().message(), "GIF: 缺少调色板");
}

// ------------------------------------------------------------ TIFF

TEST(DecodeTiffTest, ByteOrdersDepthsAndAlpha) {
  const int w = 5, h = 3;
  Pixels rgb(w * h * 3), gray(w * h), rgba(w * h * 4);
  std::vector<uint16_t> rgb16(w * h * 3);
  for (int i = 0; i < w * h; ++i) {
    rgb[i * 3] = static_cast<uint8_t>(i * 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(255 - i * 16);
    rgb[i * 3 + 2] = 77;
    gray[i] = static_cast<uint8_t>(i * 17);
    rgba[i * 4] = 200;
    rgba[i * 4 + 1] = 100;
    rgba[i * 4 + 2] = 50;
    // Pixel 0 is transparent, pixel 1 half transparent and the rest opaque, so one picture covers
    // the three ways alpha can act on colour.
    rgba[i * 4 + 3] = i == 0 ? 0 : i == 1 ? 128 : 255;
    for (int c = 0; c < 3; ++c) {
      // Multiplying by 257 repeats the byte: 77 becomes 19789, or 0x4D4D. Reducing it to 8 bits
      // gives exactly 77 again, so the 16-bit case can share the 8-bit expectations with no
      // tolerance.
      rgb16[i * 3 + c] = static_cast<uint16_t>(rgb[i * 3 + c] * 257);
    }
  }
  Pixels rgb16_bytes(rgb16.size() * 2);
  // Copies the samples in host order, which is what TiffSpec wants for 16-bit data even when the
  // file is big-endian.
  std::memcpy(rgb16_bytes.data(), rgb16.data(), rgb16_bytes.size());

  struct {
    const char* name;
    TiffSpec spec;
    Image::Kind kind;
    int tol;  // unpremultiplying half-transparent colour loses a little
  } cases[] = {
      {"rgb lzw little-endian",
       {w, h, 3, 8, PHOTOMETRIC_RGB, -1, false, COMPRESSION_LZW, rgb},
       Image::Kind::kNRGBA8,
       0},
      {"rgb big-endian",
       {w, h, 3, 8, PHOTOMETRIC_RGB, -1, true, COMPRESSION_NONE, rgb},
       Image::Kind::kNRGBA8,
       0},
      {"rgb 16-bit big-endian",
       {w, h, 3, 16, PHOTOMETRIC_RGB, -1, true, COMPRESSION_NONE, rgb16_bytes},
       Image::Kind::kNRGBA8,
       0},
      {"gray",
       {w, h, 1, 8, PHOTOMETRIC_MINISBLACK, -1, false, COMPRESSION_DEFLATE,
        gray},
       Image::Kind::kGray8,
       0},
      {"unassociated alpha",
       {w, h, 4, 8, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA, false,
        COMPRESSION_LZW, rgba},
       Image::Kind::kNRGBA8,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tiff = EncodeTiff(c.spec);
    DecodeResult d = Decode(tiff);
    EXPECT_EQ(d.format, Format::kTiff);
    ASSERT_TRUE(d.image) << d.image.error().message();
    ASSERT_EQ(d.image->kind, c.kind);
    ASSERT_EQ(d.image->width, w);
    ASSERT_EQ(d.image->height, h);
    for (int i = 0; i < w * h; ++i) {
      Px want;
      if (c.spec.spp == 1) {
        want = {gray[i], gray[i], gray[i], 255};
      } else if (c.spec.spp == 4) {
        want = {rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]};
        // Multiplying by an alpha of 0 wipes out the colour, so nothing of 200, 100, 50 can come
        // back. At alpha 128, 200 is held as about 100 and comes back as 199 or 200, hence the
        // tolerance of 1 in that case.
        if (want.a == 0) want = {0, 0, 0, 0};
      } else {
        want = {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], 255};
      }
      EXPECT_TRUE(Near(PixelAt(*d.image, i % w, i / w), want, c.tol)) << i;
    }
  }
}

// ------------------------------------------------------------ BMP

TEST(DecodeBmpTest, DepthsRowOrderAndRle) {
  // 2x2, bottom-up: the first stored row is the bottom row.
  std::string rows24 = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) +
                       std::string("\x0A\x0B\x0C\x0D\x0E\x0F\0\0", 8);
  // BMP stores blue first, so 01 02 03 reads as red 3, green 2, blue 1. Four-byte pixels need no
  // row padding, unlike the 24-bit rows above, where 6 bytes are filled up to 8.
  std::string rows32(
      "\x01\x02\x03\x00\x04\x05\x06\x00"
      "\x0A\x0B\x0C\x00\x0D\x0E\x0F\x00",
      16);
  std::string palette("\x00\x00\xFF\x00\x00\xFF\x00\x00", 8);  // red, green
  // Two indexes and two bytes of padding a row. The first stored row is the bottom one, red then
  // green, so the top row reads green, red.
  std::string rows8("\x00\x01\0\0\x01\x00\0\0", 8);
  struct {
    const char* name;
    std::string data;
    std::vector<Px> want;  // top-left, top-right, bottom-left, bottom-right
  } cases[] = {
      {"24-bit bottom-up",
       MakeBmp(2, 2, 24, rows24),
       {{12, 11, 10, 255}, {15, 14, 13, 255}, {3, 2, 1, 255}, {6, 5, 4, 255}}},
      {"24-bit top-down",
       MakeBmp(2, -2, 24, rows24),
       {{3, 2, 1, 255}, {6, 5, 4, 255}, {12, 11, 10, 255}, {15, 14, 13, 255}}},
      {"32-bit zero alpha is opaque",
       MakeBmp(2, 2, 32, rows32),
       {{12, 11, 10, 255}, {15, 14, 13, 255}, {3, 2, 1, 255}, {6, 5, 4, 255}}},
      {"8-bit palette",
       MakeBmp(2, 2, 8, rows8, 0, palette),
       {{0, 255, 0, 255},
        {255, 0, 0, 255},
        {255, 0, 0, 255},
        {0, 255, 0, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeResult d = Decode(c.data);
    EXPECT_EQ(d.format, Format::kBmp);
    ASSERT_TRUE(d.image) << d.image.error().message();
    EXPECT_EQ(d.image->kind, Image::Kind::kNRGBA8);
    ASSERT_EQ(d.image->width, 2);
    ASSERT_EQ(d.image->height, 2);
    EXPECT_TRUE(Near(PixelAt(*d.image, 0, 0), c.want[0], 0));
    EXPECT_TRUE(Near(PixelAt(*d.image, 1, 0), c.want[1], 0));
    EXPECT_TRUE(Near(PixelAt(*d.image, 0, 1), c.want[2], 0));
    EXPECT_TRUE(Near(PixelAt(*d.image, 1, 1), c.want[3], 0));
  }

  // RLE8 (an end-of-bitmap code only) is refused plainly.
  DecodeResult d =
      Decode(MakeBmp(2, 2, 8, std::string("\0\x01", 2), 1, palette));
  EXPECT_EQ(d.format, Format::kBmp);
  ASSERT_FALSE(d.image);
  EXPECT_EQ(d.image.error().message(), "BMP: 不支持RLE压缩的位图");

  // "BM" and nothing of a bitmap: still BMP, and the BMP decoder's error.
  d = Decode("BMthis is not a bitmap at all");
  EXPECT_EQ(d.format, Format::kBmp);
  ASSERT_FALSE(d.image);
  // The header fields here are just text read as numbers, so which check rejects them is left
  // open; the error only has to carry the decoder's prefix.
  EXPECT_EQ(d.image.error().message().rfind("BMP: ", 0), 0u)
      << d.image.error().message();
}

// ------------------------------------------------------------ hostile input

// One valid picture of each format, for the hostile-input tests.
std::vector<std::pair<std::string, std::string>> Samples() {
  const int w = 40, h = 30;
  Pixels rgba = Gradient(w, h);
  PngSpec png = Png(w, h, PNG_COLOR_TYPE_RGBA, 8);
  png.rows = rgba;
  GifFrame f;
  f.w = w;
  f.h = h;
  f.index.resize(w * h);
  for (int i = 0; i < w * h; ++i) f.index[i] = static_cast<uint8_t>(i % 4);
  Pixels rgb(w * h * 3);
  for (int i = 0; i < w * h; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
  std::string bmp_rows;
  for (int y = 0; y < h; ++y) {
    // A row is 40 * 3 = 120 bytes, already a multiple of 4, so it needs no padding. Another width
    // could need some.
    for (int x = 0; x < w; ++x)
      bmp_rows += std::string(3, static_cast<char>(x));
  }
  // The JPEG has to stay first, since later tests take it with front(), and the names are looked
  // up by the oversize test. All samples are 40 by 30, a size the header test expects.
  return {
      {"jpeg", EncodeJpeg(rgba, w, h, TJPF_RGBA, TJSAMP_420)},
      {"png", EncodePng(png)},
      {"gif",
       EncodeGif(w, h, {{0, 0, 0}, {9, 9, 9}, {99, 99, 99}, {255, 255, 255}},
                 {f})},
      {"bmp", MakeBmp(w, h, 24, bmp_rows)},
      {"tiff", EncodeTiff({w, h, 3, 8, PHOTOMETRIC_RGB, -1, false,
                           COMPRESSION_LZW, rgb})},
  };
}

TEST(DecodeHostileTest, TruncatedPicturesFail) {
  for (const auto& [name, data] : Samples()) {
    // The whole file must decode first; otherwise a failure after the cut would prove nothing. The
    // cuts range from little more than a signature to three quarters of the file, and a partly
    // decoded picture does not count as success.
    ASSERT_TRUE(Decode(data).image) << name;
    for (size_t cut :
         {size_t{12}, size_t{30}, data.size() / 2, data.size() * 3 / 4}) {
      DecodeResult d = Decode(data.substr(0, cut));
      EXPECT_FALSE(d.image) << name << " cut at " << cut;
    }
  }
}

// A JPEG whose data ends early is an error whatever the size it declares.
// libjpeg words the warning differently for a large picture ("premature end
// of data segment") than for a small one; the decoder goes by the warning's
// code, and stops at it instead of decoding gray padding.
TEST(DecodeHostileTest, JpegCutShortFailsWhateverItsSize) {
  const std::string jpeg = Samples().front().second;
  for (uint16_t side : {uint16_t{40}, uint16_t{4000}, uint16_t{15000}}) {
    std::string j = jpeg.substr(0, jpeg.size() - 40);
    const size_t sof = j.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (int at : {5, 7}) {
      j[sof + at] = static_cast<char>(side >> 8);
      j[sof + at + 1] = static_cast<char>(side & 0xFF);
    }
    base::Result<Image> img = DecodeJPEG(j);
    ASSERT_FALSE(img) << side;
    EXPECT_NE(img.error().message().find("图片数据不完整"), std::string::npos)
        << side << ": " << img.error().message();
    EXPECT_EQ(img.error().message(base::Lang::kEn),
              "JPEG: the picture data is incomplete (the file is cut off or "
              "damaged)")
        << side;
  }
}

// The size the decoders would allocate is read from the header alone, also
// for a picture whose data is cut short or whose declared size is huge.
TEST(DecodeHostileTest, DecodedPixelsFromTheHeader) {
  for (const auto& [name, data] : Samples()) {
    EXPECT_EQ(DecodedPixels(data), 40 * 30) << name;
    // Half a file may be too little to find the size, so no answer is accepted here, but any
    // answer that is given must still be 1200.
    EXPECT_EQ(DecodedPixels(data.substr(0, data.size() / 2)).value_or(40 * 30),
              40 * 30)
        << name;
  }
  std::string jpeg = Samples().front().second;
  jpeg.resize(jpeg.size() - 40);
  const size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(15000 >> 8);
  jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(15000 & 0xFF);
  EXPECT_EQ(DecodedPixels(jpeg), int64_t{15000} * 15000);
  EXPECT_EQ(DecodedPixels("not a picture at all"), std::nullopt);
}

// Flipped bytes anywhere: an image or an error, never a crash (the sanitizer
// build makes this bite).
TEST(DecodeHostileTest, CorruptBytesNeverCrash) {
  // A fixed seed makes the damage the same on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after short periods, so they are dropped
    // before the modulo operations below use the value. The multiplication wraps, which is well
    // defined for unsigned integers.
    return seed >> 8;
  };
  for (const auto& [name, data] : Samples()) {
    for (int round = 0; round < 150; ++round) {
      std::string bad = data;
      int flips = 1 + next() % 4;
      for (int i = 0; i < flips; ++i) {
        // The right side of an assignment is evaluated first in C++17, so the new byte is drawn
        // before the position. The new value can equal the old one, leaving that byte as it was.
        bad[next() % bad.size()] = static_cast<char>(next());
      }
      DecodeResult d = Decode(bad);
      if (d.image) {
        // Damage that goes unnoticed is acceptable, but an image that is returned must still have
        // a buffer matching its declared size, since readers index by stride and height.
        EXPECT_FALSE(d.image->Empty()) << name;
        EXPECT_EQ(d.image->pix.size(), d.image->Stride() * d.image->height)
            << name;
      }
    }
  }
}

// A PNG's text is metadata the pixels do not need: a picture of a few pixels
// carrying 20 MB of text (more than any chunk the decoder keeps may take)
// decodes as the picture it is.
TEST(DecodeHostileTest, PngTextChunksAreSkipped) {
  std::string p;
  for (const auto& [name, data] : Samples()) {
    if (name == "png") p = data;
  }
  ASSERT_GT(p.size(), 33u);
  std::string chunk =
      "tEXt" + std::string("Comment") + '\0' + std::string(20 << 20, 'x');
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), chunk.size());
  std::string framed;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) framed += static_cast<char>(v >> (24 - 8 * i));
  };
  put32(static_cast<uint32_t>(chunk.size() - 4));
  framed += chunk;
  put32(static_cast<uint32_t>(crc));
  const std::string with_text = p.substr(0, 33) + framed + p.substr(33);

  DecodeResult plain = Decode(p);
  DecodeResult texted = Decode(with_text);
  ASSERT_TRUE(plain.image);
  ASSERT_TRUE(texted.image) << texted.image.error().message();
  EXPECT_EQ(texted.image->pix, plain.image->pix);
}

// Declared sizes beyond the limits are refused from the header, before any
// pixel memory is allocated (the pictures below hold almost no data).
TEST(DecodeHostileTest, OversizedDeclarationsRefused) {
  auto samples = Samples();
  auto find = [&](const char* name) {
    for (auto& s : samples) {
      if (s.first == name) return s.second;
    }
    return std::string();
  };
  // JPEG: patch the SOF0 height/width (big-endian).
  auto jpeg_size = [&](uint16_t w, uint16_t h) {
    std::string j = find("jpeg");
    size_t sof = j.find("\xFF\xC0");
    // Offsets count from the marker: height at 5 and 6, width at 7 and 8. The lookup returns a
    // copy, so one case's patch does not reach another.
    j[sof + 5] = static_cast<char>(h >> 8);
    j[sof + 6] = static_cast<char>(h & 0xFF);
    j[sof + 7] = static_cast<char>(w >> 8);
    j[sof + 8] = static_cast<char>(w & 0xFF);
    return j;
  };
  // PNG: rewrite IHDR with a valid CRC.
  auto png_size = [&](uint32_t w, uint32_t h) {
    std::string p = find("png");
    for (int i = 0; i < 4; ++i) {
      p[16 + i] = static_cast<char>(w >> (24 - 8 * i));
      p[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12, and is
    // stored right behind them at 29. Without renewing it, the file would be refused for its
    // checksum before its size mattered.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(&p[12]), 17);
    for (int i = 0; i < 4; ++i)
      p[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return p;
  };
  // GIF: the image descriptor follows the 4-colour global map.
  auto gif_size = [&](uint16_t w, uint16_t h) {
    std::string g = find("gif");
    // Signature, screen descriptor and four map colours put the image descriptor at 25. This holds
    // because the sample has no extension in between, which the comma check confirms. Width and
    // height follow the comma and the two position fields.
    size_t desc = 6 + 7 + 4 * 3;
    EXPECT_EQ(g[desc], ',');
    Put16(g, desc + 5, w);
    Put16(g, desc + 7, h);
    return g;
  };
  auto bmp_size = [&](int32_t w, int32_t h) {
    return MakeBmp(w, h, 24, std::string(64, '\0'));
  };
  // Two limits are tested apart. 100000 breaks the limit for one side, while 20000 squared passes
  // it and fails on 400 million pixels. 50000 squared is 2.5 billion, more than a signed 32-bit
  // int holds, so the count needs wider arithmetic. The top-down bitmap is reported with its
  // height as a positive number.
  struct {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"jpeg 65000 square", jpeg_size(65000, 65000),
       "JPEG: 图片尺寸 65000x65000 超出上限（每边最多 60000 像素）"},
      {"jpeg pixel count", jpeg_size(20000, 20000),
       "JPEG: 图片尺寸 20000x20000 超出上限（最多 250000000 像素）"},
      {"png 100000 square", png_size(100000, 100000),
       "PNG: 图片尺寸 100000x100000 超出上限（每边最多 60000 像素）"},
      {"png pixel count", png_size(50000, 50000),
       "PNG: 图片尺寸 50000x50000 超出上限（最多 250000000 像素）"},
      {"gif 65535 square", gif_size(65535, 65535),
       "GIF: 图片尺寸 65535x65535 超出上限（每边最多 60000 像素）"},
      {"bmp 100000 square", bmp_size(100000, 100000),
       "BMP: 图片尺寸 100000x100000 超出上限（每边最多 60000 像素）"},
      {"bmp top-down 100000", bmp_size(100000, -100000),
       "BMP: 图片尺寸 100000x100000 超出上限（每边最多 60000 像素）"},
      {"tiff 100000 square", MakeBareTiff(100000, 100000, 16),
       "TIFF: 图片尺寸 100000x100000 超出上限（每边最多 60000 像素）"},
      {"tiff pixel count", MakeBareTiff(20000, 20000, 16),
       "TIFF: 图片尺寸 20000x20000 超出上限（最多 250000000 像素）"},
  };
  for (const auto& c : cases) {
    DecodeResult d = Decode(c.data);
    ASSERT_FALSE(d.image) << c.name;
    EXPECT_EQ(d.image.error().message(), c.want) << c.name;
  }
  // The bare TIFF itself is sound at a small size.
  DecodeResult d = Decode(MakeBareTiff(4, 4, 16));
  // Four by four gray pixels take exactly the 16 strip bytes supplied, so the refusals of the
  // larger bare TIFFs come from their size and not from a malformed directory.
  ASSERT_TRUE(d.image) << d.image.error().message();
  EXPECT_EQ(d.image->kind, Image::Kind::kGray8);
}

}  // namespace
}  // namespace imgproc
