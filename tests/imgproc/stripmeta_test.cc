/*
 * Checks metadata stripping for JPEG and PNG, and reading and writing of the JPEG orientation,
 * against inputs put together from known pieces. Helpers encode a small gradient picture with
 * TurboJPEG or libpng, cut it at a segment or chunk boundary and splice metadata in, so the
 * expected output is joined from the same pieces and compared byte for byte. Tables of named rows
 * cover damaged and truncated input, while other tests decode before and after to show that the
 * pixels are untouched. One test asks an external thumbnailer and is skipped when that program is
 * not on PATH.
 */
#include "imgproc/stripmeta.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imgproc/decode.h"
#include "imgproc/image.h"
#include "testing/testing.h"

namespace imgproc {
namespace {

// A string literal's bytes, NULs included.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N comes from the array type, so embedded NULs survive where a plain const char* conversion
  // would stop at the first. N - 1 leaves out the terminator: "Exif\0\0" has N = 7 and gives 6
  // bytes.
  return std::string(s, N - 1);
}

// Pixels are packed row by row, four bytes each, with no padding, which is what the encoders below
// are told with a stride of 0. With alpha, opacity falls by 8 per column, so a width up to 32
// stays in range; the 20-pixel PNG ends at 255 - 19 * 8 = 103.
Image Gradient(int w, int h, bool alpha) {
  Image img = Image::Make(Image::Kind::kNRGBA8, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pix[(y * w + x) * 4];
      // Multiplying before dividing keeps the ramp in integer arithmetic: column 23 of 24 gives
      // 5865 / 24 = 244, so the value stays below 255.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x + y) * 4);
      p[3] = alpha ? static_cast<uint8_t>(255 - x * 8) : 255;
    }
  }
  return img;
}

// SOI, APP0 (JFIF), tables, frame, scan, EOI as TurboJPEG writes them.
std::string PlainJpeg(int flags = 0) {
  Image img = Gradient(24, 16, false);
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 TurboJPEG allocates the output itself, so it has to be released
  // with tjFree. TJPF_RGBX skips the fourth byte of each pixel, as JPEG stores no alpha.
  EXPECT_EQ(tjCompress2(tj, img.pix.data(), img.width, 0, img.height, TJPF_RGBX,
                        &buf, &size, TJSAMP_420, 90, flags),
            0);
  // The bytes are copied out before the buffer is freed.
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The length field counts its own two bytes but not the marker, hence the + 2: marker 0xFE with
// payload "c" becomes FF FE 00 03 63. A payload may have at most 65533 bytes, since only 16 bits
// of the length are written.
std::string Segment(uint8_t marker, const std::string& payload) {
  size_t len = payload.size() + 2;
  std::string s = {'\xFF', static_cast<char>(marker),
                   static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)};
  return s + payload;
}

// An EXIF block with a GPS sub-directory (latitude reference "N").
const std::string kExifWithGps = Bytes(
    "Exif\0\0"
    "MM\0\x2A\0\0\0\x08"                  // big-endian TIFF header
    "\0\x01"                              // one entry
    "\x88\x25\0\x04\0\0\0\x01\0\0\0\x1A"  // GPSInfo → offset 26
    "\0\0\0\0"                            // no next IFD
    "\0\x01"                              // GPS IFD: one entry
    "\0\x01\0\x02\0\0\0\x02N\0\0\0"       // GPSLatitudeRef "N"
    "\0\0\0\0");
// The signature with its NUL, chunk 1 of 1, then filler instead of a real profile; the tests
// compare the segment only as bytes.
const std::string kIcc = Bytes("ICC_PROFILE\0\x01\x01") + std::string(60, 'p');
// The last byte is the colour transform, 1 for YCbCr. Decoders may rely on it to interpret the
// components, so losing this segment could change colours.
const std::string kAdobe = Bytes("Adobe\0\x64\0\0\0\0\x01");

