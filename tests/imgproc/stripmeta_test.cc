#include "imgproc/stripmeta.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "imgproc/image.h"

namespace imgproc {
namespace {

// A string literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

Image Gradient(int w, int h, bool alpha) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pix[(y * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x + y) * 4);
      p[3] = alpha ? static_cast<uint8_t>(255 - x * 8) : 255;
    }
  }
  return img;
}

// SOI, APP0 (JFIF), tables, frame, scan, EOI as TurboJPEG writes them.
std::string PlainJpeg() {
  Image img = Gradient(24, 16, false);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, img.pix.data(), img.width, 0, img.height, TJPF_RGBX,
                        &buf, &size, TJSAMP_420, 90, 0),
            0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string Segment(uint8_t marker, const std::string& payload) {
  size_t len = payload.size() + 2;
  std::string s = {'\xFF', static_cast<char>(marker), static_cast<char>(len >> 8),
                   static_cast<char>(len & 0xFF)};
  return s + payload;
}

// An EXIF block with a GPS sub-directory (latitude reference "N").
const std::string kExifWithGps = Bytes(
    "Exif\0\0"
    "MM\0\x2A\0\0\0\x08"                       // big-endian TIFF header
    "\0\x01"                                   // one entry
    "\x88\x25\0\x04\0\0\0\x01\0\0\0\x1A"       // GPSInfo → offset 26
    "\0\0\0\0"                                 // no next IFD
    "\0\x01"                                   // GPS IFD: one entry
    "\0\x01\0\x02\0\0\0\x02N\0\0\0"            // GPSLatitudeRef "N"
    "\0\0\0\0");
const std::string kIcc = Bytes("ICC_PROFILE\0\x01\x01") + std::string(60, 'p');
const std::string kAdobe = Bytes("Adobe\0\x64\0\0\0\0\x01");

// A JPEG with APP0, APP1 (EXIF with GPS), APP2 (ICC), COM and APP14 before
// the tables; `want` is the same without APP1 and COM.
struct TaggedJpeg {
  std::string data, want;
};
TaggedJpeg MakeTaggedJpeg() {
  const std::string plain = PlainJpeg();
  const size_t app0_len = (static_cast<uint8_t>(plain[4]) << 8) | static_cast<uint8_t>(plain[5]);
  const std::string soi_app0 = plain.substr(0, 4 + app0_len);
  const std::string rest = plain.substr(soi_app0.size());
  EXPECT_EQ(static_cast<uint8_t>(plain[3]), 0xE0);
  TaggedJpeg t;
  t.data = soi_app0 + Segment(0xE1, kExifWithGps) + Segment(0xE2, kIcc) +
           Segment(0xFE, "made by a scanner") + Segment(0xEE, kAdobe) + rest;
  t.want = soi_app0 + Segment(0xE2, kIcc) + Segment(0xEE, kAdobe) + rest;
  return t;
}

TEST(StripJpegTest, DropsExactlyTheMetadataSegments) {
  TaggedJpeg t = MakeTaggedJpeg();
  StripResult r = StripJPEGMeta(t.data);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.data, t.want);
  // Everything from the start of scan on is identical.
  const size_t sos = t.data.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  EXPECT_EQ(r.data.substr(r.data.find("\xFF\xDA")), t.data.substr(sos));
  // Still the same picture.
  DecodeResult before = Decode(t.data), after = Decode(r.data);
  ASSERT_TRUE(before.image && after.image);
  EXPECT_EQ(after.image->pix, before.image->pix);
  // Nothing left to strip the second time.
  StripResult again = StripJPEGMeta(r.data);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.data, r.data);
}

TEST(StripJpegTest, Cases) {
  const std::string plain = PlainJpeg();
  const std::string soi = "\xFF\xD8";
  const std::string app0 = Segment(0xE0, Bytes("JFIF\0\x01\x01\0\0\x01\0\x01\0\0"));
  // A scan header, entropy-coded bytes that look like an APP1 marker, EOI.
  const std::string scan = Bytes("\xFF\xDA\0\x08\x01\x01\0\0\x3F\0"
                                 "\x12\xFF\x00\xFF\xE1\x00\x10\x34\xFF\xD9");
  struct {
    const char* name;
    std::string in, want;
    bool changed;
  } cases[] = {
      {"nothing to drop", plain, plain, false},
      {"APP12 and APP13 go, fill bytes with them",
       soi + app0 + "\xFF\xFF" + Segment(0xEC, "Ducky") + Segment(0xED, "Photoshop 3.0") + scan,
       soi + app0 + scan, true},
      {"fill bytes before a kept marker stay", soi + "\xFF\xFF" + app0 + scan,
       soi + "\xFF\xFF" + app0 + scan, false},
      {"markers without length are copied",
       soi + "\xFF\x01" + "\xFF\xD0" + Segment(0xFE, "c") + scan, soi + "\xFF\x01\xFF\xD0" + scan,
       true},
      {"scan bytes are not looked at", soi + scan, soi + scan, false},
      {"no scan: what was walked", soi + app0 + Segment(0xE1, "Exif"), soi + app0, true},
      {"EOI carries a length", soi + Bytes("\xFF\xD9\0\x02"), soi + Bytes("\xFF\xD9\0\x02"),
       false},
      {"stops inside a length field", soi + app0 + Segment(0xE1, "Exif").substr(0, 3),
       soi + app0 + Segment(0xE1, "Exif").substr(0, 3), false},
      {"length below 2", soi + Bytes("\xFF\xE1\0\x01") + scan,
       soi + Bytes("\xFF\xE1\0\x01") + scan, false},
      {"segment past the end", soi + Segment(0xE1, "Exif").substr(0, 6),
       soi + Segment(0xE1, "Exif").substr(0, 6), false},
      {"no marker where one belongs", soi + app0 + "garbage" + scan,
       soi + app0 + "garbage" + scan, false},
      {"fill bytes to the end", soi + Segment(0xFE, "c") + "\xFF\xFF\xFF",
       soi + Segment(0xFE, "c") + "\xFF\xFF\xFF", false},
      {"not a JPEG", Bytes("\xFF\xD9\xFF\xE1\0\x02"), Bytes("\xFF\xD9\xFF\xE1\0\x02"), false},
      {"too short", "\xFF\xD8\xFF", "\xFF\xD8\xFF", false},
  };
  for (const auto& c : cases) {
    StripResult r = StripJPEGMeta(c.in);
    EXPECT_EQ(r.data, c.want) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
  }
}

