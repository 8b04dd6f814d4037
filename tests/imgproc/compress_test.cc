/*
 * Exercises picture compression end to end, with inputs built in memory instead of read from disk.
 * Photo and Flat make the pixels, and Jpeg, Png and Gif encode them. Compress runs on those bytes,
 * and the tests then walk the output's markers or chunks, or decode it again with MustDecode. Many
 * inputs carry zero bytes after the end of the picture: decoding still works, but the source
 * becomes so long that the new encoding wins the size comparison and can be inspected. The last
 * test repeats jobs on several threads and compares the bytes with single-threaded results.
 */
#include "imgproc/compress.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "imgproc/decode.h"
#include "imgproc/stripmeta.h"
#include "testing/package.h"

namespace imgproc {
namespace {

// A photo-like picture: smooth colour gradients with grain.
Image Photo(int w, int h, unsigned seed = 1) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  // The standard fixes the sequence of minstd_rand, so a seed gives the same pixels on every run
  // and platform.
  std::minstd_rand rng(seed);
  // Yields -20 to 20. Each call advances the generator, so adding, removing or reordering calls
  // changes every later pixel.
  auto grain = [](std::minstd_rand& r) {
    return static_cast<int>(r() % 41) - 20;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * w + x) * 4];
      // The ramp runs from 0 at the left edge to just under 255 at the right. Grain can push it
      // out of range near both edges, so it is clamped before the narrowing cast, which would
      // otherwise wrap.
      p[0] = static_cast<uint8_t>(std::clamp(x * 255 / w + grain(rng), 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / h + grain(rng), 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(128 + grain(rng) * 3, 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

// Repeats `px` byte by byte over the whole buffer, so its length decides the pattern: four bytes
// give one NRGBA colour, and 16 bytes on a picture four pixels wide give identical rows of four
// colours. `px` must not be empty, because its size is the divisor.
Image Flat(Image::Kind kind, int w, int h, std::vector<uint8_t> px) {
  Image img = Image::Make(kind, w, h);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = px[i % px.size()];
  return img;
}

std::string Jpeg(const Image& img, int quality, int subsamp = TJSAMP_444) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  bool gray = img.kind == Image::Kind::kGray8;
  // A pitch of 0 means tightly packed rows. RGBX skips the fourth byte, so any alpha in `img` is
  // dropped. With `buf` null the library allocates the output itself, which is why tjFree has to
  // release it.
  EXPECT_EQ(tjCompress2(tj, img.pix.data(), img.width, 0, img.height,
                        gray ? TJPF_GRAY : TJPF_RGBX, &buf, &size,
                        gray ? TJSAMP_GRAY : subsamp, quality, 0),
            0);
  // The bytes are copied before tjFree releases the library's buffer.
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string Png(const Image& img) { return testing_util::PngOf(img); }

// Output callback for giflib. UserData is the string handed to EGifOpen, and returning `n` reports
// that everything was written.
int GifAppend(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(data), n);
  return n;
}

// A two-colour GIF (black and white columns); `comment` bytes are stored in
// a comment extension, which adds size but no pixels.
std::string Gif(int w, int h, size_t comment = 0) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifAppend, &err);
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  // A GIF sub-block holds at most 255 bytes, so long comments are split: 3000 bytes become eleven
  // blocks of 255 and one of 195. With `comment` 0 the loop writes no extension.
  for (size_t done = 0; done < comment; done += 255) {
    std::string block(std::min<size_t>(255, comment - done), 'c');
    EGifPutExtension(gif, COMMENT_EXT_FUNC_CODE, static_cast<int>(block.size()),
                     block.data());
  }
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> row(w);
  // Even columns get index 0 (black) and odd ones index 1 (white).
  for (int x = 0; x < w; ++x) row[x] = x % 2;
  for (int y = 0; y < h; ++y) EGifPutLine(gif, row.data(), w);
  // Closing writes the trailer, so `out` is a complete GIF only after this call.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

Image MustDecode(const std::string& data) {
  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then gets an empty Image and carries on.
  DecodeResult d = Decode(data);
  EXPECT_TRUE(d.image.has_value())
      << (d.image ? "" : d.image.error().message());
  return d.image ? std::move(*d.image) : Image{};
}

// The marker bytes of every JPEG segment before the scan.
std::vector<uint8_t> JpegMarkers(const std::string& j) {
  std::vector<uint8_t> m;
  // Skips the two-byte start-of-image marker, which has no length field.
  size_t p = 2;
  while (p + 4 <= j.size() && static_cast<uint8_t>(j[p]) == 0xFF) {
    uint8_t marker = static_cast<uint8_t>(j[p + 1]);
    m.push_back(marker);
    // Entropy-coded data follows the start-of-scan segment, so stepping by segment lengths ends
    // here.
    if (marker == 0xDA) break;
    p += 2 +
         (static_cast<uint8_t>(j[p + 2]) << 8 | static_cast<uint8_t>(j[p + 3]));
  }
  return m;
}

std::vector<std::string> PngChunks(const std::string& png) {
  std::vector<std::string> types;
  // Chunks start after the 8-byte signature. Each has 12 bytes around its data: length, type and
  // CRC, four bytes apiece. The stored length counts the data alone.
  for (size_t p = 8; p + 12 <= png.size();) {
    uint32_t len = static_cast<uint8_t>(png[p]) << 24 |
                   static_cast<uint8_t>(png[p + 1]) << 16 |
                   static_cast<uint8_t>(png[p + 2]) << 8 |
                   static_cast<uint8_t>(png[p + 3]);
    types.push_back(png.substr(p + 4, 4));
    p += 12 + len;
  }
  return types;
}

TEST(CompressTest, TargetSizeRule) {
  struct {
    int w, h, max_w, max_h, want_w, want_h;
  } cases[] = {
      {3000, 1001, 1200, 0, 1200, 400},   // ⌊1200 · 1001 / 3000⌋ = 400
      {3000, 1001, 4000, 0, 3000, 1001},  // never enlarged
      {3000, 1001, 3000, 0, 3000, 1001}, {1000, 2000, 0, 500, 250, 500},
      {1000, 2000, 800, 500, 250, 500},  // 800 × 1600, then the height bound
      {1000, 2000, -5, -1, 1000, 2000},  // negative: no bound
      {1000, 1, 10, 0, 10, 1},           // height ⌊0.01⌋ raised to 1
      {1, 1000, 0, 10, 1, 10},           // width ⌊0.01⌋ raised to 1
      {640, 480, 0, 480, 640, 480},
  };
  for (const auto& c : cases) {
    // The rounding and the order of the bounds matter: 1000 x 2000 within 800 x 500 first becomes
    // 800 x 1600, then 800 · 500 / 1600 = 250 wide.
    Size s = TargetSize(c.w, c.h, c.max_w, c.max_h);
    EXPECT_EQ(s.width, c.want_w)
        << c.w << "x" << c.h << " max " << c.max_w << "," << c.max_h;
    EXPECT_EQ(s.height, c.want_h)
        << c.w << "x" << c.h << " max " << c.max_w << "," << c.max_h;
  }
}

TEST(CompressTest, ShrinksPhotoToWidthBound) {
  const std::string src = Jpeg(Photo(3000, 1001), 95);
  // Format::kUnknown asks for no particular format, so a JPEG source comes back as JPEG.
  CompressResult r = Compress(src, 1200, 0, 80, false, Format::kUnknown);
  ASSERT_TRUE(r.data) << r.data.error().message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.format, Format::kJpeg);
  EXPECT_LT(r.data->size(), src.size());
  Image out = MustDecode(*r.data);
  EXPECT_EQ(out.width, 1200);
  EXPECT_EQ(out.height, 400);

  // A bound above the width keeps the size (the quality still shrinks it).
  r = Compress(src, 4000, 0, 80, false, Format::kUnknown);
  ASSERT_TRUE(r.data);
  EXPECT_TRUE(r.changed);
  out = MustDecode(*r.data);
  EXPECT_EQ(out.width, 3000);
  EXPECT_EQ(out.height, 1001);
}

// Baseline, 4:2:0, no metadata segments or chunks.
TEST(CompressTest, EncodersWriteNoMetadata) {
  // Grain compresses badly without loss, so the PNG source is large and the JPEG replaces it.
  const std::string png_src = Png(Photo(300, 200));
  CompressResult r = Compress(png_src, 0, 0, 90, false, Format::kJpeg);
  ASSERT_TRUE(r.data);
  ASSERT_TRUE(r.changed);
  // The accepted markers are APP0 (JFIF), quantisation tables, baseline frame header, Huffman
  // tables and start of scan. EXIF, ICC, comment or progressive segments would fail here.
  for (uint8_t m : JpegMarkers(*r.data)) {
    EXPECT_TRUE(m == 0xE0 || m == 0xDB || m == 0xC0 || m == 0xC4 || m == 0xDA)
        << "marker " << std::hex << int(m);
  }
  const std::string& j = *r.data;
  size_t sof = j.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Offsets count from the FF byte: marker 2, length 2, precision 1, height 2 and width 2 put the
  // component count at 9. The first component's id is at 10 and its sampling byte at 11,
  // horizontal factor in the high nibble.
  EXPECT_EQ(static_cast<uint8_t>(j[sof + 9]), 3);      // components
  EXPECT_EQ(static_cast<uint8_t>(j[sof + 11]), 0x22);  // luma sampling 2x2

  Image half = Photo(300, 200);
  // Starting at the first alpha byte and stepping 8 makes every second pixel translucent.
  for (size_t i = 3; i < half.pix.size(); i += 8) half.pix[i] = 100;
  std::string big = Png(half) + std::string(100000, '\0');  // trailing bytes
  r = Compress(big, 0, 0, 0, false, Format::kPng);
  ASSERT_TRUE(r.data) << r.data.error().message();
  ASSERT_TRUE(r.changed);
  std::vector<std::string> chunks = PngChunks(*r.data);
  // An encoder may split the pixel data over several IDAT chunks; collapsing neighbours makes the
  // comparison independent of how many there are.
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(CompressTest, QualityDefaultsAndCap) {
  const std::string src = Png(Photo(200, 150));
  auto jpeg_at = [&](int q) {
    CompressResult r = Compress(src, 0, 0, q, false, Format::kJpeg);
    EXPECT_TRUE(r.data && r.changed) << q;
    return r.data ? *r.data : std::string();
  };
  const std::string q85 = jpeg_at(85), q100 = jpeg_at(100);
  // Without this check the equalities below would also hold if quality were ignored altogether.
  EXPECT_NE(q85, q100);
  EXPECT_EQ(jpeg_at(0), q85);
  EXPECT_EQ(jpeg_at(-7), q85);
  EXPECT_EQ(jpeg_at(120), q100);
}

// Only a strictly shorter result counts; a JPEG padded with a comment to
// exactly the length of its own re-encoding stays as it is.
TEST(CompressTest, KeepsResultOnlyWhenStrictlySmaller) {
  const std::string small = Jpeg(Photo(64, 64), 20);
  CompressResult r = Compress(small, 0, 0, 100, false, Format::kUnknown);
  ASSERT_TRUE(r.data);
  EXPECT_FALSE(r.changed);  // q100 of a q20 picture is larger
  EXPECT_EQ(*r.data, small);
  EXPECT_EQ(r.format, Format::kJpeg);

  // What the re-encoding of these pixels at q95 weighs (measured from an
  // input made long by bytes after the end of the picture).
  CompressResult probe = Compress(small + std::string(100000, '\0'), 0, 0, 95,
                                  false, Format::kJpeg);
  ASSERT_TRUE(probe.data && probe.changed);
  const std::string reencoded = *probe.data;
  // The comment segment needs four bytes for marker and length, so the re-encoding must be longer
  // than `small` by more than that, or `seg - 4` would leave no text or wrap around.
  ASSERT_GT(reencoded.size(), small.size() + 4);
  auto with_comment = [&](size_t total) {
    size_t seg = total - small.size();  // FF FE, length, text
    std::string com = "\xFF\xFE";
    // The big-endian length counts itself and the text but not the marker. For seg = 300 it is
    // 298, bytes 01 2A, followed by 296 characters.
    com += static_cast<char>((seg - 2) >> 8);
    com += static_cast<char>((seg - 2) & 0xFF);
    com += std::string(seg - 4, 'x');
    // The comment goes directly after the start-of-image marker and leaves the pixels alone, so
    // re-encoding still gives the bytes in `reencoded`.
    return small.substr(0, 2) + com + small.substr(2);
  };
  const std::string same_len = with_comment(reencoded.size());
  ASSERT_EQ(same_len.size(), reencoded.size());
  r = Compress(same_len, 0, 0, 95, false, Format::kJpeg);
  ASSERT_TRUE(r.data);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(*r.data, same_len);

  const std::string one_more = with_comment(reencoded.size() + 1);
  r = Compress(one_more, 0, 0, 95, false, Format::kJpeg);
  ASSERT_TRUE(r.data);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(*r.data, reencoded);
}

TEST(CompressTest, GrayUsesLumaAndKeepsTransparency) {
  // Red, green, blue, white: opaque, so plain 8-bit gray.
  Image img = Flat(
      Image::Kind::kNRGBA8, 4, 40,
      {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
  CompressResult r =
      Compress(Png(img) + std::string(5000, '\0'), 0, 0, 0, true, Format::kPng);
  ASSERT_TRUE(r.data);
  ASSERT_TRUE(r.changed);
  // The colour type sits at byte 25 of a PNG: signature 8, chunk length 4, type 4, width 4, height
  // 4, bit depth 1.
  EXPECT_EQ(r.data->at(25), 0) << "PNG colour type gray";
  Image gray = MustDecode(*r.data);
  ASSERT_EQ(gray.kind, Image::Kind::kGray8);
  EXPECT_EQ(gray.pix[0], 76);   // 0.299 · 255
  // 0.587 · 255 is 149.685, so 150 also shows that luma is rounded, not truncated.
  EXPECT_EQ(gray.pix[1], 150);  // 0.587 · 255
  EXPECT_EQ(gray.pix[2], 29);   // 0.114 · 255
  EXPECT_EQ(gray.pix[3], 255);

  // The same with a half-transparent red and a fully transparent white
  // pixel: gray + alpha, luma of the straight colour, alpha as it was.
  img = Flat(Image::Kind::kNRGBA8, 3, 40,
             {255, 0, 0, 128, 0, 255, 0, 255, 255, 255, 255, 0});
  for (int max_w : {0, 2}) {  // also through the premultiplied resampler
    r = Compress(Png(img) + std::string(5000, '\0'), max_w, 0, 0, true,
                 Format::kJpeg);
    ASSERT_TRUE(r.data && r.changed);
    EXPECT_EQ(r.format, Format::kPng) << "never JPEG with transparency";
    EXPECT_EQ(r.data->at(25), 4) << "PNG colour type gray + alpha";
    Image back = MustDecode(*r.data);
    ASSERT_EQ(back.kind, Image::Kind::kNRGBA8);
    // Exact values can be checked only without scaling. Pixels take four bytes, so index 4 is the
    // green pixel's gray value and index 11 the alpha of the white one.
    if (max_w == 0) {
      EXPECT_EQ(back.pix[0], 76);
      EXPECT_EQ(back.pix[3], 128);
      EXPECT_EQ(back.pix[4], 150);
      EXPECT_EQ(back.pix[7], 255);
      EXPECT_EQ(back.pix[11], 0);
    } else {
      EXPECT_EQ(back.width, 2);
      // The last byte is the alpha of the bottom right pixel. Shrinking three columns to two may
      // blend it with the opaque neighbour, so the check asks only that it is not fully opaque.
      EXPECT_LT(back.pix[back.pix.size() - 1], 255)
          << "the transparent side stays transparent";
    }
  }

  // Gray JPEG: a single component.
  const std::string photo = Jpeg(Photo(400, 300), 98);
  r = Compress(photo, 0, 0, 80, true, Format::kUnknown);
  ASSERT_TRUE(r.data && r.changed);
  Image j = MustDecode(*r.data);
  EXPECT_EQ(j.kind, Image::Kind::kGray8);
  size_t sof = r.data->find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(static_cast<uint8_t>(r.data->at(sof + 9)), 1);
}

TEST(CompressTest, PngColourTypeFollowsThePicture) {
  struct {
    const char* name;
    Image img;
    int max_w;
    uint8_t colour_type;
  } cases[] = {
      {"opaque colour", Photo(120, 80), 0, 2},
      {"opaque colour shrunk", Photo(120, 80), 60, 2},
      // One colour: a palette with its transparency entry.
      {"translucent", Flat(Image::Kind::kNRGBA8, 120, 80, {200, 100, 50, 128}),
       0, 3},
      {"translucent shrunk",
       Flat(Image::Kind::kNRGBA8, 120, 80, {200, 100, 50, 128}), 60, 3},
      {"gray", Flat(Image::Kind::kGray8, 120, 80, {7, 200}), 0, 0},
  };
  for (auto& c : cases) {
    const std::string src = Png(c.img) + std::string(200000, '\0');
    CompressResult r = Compress(src, c.max_w, 0, 0, false, Format::kPng);
    ASSERT_TRUE(r.data && r.changed) << c.name;
    EXPECT_EQ(static_cast<uint8_t>(r.data->at(25)), c.colour_type) << c.name;
    Image back = MustDecode(*r.data);
    EXPECT_EQ(back.width, c.max_w ? c.max_w : 120) << c.name;
    // Conversion to premultiplied values and back can cost a rounding step, hence the tolerance of
    // 1 on colour but none on alpha. Values left premultiplied would show about 100 instead of 200
    // at alpha 128 and fail.
    if (c.colour_type == 3) {  // straight, not premultiplied, values
      for (size_t i = 0; i < back.pix.size(); i += 4) {
        ASSERT_NEAR(back.pix[i], 200, 1) << c.name;
        ASSERT_NEAR(back.pix[i + 1], 100, 1) << c.name;
        ASSERT_NEAR(back.pix[i + 2], 50, 1) << c.name;
        ASSERT_EQ(back.pix[i + 3], 128) << c.name;
      }
    }
  }
  // Lossless at the same size.
  Image photo = Photo(120, 80, 3);
  CompressResult r = Compress(Png(photo) + std::string(200000, '\0'), 0, 0, 0,
                              false, Format::kPng);
  ASSERT_TRUE(r.data && r.changed);
  // The grain makes this a strict check: one altered sample anywhere breaks the equality.
  EXPECT_EQ(MustDecode(*r.data).pix, photo.pix);
}

TEST(CompressTest, TransparencyIsNeverWrittenAsJpeg) {
  // A black signature on a transparent background: asked for JPEG, the
  // result is a PNG that keeps the alpha, over white as over black.
  Image img =
      Flat(Image::Kind::kNRGBA8, 64, 64, {255, 0, 0, 0});  // invisible red
  for (int y = 20; y < 44; ++y) {
    for (int x = 8; x < 56; ++x) {
      uint8_t* p = &img.pix[(y * 64 + x) * 4];
      p[0] = p[1] = p[2] = 0;
      p[3] = 255;
    }
  }
  const std::string src = Png(img) + std::string(20000, '\0');
  for (bool gray : {false, true}) {
    CompressResult r = Compress(src, 32, 0, 95, gray, Format::kJpeg);
    ASSERT_TRUE(r.data && r.changed);
    EXPECT_EQ(r.format, Format::kPng);
    Image back = MustDecode(*r.data);
    ASSERT_EQ(back.width, 32);
    EXPECT_EQ(back.pix[3], 0) << "a transparent corner";
    // Halving maps the black block from x 8..55, y 20..43 to x 4..27, y 10..21. Pixel (16, 16)
    // lies well inside it, away from blended edges.
    const uint8_t* stroke = &back.pix[(16 * 32 + 16) * 4];
    EXPECT_EQ(stroke[3], 255);
    EXPECT_LE(stroke[0], 3);
  }
}

TEST(CompressTest, JpegKeepsItsOrientationTagOnly) {
  // A camera picture stored sideways (orientation 6) comes back with the
  // same tag, so that readers that honour it still show it upright.
  const std::string sideways =
      WithJpegOrientation(Jpeg(Photo(400, 300), 98), 6);
  // Confirms that the input really carries the tag, so a failure further down points at Compress.
  ASSERT_EQ(JpegOrientation(sideways), 6);
  CompressResult r = Compress(sideways, 200, 0, 80, false, Format::kJpeg);
  ASSERT_TRUE(r.data && r.changed);
  EXPECT_EQ(JpegOrientation(*r.data), 6);
  EXPECT_EQ(MustDecode(*r.data).width, 200) << "the pixels are not turned";
  // Upright pictures get no EXIF at all.
  r = Compress(Jpeg(Photo(400, 300), 98), 200, 0, 80, false, Format::kJpeg);
  ASSERT_TRUE(r.data && r.changed);
  EXPECT_EQ(r.data->find("Exif"), std::string::npos);
}

// An APP2 ICC profile segment whose header names `space` (the rest of the
// 128-byte header is zero: enough for a reader of the header).
std::string IccSegment(const char* space) {
  std::string profile(128, '\0');
  // The colour space signature is at byte 16 of an ICC header and is four characters long, which
  // is why "RGB " ends in a blank. A shorter or longer name would change the profile's size.
  profile.replace(16, 4, space);
  // The explicit length 12 keeps the terminating NUL of the identifier. The two \1 bytes say chunk
  // 1 of 1.
  std::string payload =
      std::string("ICC_PROFILE\0", 12) + '\1' + '\1' + profile;
  std::string seg = "\xFF\xE2";
  // The payload has 12 + 2 + 128 = 142 bytes and the length field counts itself too, so it stores
  // 144, bytes 00 90.
  seg += static_cast<char>((payload.size() + 2) >> 8);
  seg += static_cast<char>((payload.size() + 2) & 0xFF);
  return seg + payload;
}

TEST(CompressTest, JpegKeepsAColourProfileThatFits) {
  const std::string photo = Jpeg(Photo(400, 300), 98);
  struct {
    const char* name;
    const char* space;
    bool gray;
    bool kept;
  } cases[] = {
      {"rgb profile, colour out", "RGB ", false, true},
      {"gray profile, gray out", "GRAY", true, true},
      {"rgb profile, gray out", "RGB ", true, false},
      {"cmyk profile", "CMYK", false, false},
  };
  for (const auto& c : cases) {
    const std::string icc = IccSegment(c.space);
    const std::string src = WithJpegSegments(photo, icc);
    ASSERT_EQ(JpegIccProfile(src).colour_space, c.space) << c.name;
    CompressResult r = Compress(src, 200, 0, 80, c.gray, Format::kJpeg);
    ASSERT_TRUE(r.data && r.changed) << c.name;
    const JpegIcc out = JpegIccProfile(*r.data);
    // One comparison covers both outcomes: a kept profile must match its segment byte for byte,
    // and a dropped one must not.
    EXPECT_EQ(out.segments == icc, c.kept) << c.name;
    EXPECT_EQ(MustDecode(*r.data).width, 200) << c.name;
  }
}

TEST(CompressTest, GifFollowsTheTargetFormat) {
  // The 3000 comment bytes outweigh the picture data, so a PNG of the same pixels comes out
  // shorter.
  const std::string gif = Gif(200, 100, 3000);
  // With no target format the GIF is returned untouched, even though a width bound and gray are
  // requested.
  CompressResult r = Compress(gif, 100, 0, 0, true, Format::kUnknown);
  ASSERT_TRUE(r.data);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.format, Format::kGif);
  EXPECT_EQ(*r.data, gif);

  r = Compress(gif, 0, 0, 0, false, Format::kPng);
  ASSERT_TRUE(r.data);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.format, Format::kPng);
  EXPECT_LT(r.data->size(), gif.size());
  Image back = MustDecode(*r.data);
  EXPECT_EQ(back.width, 200);
  // At() gives 16-bit samples, so white reads 65535. Columns 0 and 1 together prove that the
  // palette was not swapped.
  EXPECT_EQ(back.At(1, 0).r, 65535u);
  EXPECT_EQ(back.At(0, 0).r, 0u);

  // A PNG that is not smaller than the tiny GIF is not kept.
  const std::string tiny = Gif(2, 1);
  r = Compress(tiny, 0, 0, 0, false, Format::kPng);
  ASSERT_TRUE(r.data);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.format, Format::kGif);
  EXPECT_EQ(*r.data, tiny);
}

TEST(CompressTest, DecodeFailureIsWrapped) {
  struct {
    const char* name;
    std::string data;
    Format format;
  } cases[] = {
      {"garbage", "this is no picture at all", Format::kUnknown},
      {"truncated png", Png(Photo(40, 40)).substr(0, 60), Format::kPng},
  };
  for (const auto& c : cases) {
    CompressResult r = Compress(c.data, 0, 0, 0, false, Format::kJpeg);
    ASSERT_FALSE(r.data) << c.name;
    // The reported format is the one detected in the input, not the JPEG asked for.
    EXPECT_EQ(r.format, c.format) << c.name;
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.data.error().message().rfind("解码失败: ", 0), 0u)
        << r.data.error().message();
    // ASSERT, because the next checks dereference the cause.
    ASSERT_NE(r.data.error().cause(), nullptr);
    EXPECT_EQ("解码失败: " + r.data.error().cause()->message(),
              r.data.error().message());
    EXPECT_EQ(
        "Decoding failed: " + r.data.error().cause()->message(base::Lang::kEn),
        r.data.error().message(base::Lang::kEn));
  }
}