// A JPEG with APP0, APP1 (EXIF with GPS), APP2 (ICC), COM and APP14 before
// the tables; `want` is the same without APP1 and COM.
struct TaggedJpeg {
  std::string data, want;
};
TaggedJpeg MakeTaggedJpeg() {
  const std::string plain = PlainJpeg();
  // The length stands at offsets 4 and 5, after SOI and the APP0 marker, and includes itself. APP0
  // therefore ends at 4 + length, which is 20 for the usual JFIF length of 16.
  const size_t app0_len =
      (static_cast<uint8_t>(plain[4]) << 8) | static_cast<uint8_t>(plain[5]);
  const std::string soi_app0 = plain.substr(0, 4 + app0_len);
  const std::string rest = plain.substr(soi_app0.size());
  // The cut above is right only if APP0 directly follows SOI. This is an EXPECT because fatal
  // assertions cannot be used in a function that returns a value.
  EXPECT_EQ(static_cast<uint8_t>(plain[3]), 0xE0);
  TaggedJpeg t;
  // Dropped and kept segments alternate (APP1, APP2, COM, APP14), so a stripper that takes one
  // segment too many or too few gives different bytes.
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
  // The test has to stop here on failure, because substr(npos) would throw.
  ASSERT_NE(sos, std::string::npos);
  EXPECT_EQ(r.data.substr(r.data.find("\xFF\xDA")), t.data.substr(sos));
  // Still the same picture.
  DecodeResult before = Decode(t.data), after = Decode(r.data);
  // Both pictures are dereferenced next, so a failed decode must end the test.
  ASSERT_TRUE(before.image && after.image);
  EXPECT_EQ(after.image->pix, before.image->pix);
  // Nothing left to strip the second time.
  StripResult again = StripJPEGMeta(r.data);
  // Stripping has to be idempotent: its own output counts as unchanged and comes back byte for
  // byte.
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.data, r.data);
}