std::string Chunk(const std::string& type, const std::string& payload, int crc_delta = 0) {
  std::string body = type + payload;
  uint32_t crc = static_cast<uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())) +
                 crc_delta;
  uint32_t len = static_cast<uint32_t>(payload.size());
  std::string s = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                   static_cast<char>(len >> 8), static_cast<char>(len)};
  s += body;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>(crc >> shift);
  return s;
}

// The chunks of a libpng-written RGBA picture, signature first.
std::vector<std::string> PlainPngParts() {
  Image img = Gradient(20, 12, true);
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 1 << 16;
  std::string png(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, png.data(), &size, 0, img.pix.data(), 0, nullptr));
  png.resize(size);
  std::vector<std::string> parts = {png.substr(0, 8)};
  for (size_t p = 8; p + 12 <= png.size();) {
    size_t len = (static_cast<uint8_t>(png[p]) << 24) | (static_cast<uint8_t>(png[p + 1]) << 16) |
                 (static_cast<uint8_t>(png[p + 2]) << 8) | static_cast<uint8_t>(png[p + 3]);
    parts.push_back(png.substr(p, 12 + len));
    p += 12 + len;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

TEST(StripPngTest, DropsTextAndExifChunks) {
  const std::vector<std::string> parts = PlainPngParts();  // sig, IHDR, ..., IDAT, IEND
  ASSERT_GE(parts.size(), 4u);
  ASSERT_EQ(parts[1].substr(4, 4), "IHDR");
  ASSERT_EQ(parts.back().substr(4, 4), "IEND");
  const std::string plain = Join(parts);
  std::vector<std::string> tagged = parts;
  tagged.insert(tagged.begin() + 2,
                {Chunk("tEXt", Bytes("Author\0Jane Doe")),
                 Chunk("eXIf", kExifWithGps.substr(6)),
                 Chunk("zTXt", Bytes("Comment\0\0x\x9c\x03\0\0\0\0\x01"))});
  tagged.insert(tagged.end() - 1,
                Chunk("iTXt", Bytes("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>")));
  const std::string with_meta = Join(tagged);

  StripResult r = StripPNGMeta(with_meta);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.data, plain);
  DecodeResult before = Decode(with_meta), after = Decode(r.data);
  ASSERT_TRUE(before.image && after.image);
  EXPECT_EQ(after.image->pix, before.image->pix);
}

TEST(StripPngTest, Cases) {
  const std::vector<std::string> parts = PlainPngParts();
  const std::string plain = Join(parts);
  const std::string& sig = parts[0];
  const std::string& ihdr = parts[1];
  const std::string& iend = parts.back();
  const std::string body = Join({parts.begin() + 1, parts.end() - 1});  // IHDR .. IDAT
  const std::string idat = Chunk("IDAT", "zzzz");
  const std::string text = Chunk("tEXt", Bytes("Title\0x"));
  struct {
    const char* name;
    std::string in, want;
    bool changed;
  } cases[] = {
      {"nothing to drop", plain, plain, false},
      {"garbage after IEND goes", plain + "trailing", plain, true},
      {"dropped chunk's CRC is not examined",
       sig + ihdr + Chunk("tEXt", "bad crc", 1) + idat + iend, sig + ihdr + idat + iend, true},
      {"wrong CRC of a kept chunk", sig + body + text + Chunk("IDAT", "zzzz", 1) + iend,
       sig + body + text + Chunk("IDAT", "zzzz", 1) + iend, false},
      {"first chunk not IHDR", sig + text + body + iend, sig + text + body + iend, false},
      {"no IEND", sig + body + text, sig + body + text, false},
      {"chunk past the end", sig + body + text.substr(0, 14), sig + body + text.substr(0, 14),
       false},
      {"huge length", sig + body + Bytes("\xFF\xFF\xFF\xFFtEXt") + std::string(8, 'x'),
       sig + body + Bytes("\xFF\xFF\xFF\xFFtEXt") + std::string(8, 'x'), false},
      {"not a PNG", "GIF89a-not-a-png", "GIF89a-not-a-png", false},
      {"signature only", sig, sig, false},
  };
  for (const auto& c : cases) {
    StripResult r = StripPNGMeta(c.in);
    EXPECT_EQ(r.data, c.want) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
  }
}

TEST(StripImageMetaTest, PicksTheStripperBySignature) {
  TaggedJpeg jpeg = MakeTaggedJpeg();
  StripResult r = StripImageMeta(jpeg.data);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.data, jpeg.want);

  const std::string png = Join(PlainPngParts()) + "tail";
  r = StripImageMeta(png);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.data, png.substr(0, png.size() - 4));

  const std::string gif = Bytes("GIF89a\x01\0\x01\0\0\0\0;");
  for (const std::string& other :
       {gif, Bytes("\xFF\xD8\xFF\xE1\0\x04") /* under 8 bytes */, std::string()}) {
    r = StripImageMeta(other);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.data, other);
  }
}

}  // namespace
}  // namespace imgproc