// Encoders and resampler keep per-thread state; threads must not disturb
// each other.
TEST(CompressTest, SameBytesFromManyThreads) {
  struct Job {
    std::string src;
    int max_w;
    bool gray;
    Format format;
    std::string want;
  };
  std::vector<Job> jobs = {
      {Jpeg(Photo(640, 480, 1), 95), 300, false, Format::kJpeg, ""},
      {Png(Photo(500, 300, 2)), 200, false, Format::kPng, ""},
      {Jpeg(Photo(800, 200, 3), 95), 0, true, Format::kUnknown, ""},
      {Png(Photo(300, 300, 4)), 123, false, Format::kJpeg, ""},
  };
  // The reference results are filled in before any thread starts. From then on `jobs` is only
  // read, so the threads share it without a lock.
  for (Job& j : jobs) {
    CompressResult r = Compress(j.src, j.max_w, 0, 70, j.gray, j.format);
    ASSERT_TRUE(r.data && r.changed);
    j.want = *r.data;
  }
  // One counter per thread: each thread writes only its own element, and the main thread reads
  // them after the joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them thanks to the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Starting at a different job keeps the threads on different work in the same round.
        // Thread 2 runs jobs 2, 3, 0, 1, 2, 3, so its per-thread state has to cope with changes of
        // size and format and with returning to an earlier job.
        const Job& j = jobs[(t + round) % jobs.size()];
        CompressResult r = Compress(j.src, j.max_w, 0, 70, j.gray, j.format);
        // The test for a missing result comes first, so a failed call counts as a mismatch and is
        // never dereferenced.
        if (!r.data || *r.data != j.want) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace imgproc