// Walks the JPEG parser through well-formed, odd and damaged streams. Apart from the encoded
// picture in the first row, the inputs have no frame header and cannot be decoded, so only bytes
// and the changed flag are compared.
TEST(StripJpegTest, Cases) {
  const std::string plain = PlainJpeg();
  const std::string soi = "\xFF\xD8";
  const std::string app0 =
      Segment(0xE0, Bytes("JFIF\0\x01\x01\0\0\x01\0\x01\0\0"));
  // Length 8 is two bytes for itself, one for the component count, two for the single component
  // and three for the spectral range and approximation.
  const std::string sos = Bytes("\xFF\xDA\0\x08\x01\x01\0\0\x3F\0");
  const std::string eoi = "\xFF\xD9";
  // Entropy-coded bytes with stuffing, a restart marker and fill bytes.
  const std::string coded =
      Bytes("\x12\xFF\x00\x34\xFF\xD3\x56\xFF\xFF\xD4\x78");
  // A complete tail from scan header to end of image. Rows about a missing or displaced end of
  // image spell out sos + coded instead.
  const std::string scan = sos + coded + eoi;
  // This index shares marker 0xE2 with the ICC profile, so only the start of the payload tells the
  // two apart.
  const std::string mpf = Segment(0xE2, Bytes("MPF\0MM\0\x2A\0\0\0\x08"));
  // Damage before the first scan makes the whole input the expected output, even when a droppable
  // segment came earlier: "fill bytes to the end" keeps its comment. Damage after a scan freezes
  // only what follows, so in "a damaged segment after a scan" the comment ahead of the scan still
  // goes.
  struct {
    const char* name;
    std::string in, want;
    // False exactly in the rows where `want` repeats `in`; a dropped byte anywhere, even a
    // trailing one, counts as a change.
    bool changed;
  } cases[] = {
      {"nothing to drop", plain, plain, false},
      {"APP12 and APP13 go, fill bytes with them",
       soi + app0 + "\xFF\xFF" + Segment(0xEC, "Ducky") +
           Segment(0xED, "Photoshop 3.0") + scan,
       soi + app0 + scan, true},
      {"fill bytes before a kept marker stay", soi + "\xFF\xFF" + app0 + scan,
       soi + "\xFF\xFF" + app0 + scan, false},
      {"markers without length are copied",
       soi + "\xFF\x01" + "\xFF\xD0" + Segment(0xFE, "c") + scan,
       soi + "\xFF\x01\xFF\xD0" + scan, true},
      {"stuffing, restarts and fill bytes continue a scan", soi + scan,
       soi + scan, false},
      {"bytes after the end of image go", soi + app0 + scan + "trailer",
       soi + app0 + scan, true},
      {"a second picture after the end of image goes",
       soi + app0 + scan + soi + Segment(0xE1, "Exif\0\0GPS") + scan,
       soi + app0 + scan, true},
      {"fill bytes before the end of image stay",
       soi + sos + coded + "\xFF\xFF" + eoi + "x",
       soi + sos + coded + "\xFF\xFF" + eoi, true},
      {"the multi-picture index goes, other APP2 stay",
       soi + app0 + mpf + Segment(0xE2, "ICC_PROFILE") + scan,
       soi + app0 + Segment(0xE2, "ICC_PROFILE") + scan, true},
      {"metadata between scans goes, tables stay",
       soi + sos + coded + Segment(0xFE, "c") + Segment(0xC4, "table") +
           Segment(0xE1, "x") + scan,
       soi + sos + coded + Segment(0xC4, "table") + scan, true},
      {"a scan cut short keeps its bytes",
       soi + Segment(0xE1, "Exif") + sos + coded, soi + sos + coded, true},
      {"metadata between scans stays when no end of image follows",
       soi + sos + coded + Segment(0xFE, "c") + sos + coded,
       soi + sos + coded + Segment(0xFE, "c") + sos + coded, false},
      // Former bug: a dropped comment joined the scan before it to bytes that
      // then read as more of that scan, so a second strip changed more.
      {"FF 00 where a marker belongs after a scan",
       soi + sos + coded + Segment(0xFE, "c") + Bytes("\xFF\0\0\x06\xFF\xE1") +
           eoi,
       soi + sos + coded + Segment(0xFE, "c") + Bytes("\xFF\0\0\x06\xFF\xE1") +
           eoi,
       false},
      {"a damaged segment after a scan: the rest as it is",
       soi + Segment(0xFE, "c") + sos + coded + Bytes("\xFF\xE1\0\x40xx") +
           eoi + "tail",
       soi + sos + coded + Bytes("\xFF\xE1\0\x40xx") + eoi + "tail", true},
      {"no scan: what was walked", soi + app0 + Segment(0xE1, "Exif"),
       soi + app0, true},
      {"EOI before any scan carries a length", soi + Bytes("\xFF\xD9\0\x02"),
       soi + Bytes("\xFF\xD9\0\x02"), false},
      {"stops inside a length field",
       soi + app0 + Segment(0xE1, "Exif").substr(0, 3),
       soi + app0 + Segment(0xE1, "Exif").substr(0, 3), false},
      {"length below 2", soi + Bytes("\xFF\xE1\0\x01") + scan,
       soi + Bytes("\xFF\xE1\0\x01") + scan, false},
      {"segment past the end", soi + Segment(0xE1, "Exif").substr(0, 6),
       soi + Segment(0xE1, "Exif").substr(0, 6), false},
      {"scan header past the end", soi + Segment(0xE1, "x") + sos.substr(0, 6),
       soi + Segment(0xE1, "x") + sos.substr(0, 6), false},
      {"no marker where one belongs", soi + app0 + "garbage" + scan,
       soi + app0 + "garbage" + scan, false},
      {"fill bytes to the end", soi + Segment(0xFE, "c") + "\xFF\xFF\xFF",
       soi + Segment(0xFE, "c") + "\xFF\xFF\xFF", false},
      {"not a JPEG", Bytes("\xFF\xD9\xFF\xE1\0\x02"),
       Bytes("\xFF\xD9\xFF\xE1\0\x02"), false},
      {"too short", "\xFF\xD8\xFF", "\xFF\xD8\xFF", false},
  };
  // Non-fatal checks let the remaining rows run after a failure, and the row's name tells which
  // one failed.
  for (const auto& c : cases) {
    StripResult r = StripJPEGMeta(c.in);
    EXPECT_EQ(r.data, c.want) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
  }
}

// An EXIF block ("Exif" header and TIFF data in either byte order) with an
// orientation tag when `orientation` > 0 and a GPS directory with a
// latitude reference when `gps`.
std::string Exif(bool big_endian, int orientation, bool gps) {
  // Holds the TIFF data alone. Offsets inside it count from its first byte, so the "Exif" header
  // is put in front only at the end.
  std::string t;
  // Appends two bytes in the chosen order: 0x0112 becomes 01 12 for "MM" and 12 01 for "II".
  auto u16 = [&](unsigned v) {
    const char hi = static_cast<char>(v >> 8), lo = static_cast<char>(v & 0xFF);
    t += big_endian ? hi : lo;
    t += big_endian ? lo : hi;
  };
  // Splits the value into halves and orders them as well, so 8 becomes 00 00 00 08 or 08 00 00 00.
  auto u32 = [&](uint32_t v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  };
  t += big_endian ? "MM" : "II";
  u16(42);
  // The first directory starts right behind the 8-byte TIFF header.
  u32(8);
  // Each condition adds 0 or 1. With neither, the directory is still written, with no entries,
  // which gives an EXIF block that carries no orientation.
  const unsigned count = (orientation > 0) + gps;
  u16(count);
  if (orientation > 0) {
    u16(0x0112);  // Orientation, one SHORT
    u16(3);
    u32(1);
    // A SHORT sits at the front of the four-byte value field in both byte orders, so the padding
    // follows the value and is not part of one 32-bit number.
    u16(static_cast<unsigned>(orientation));
    u16(0);
  }
  if (gps) {
    u16(0x8825);  // GPSInfo, offset of the GPS directory
    u16(4);
    u32(1);
    // The GPS directory comes after the header, the entry count, the entries and the link to the
    // next directory. With GPS alone that is 8 + 2 + 12 + 4 = 26, and with an orientation too it
    // is 38.
    u32(8 + 2 + 12 * count + 4);
  }
  u32(0);
  if (gps) {
    u16(1);
    u16(0x0001);  // GPSLatitudeRef "N"
    u16(2);
    // Two characters, "N" and its NUL, fit in the value field and are stored there directly. They
    // are text, so the next line appends them without regard to byte order.
    u32(2);
    t += std::string("N\0\0\0", 4);
    u32(0);
  }
  return Bytes("Exif\0\0") + t;
}

// The minimal EXIF segment the stripper writes for an orientation.
std::string MinimalExif(int orientation) {
  // Big-endian whatever order the source used. The payload is 6 + 8 + 2 + 12 + 4 = 32 bytes and
  // the segment 36; of the six closing zeros, two pad the value and four say that no directory
  // follows.
  return Segment(
      0xE1,
      Bytes("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0") +
          static_cast<char>(orientation) + std::string(6, '\0'));
}

// SOI and APP0 of a TurboJPEG picture, and the rest.
std::pair<std::string, std::string> SplitAfterApp0(const std::string& jpeg) {
  // Uses the same arithmetic as MakeTaggedJpeg and needs APP0 directly after SOI, as in the output
  // of PlainJpeg. The two parts joined give the input again, so a segment can be placed between
  // them.
  const size_t app0_len =
      (static_cast<uint8_t>(jpeg[4]) << 8) | static_cast<uint8_t>(jpeg[5]);
  return {jpeg.substr(0, 4 + app0_len), jpeg.substr(4 + app0_len)};
}

// A phone's multi-picture file: the primary picture with EXIF, an MPF index
// and ICC profile, followed by a second picture (a preview) whose own EXIF
// carries the GPS position. The primary is baseline or progressive.
TEST(StripJpegTest, MultiPictureFileLosesTheSecondPicture) {
  // A progressive picture has several scans with tables between them, so the stripper must get
  // past each of them to find the end of the primary picture.
  for (int flags : {0, TJFLAG_PROGRESSIVE}) {
    SCOPED_TRACE(flags ? "progressive" : "baseline");
    const auto [head, rest] = SplitAfterApp0(PlainJpeg(flags));
    const auto [head2, rest2] = SplitAfterApp0(PlainJpeg());
    const std::string mpf =
        Segment(0xE2, Bytes("MPF\0MM\0\x2A\0\0\0\x08\0\x03\xB0\0"));
    // This EXIF block has an empty directory. With no orientation to keep, no minimal block is
    // expected in its place.
    const std::string primary = head + Segment(0xE1, Exif(true, 0, false)) +
                                mpf + Segment(0xE2, kIcc) + rest;
    // The second picture's EXIF is little-endian while the primary's is big-endian, so a search
    // for "Exif\0\0II" can find only the block with the position.
    const std::string second =
        head2 + Segment(0xE1, Exif(false, 0, true)) + rest2;
    const std::string file = primary + second;
    ASSERT_NE(file.find(Bytes("Exif\0\0II")),
              std::string::npos);  // the GPS block

    const StripResult r = StripJPEGMeta(file);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(r.data, head + Segment(0xE2, kIcc) + rest);
    // These searches repeat part of the comparison above, but on failure they say directly which
    // kind of data was left behind.
    EXPECT_EQ(r.data.find("Exif"), std::string::npos);
    EXPECT_EQ(r.data.find("MPF"), std::string::npos);
    // The reference is the primary picture by itself, since that is what must survive.
    DecodeResult before = Decode(primary), after = Decode(r.data);
    ASSERT_TRUE(before.image && after.image);
    EXPECT_EQ(after.image->pix, before.image->pix);
    const StripResult again = StripJPEGMeta(r.data);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.data, r.data);
  }
}

// An orientation from 2 to 8 must outlive the rest of its EXIF block, or a picture taken sideways
// would be shown sideways after stripping.
TEST(StripJpegTest, OrientationSurvivesAsAMinimalBlock) {
  const auto [head, rest] = SplitAfterApp0(PlainJpeg());
  const std::string xmp = Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>");
  // In "IFD0 cut short" the block is 32 bytes and is cut to 30, losing half of the link after the
  // entries. The orientation entry itself is complete, yet the block is expected to be dropped as
  // a whole.
  struct {
    const char* name;
    std::string in, want;
    bool changed;
  } cases[] = {
      {"big-endian, with GPS", head + Segment(0xE1, Exif(true, 6, true)) + rest,
       head + MinimalExif(6) + rest, true},
      {"little-endian, in the place of the block",
       head + xmp + Segment(0xE1, Exif(false, 8, false)) + Segment(0xFE, "c") +
           rest,
       head + MinimalExif(8) + rest, true},
      {"orientation 1 is not kept",
       head + Segment(0xE1, Exif(true, 1, true)) + rest, head + rest, true},
      {"orientation out of range",
       head + Segment(0xE1, Exif(true, 9, false)) + rest, head + rest, true},
      {"only the first EXIF block counts",
       head + Segment(0xE1, Exif(true, 0, true)) +
           Segment(0xE1, Exif(true, 3, false)) + rest,
       head + rest, true},
      {"IFD0 cut short",
       head + Segment(0xE1, Exif(true, 6, false).substr(0, 30)) + rest,
       head + rest, true},
      {"the minimal block is kept", head + MinimalExif(5) + rest,
       head + MinimalExif(5) + rest, false},
      {"a minimal block behind fill bytes loses them",
       head + "\xFF\xFF" + MinimalExif(5) + rest, head + MinimalExif(5) + rest,
       true},
  };
  for (const auto& c : cases) {
    const StripResult r = StripJPEGMeta(c.in);
    EXPECT_EQ(r.data, c.want) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
    // The minimal block replaces one at least as long: Exif(true, 6, false) has the same 36 bytes
    // as a segment, and a GPS directory only adds to that.
    EXPECT_LE(r.data.size(), c.in.size()) << c.name;
    // Reader and stripper must agree on which block counts and which values are valid. For dropped
    // or damaged blocks both sides give 1.
    EXPECT_EQ(JpegOrientation(r.data), JpegOrientation(c.in)) << c.name;
  }
}

TEST(JpegOrientationTest, ReadAndWrite) {
  const std::string plain = PlainJpeg();
  const auto [head, rest] = SplitAfterApp0(plain);
  // Shared by both tables: once to read the 6, then to have it replaced.
  const std::string exif6 = head + Segment(0xE1, Exif(false, 6, true)) + rest;
  // The result is 1 when no usable orientation is found. The row with 0x106 would give 6 if only
  // the low byte were read, so it shows that the whole value is checked.
  struct {
    const char* name;
    std::string jpeg;
    int want;
  } reads[] = {
      {"none", plain, 1},
      {"little-endian 6 beside GPS", exif6, 6},
      {"big-endian 3", head + Segment(0xE1, Exif(true, 3, false)) + rest, 3},
      {"out of range", head + Segment(0xE1, Exif(true, 0x106, false)) + rest,
       1},
      {"first EXIF block only",
       head + Segment(0xE1, Exif(true, 0, false)) +
           Segment(0xE1, Exif(true, 3, false)) + rest,
       1},
      {"after the scan does not count",
       plain + Segment(0xE1, Exif(true, 3, false)), 1},
      {"not a JPEG", "GIF89a", 1},
      {"damaged header", head + Bytes("\xFF\xE1\0\x01") + rest, 1},
  };
  for (const auto& c : reads)
    EXPECT_EQ(JpegOrientation(c.jpeg), c.want) << c.name;

  // Orientations 0, 1 and 9 leave the input as it is. In particular, 1 does not reset an existing
  // block: the exif6 row comes back with its 6 still in place.
  struct {
    const char* name;
    std::string jpeg;
    int orientation;
    std::string want;
  } writes[] = {
      {"after SOI and APP0", plain, 6, head + MinimalExif(6) + rest},
      {"after every APP0", head + Segment(0xE0, "JFXX") + rest, 2,
       head + Segment(0xE0, "JFXX") + MinimalExif(2) + rest},
      {"without APP0, after SOI", "\xFF\xD8" + rest, 7,
       "\xFF\xD8" + MinimalExif(7) + rest},
      {"an older EXIF block goes", exif6, 3, head + MinimalExif(3) + rest},
      {"twice is once", head + MinimalExif(6) + rest, 6,
       head + MinimalExif(6) + rest},
      {"orientation 1", exif6, 1, exif6},
      {"orientation 0", plain, 0, plain},
      {"orientation 9", plain, 9, plain},
      {"not a JPEG", "GIF89a", 6, "GIF89a"},
      {"damaged header", head + Bytes("\xFF\xE1\0\x01") + rest, 6,
       head + Bytes("\xFF\xE1\0\x01") + rest},
  };
  for (const auto& c : writes) {
    const std::string got = WithJpegOrientation(c.jpeg, c.orientation);
    EXPECT_EQ(got, c.want) << c.name;
    // Only changed output is read back and decoded. Unchanged rows may hold another orientation,
    // such as exif6 written with 1, or be no picture at all, such as "GIF89a".
    if (got != c.jpeg) {
      EXPECT_EQ(JpegOrientation(got), c.orientation) << c.name;
      DecodeResult d = Decode(got);
      EXPECT_TRUE(d.image) << c.name;
    }
  }
}

// The program `name` found on PATH, or "".
std::string OnPath(const std::string& name) {
  // Walks the colon-separated entries from left to right and returns the first match. An unset
  // PATH is treated as empty, so the loop does not run.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::filesystem::path candidate =
        std::filesystem::path(rest.substr(0, colon)) / name;
    if (std::filesystem::is_regular_file(candidate)) return candidate.string();
    // After the last entry there is no colon, and the empty remainder ends the loop.
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return "";
}

// The orientation as a reader that honours it shows the picture: the size
// (width x height) of the thumbnail GDK-PixBuf makes, "" when it makes none.
std::string ShownSize(const std::string& tool, const std::string& dir,
                      const std::string& name, const std::string& jpeg) {
  const std::string in = dir + "/" + name + ".jpg",
                    out = dir + "/" + name + ".png";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(in, std::ios::binary) << jpeg;
  auto r = testing_util::Run({tool, "-s", "64", in, out});
  std::ifstream f(out, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(f)), {});
  // The 24 bytes are the PNG signature (8), the length and type of IHDR (8), and width and height
  // (4 each).
  if (r.exit_code != 0 || png.size() < 24) return "";
  auto be32 = [&](size_t at) {
    return (static_cast<uint8_t>(png[at]) << 24) |
           (static_cast<uint8_t>(png[at + 1]) << 16) |
           (static_cast<uint8_t>(png[at + 2]) << 8) |
           static_cast<uint8_t>(png[at + 3]);
  };
  // Width and height are the first two fields of IHDR, at offsets 16 and 20.
  return std::to_string(be32(16)) + "x" + std::to_string(be32(20));
}

TEST(JpegOrientationTest, AReaderShowsTheStrippedPictureAsBefore) {
  const std::string tool = OnPath("gdk-pixbuf-thumbnailer");
  if (tool.empty()) GTEST_SKIP() << "gdk-pixbuf-thumbnailer not installed";
  testing_util::ScopedTempDir tmp;
  const auto [head, rest] = SplitAfterApp0(PlainJpeg());  // 24 x 16
  // Checks the tool's own behaviour first: 24 x 16 scaled to a longer side of 64 is 64 x 42.67,
  // shown as 64x43. Without this the swapped sizes below would prove little.
  ASSERT_EQ(ShownSize(tool, tmp.path(), "upright", head + rest), "64x43");
  // Both values stand for a quarter turn, which swaps width and height. A half turn or a mirror
  // image would leave the size as it is and could not be seen here.
  for (int o : {6, 8}) {
    const std::string camera =
        head + Segment(0xE1, Exif(false, o, true)) + rest;
    const std::string stripped = StripJPEGMeta(camera).data;
    // The source block is little-endian and the minimal one big-endian, so this shows that the
    // original block is gone while an orientation may remain.
    ASSERT_EQ(stripped.find(Bytes("Exif\0\0II")), std::string::npos);
    EXPECT_EQ(ShownSize(tool, tmp.path(), "camera", camera), "43x64") << o;
    EXPECT_EQ(ShownSize(tool, tmp.path(), "stripped", stripped), "43x64") << o;
    EXPECT_EQ(ShownSize(tool, tmp.path(), "written",
                        WithJpegOrientation(head + rest, o)),
              "43x64")
        << o;
  }
}

std::string Chunk(const std::string& type, const std::string& payload,
                  int crc_delta = 0) {
  // The CRC covers type and payload but not the length. A `crc_delta` other than 0 makes it wrong
  // on purpose.
  std::string body = type + payload;
  uint32_t crc =
      static_cast<uint32_t>(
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
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, hence the
  // resize below.
  png_alloc_size_t size = 1 << 16;
  std::string png(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&pi, png.data(), &size, 0,
                                        img.pix.data(), 0, nullptr));
  png.resize(size);
  std::vector<std::string> parts = {png.substr(0, 8)};
  // A chunk takes at least 12 bytes: length, type and CRC. IHDR has a payload of 13, so it fills
  // 25 bytes and the next chunk starts at offset 33.
  for (size_t p = 8; p + 12 <= png.size();) {
    size_t len = (static_cast<uint8_t>(png[p]) << 24) |
                 (static_cast<uint8_t>(png[p + 1]) << 16) |
                 (static_cast<uint8_t>(png[p + 2]) << 8) |
                 static_cast<uint8_t>(png[p + 3]);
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
  const std::vector<std::string> parts =
      PlainPngParts();  // sig, IHDR, ..., IDAT, IEND
  ASSERT_GE(parts.size(), 4u);
  ASSERT_EQ(parts[1].substr(4, 4), "IHDR");
  ASSERT_EQ(parts.back().substr(4, 4), "IEND");
  const std::string plain = Join(parts);
  std::vector<std::string> tagged = parts;
  // These go right after IHDR and the iTXt chunk goes right before IEND, so metadata is dropped on
  // both sides of the image data. PNG stores the TIFF data without the six-byte "Exif" header,
  // which substr(6) removes.
  tagged.insert(tagged.begin() + 2,
                {Chunk("tEXt", Bytes("Author\0Jane Doe")),
                 Chunk("eXIf", kExifWithGps.substr(6)),
                 Chunk("zTXt", Bytes("Comment\0\0x\x9c\x03\0\0\0\0\x01"))});
  tagged.insert(
      tagged.end() - 1,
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
  const std::string body =
      Join({parts.begin() + 1, parts.end() - 1});  // IHDR .. IDAT
  // Not a valid compressed stream; rows using it are compared as bytes and not decoded.
  const std::string idat = Chunk("IDAT", "zzzz");
  const std::string text = Chunk("tEXt", Bytes("Title\0x"));
  // The TIFF data of the minimal EXIF block for orientation 6.
  const std::string minimal_tiff = MinimalExif(6).substr(10);
  // Damage anywhere returns the whole input, text chunks included. In "huge length", 12 +
  // 0xFFFFFFFF would wrap to 11 in 32 bits and seem to fit, so the bounds check has to survive
  // that.
  struct {
    const char* name;
    std::string in, want;
    bool changed;
  } cases[] = {
      {"nothing to drop", plain, plain, false},
      {"garbage after IEND goes", plain + "trailing", plain, true},
      {"dropped chunk's CRC is not examined",
       sig + ihdr + Chunk("tEXt", "bad crc", 1) + idat + iend,
       sig + ihdr + idat + iend, true},
      {"wrong CRC of a kept chunk",
       sig + body + text + Chunk("IDAT", "zzzz", 1) + iend,
       sig + body + text + Chunk("IDAT", "zzzz", 1) + iend, false},
      {"first chunk not IHDR", sig + text + body + iend,
       sig + text + body + iend, false},
      {"no IEND", sig + body + text, sig + body + text, false},
      {"chunk past the end", sig + body + text.substr(0, 14),
       sig + body + text.substr(0, 14), false},
      {"huge length",
       sig + body + Bytes("\xFF\xFF\xFF\xFFtEXt") + std::string(8, 'x'),
       sig + body + Bytes("\xFF\xFF\xFF\xFFtEXt") + std::string(8, 'x'), false},
      {"not a PNG", "GIF89a-not-a-png", "GIF89a-not-a-png", false},
      {"signature only", sig, sig, false},
      {"an orientation in eXIf stays as a minimal chunk",
       sig + ihdr + Chunk("eXIf", Exif(false, 6, true).substr(6)) + text +
           idat + iend,
       sig + ihdr + Chunk("eXIf", minimal_tiff) + idat + iend, true},
      {"the minimal chunk is kept",
       sig + ihdr + Chunk("eXIf", minimal_tiff) + idat + iend,
       sig + ihdr + Chunk("eXIf", minimal_tiff) + idat + iend, false},
      {"orientation 1 goes",
       sig + ihdr + Chunk("eXIf", Exif(true, 1, false).substr(6)) + idat + iend,
       sig + ihdr + idat + iend, true},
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
  // Just the four bytes of "tail" behind IEND are gone.
  EXPECT_EQ(r.data, png.substr(0, png.size() - 4));

  const std::string gif = Bytes("GIF89a\x01\0\x01\0\0\0\0;");
  // Input without a usable signature, down to the empty string, passes through unchanged.
  for (const std::string& other :
       {gif, Bytes("\xFF\xD8\xFF\xE1\0\x04") /* under 8 bytes */,
        std::string()}) {
    r = StripImageMeta(other);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.data, other);
  }
}

}  // namespace
}  // namespace imgproc
