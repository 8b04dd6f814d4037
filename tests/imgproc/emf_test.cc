// The EMF decoder against metafiles built byte by byte: the record walk,
// the bitmap it finds, and its verdict on whether the metafile is that
// bitmap and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imgproc/decode.h"

namespace imgproc {
namespace {

void Add16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Add32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void Put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

constexpr uint32_t kBitBlt = 76, kStretchBlt = 77, kMaskBlt = 78,
                   kSetDIBitsToDevice = 80, kStretchDIBits = 81,
                   kExtTextOutW = 84, kPolyTextOutW = 97, kAlphaBlend = 114,
                   kTransparentBlt = 116, kGdiComment = 70, kEof = 14,
                   kRectangle = 43, kPolyline16 = 87;

// An inclusive rectangle as EMF records store it.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
void AddRect(std::string& s, const Rect& r) {
  for (int32_t v : {r.left, r.top, r.right, r.bottom}) {
    Add32(s, static_cast<uint32_t>(v));
  }
}

struct Masks {
  uint32_t r = 0x00FF0000, g = 0x0000FF00, b = 0x000000FF;
};

struct Dib {
  int32_t w = 3, h = 2;  // negative h: top-down
  uint16_t bpp = 24;
  uint32_t compression = 0;
  uint32_t header_size = 40;
  Masks masks;
  uint8_t seed = 0;  // varies the pixel bytes between bitmaps

  int Rows() const { return h < 0 ? -h : h; }
  int Stride() const { return (w * bpp + 31) / 32 * 4; }

  // Header (with the three masks after a 40-byte header with bit fields).
  std::string Header() const {
    std::string s;
    Add32(s, header_size);
    Add32(s, static_cast<uint32_t>(w));
    Add32(s, static_cast<uint32_t>(h));
    Add16(s, 1);
    Add16(s, bpp);
    Add32(s, compression);
    for (int i = 0; i < 5; ++i) Add32(s, 0);  // image size .. important
    if (header_size >= 108 || compression == 3) {
      Add32(s, masks.r);
      Add32(s, masks.g);
      Add32(s, masks.b);
    }
    if (header_size >= 108) s.resize(header_size, '\0');
    return s;
  }
  // Stored rows: every byte differs by position, the fourth byte of a
  // 32-bit pixel is 0x80 so that it cannot pass for alpha 255.
  std::string Bits() const {
    std::string s(static_cast<size_t>(Stride()) * Rows(), '\0');
    const int bytes = bpp / 8;
    for (int row = 0; row < Rows(); ++row) {
      for (int x = 0; x < w; ++x) {
        size_t at = static_cast<size_t>(row) * Stride() + x * bytes;
        for (int c = 0; c < std::min(bytes, 3); ++c) {
          s[at + c] = static_cast<char>(seed + x * 13 + row * 29 + c * 71 + 1);
        }
        if (bytes == 4) s[at + 3] = static_cast<char>(0x80);
      }
    }
    return s;
  }
};

// An EMR_STRETCHDIBITS-shaped record body (without type and size): the
// fixed fields, then the bitmap header and the pixels.
std::string BitmapBody(const Dib& d, const std::string& bits,
                       const Rect& bounds = {}) {
  std::string header = d.Header();
  std::string s;
  AddRect(s, bounds);
  for (int i = 0; i < 4; ++i) Add32(s, 0);  // xDest yDest xSrc ySrc
  Add32(s, static_cast<uint32_t>(d.w));     // cxSrc
  Add32(s, static_cast<uint32_t>(d.Rows()));
  Add32(s, 80);  // offBmiSrc
  Add32(s, static_cast<uint32_t>(header.size()));
  Add32(s, 80 + static_cast<uint32_t>(header.size()));  // offBitsSrc
  Add32(s, static_cast<uint32_t>(bits.size()));
  Add32(s, 0);           // iUsageSrc
  Add32(s, 0x00CC0020);  // SRCCOPY
  Add32(s, static_cast<uint32_t>(d.w));
  Add32(s, static_cast<uint32_t>(d.Rows()));
  return s + header + bits;
}

class EmfBuilder {
 public:
  // `header_size` is what the header record's size field says; the header
  // itself always takes 88 bytes.
  explicit EmfBuilder(uint32_t header_size = 88) {
    Add32(data_, 1);
    Add32(data_, header_size);
    data_.resize(88, '\0');
    std::memcpy(&data_[40], " EMF", 4);
  }
  // Returns the record's offset.
  size_t Record(uint32_t type, const std::string& body,
                int64_t size_adjust = 0) {
    size_t at = data_.size();
    Add32(data_, type);
    Add32(data_, static_cast<uint32_t>(8 + body.size() + size_adjust));
    data_ += body;
    return at;
  }
  size_t Bitmap(const Dib& d, uint32_t type = kStretchDIBits,
                const Rect& bounds = {}) {
    return Record(type, BitmapBody(d, d.Bits(), bounds));
  }
  // The header's bounds of everything drawn (device units).
  EmfBuilder& Bounds(const Rect& r) {
    std::string s;
    AddRect(s, r);
    data_.replace(8, 16, s);
    return *this;
  }
  // The header's frame in 0.01 mm and the reference device that relates it
  // to device units: `px` pixels for `mm` millimetres on both axes.
  EmfBuilder& Frame(const Rect& r, uint32_t px, uint32_t mm) {
    std::string s;
    AddRect(s, r);
    data_.replace(24, 16, s);
    for (int i = 0; i < 2; ++i) Put32(data_, 72 + 4 * i, px);
    for (int i = 0; i < 2; ++i) Put32(data_, 80 + 4 * i, mm);
    return *this;
  }
  EmfBuilder& Eof() {
    Record(kEof, std::string(12, '\0'));
    return *this;
  }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

struct PxOut {
  int r, g, b, a;
  bool operator==(const PxOut&) const = default;
};
std::ostream& operator<<(std::ostream& o, const PxOut& p) {
  return o << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

PxOut Stored(const Image& img, int x, int y) {
  const uint8_t* p = img.pix.data() + static_cast<size_t>(y) * img.Stride() +
                     static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// What the decoder must give for pixel (x, y) of a plain bitmap (or one
// with the usual masks): a direct reading of the stored bytes.
PxOut Expected(const Dib& d, const std::string& bits, int x, int y) {
  int row = d.h < 0 ? y : d.Rows() - 1 - y;
  const auto* p = reinterpret_cast<const uint8_t*>(bits.data()) +
                  static_cast<size_t>(row) * d.Stride() + x * (d.bpp / 8);
  return {p[2], p[1], p[0], 255};
}

void ExpectPixels(const Image& img, const Dib& d, const std::string& bits) {
  ASSERT_EQ(img.kind, Image::Kind::kNRGBA8);
  ASSERT_EQ(img.width, d.w);
  ASSERT_EQ(img.height, d.Rows());
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      ASSERT_EQ(Stored(img, x, y), Expected(d, bits, x, y)) << x << "," << y;
    }
  }
}

TEST(ExtractEmfTest, BitmapKinds) {
  Dib bottom_up;
  Dib top_down;
  top_down.h = -2;
  Dib plain32;
  plain32.bpp = 32;
  Dib fields40 = plain32;
  fields40.compression = 3;
  Dib fields108 = fields40;
  fields108.header_size = 108;
  Dib fields124 = fields40;
  fields124.header_size = 124;
  Dib v4_plain = plain32;
  v4_plain.header_size = 108;
  struct {
    const char* name;
    Dib dib;
    uint32_t type;
    size_t pad = 0;  // bytes before the fixed fields: moves the header
  } cases[] = {
      {"24-bit bottom-up", bottom_up, kStretchDIBits},
      {"header at an odd word", bottom_up, kStretchDIBits, 4},
      {"24-bit top-down", top_down, kStretchDIBits},
      {"32-bit plain", plain32, kStretchDIBits},
      {"32-bit bit fields, 40-byte header", fields40, kStretchDIBits},
      {"32-bit bit fields, 108-byte header", fields108, kStretchDIBits},
      {"32-bit bit fields, 124-byte header", fields124, kStretchDIBits},
      {"32-bit plain, 108-byte header", v4_plain, kStretchDIBits},
      {"EMR_BITBLT", bottom_up, kBitBlt},
      {"EMR_STRETCHBLT", bottom_up, kStretchBlt},
      {"EMR_SETDIBITSTODEVICE", bottom_up, kSetDIBitsToDevice},
      {"EMR_ALPHABLEND", bottom_up, kAlphaBlend},
      {"EMR_TRANSPARENTBLT", bottom_up, kTransparentBlt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmfBuilder b;
    b.Record(kGdiComment, std::string(20, '\0'));
    size_t at = b.Record(
        c.type, std::string(c.pad, '\0') + BitmapBody(c.dib, c.dib.Bits()));
    b.Eof();
    EMFResult r = ExtractEmf(b.data());
    ASSERT_TRUE(r.image) << r.image.error().message();
    ASSERT_TRUE(r.dib);
    EXPECT_EQ(r.dib->record_idx, 1);
    EXPECT_EQ(r.dib->rec_type, c.type);
    EXPECT_EQ(r.dib->rec_start, static_cast<int64_t>(at));
    EXPECT_EQ(r.dib->bmi_start, static_cast<int64_t>(at + 8 + c.pad + 72));
    EXPECT_EQ(r.dib->bitfields, c.dib.compression == 3);
    EXPECT_EQ(r.dib->top_down, c.dib.h < 0);
    ExpectPixels(*r.image, c.dib, c.dib.Bits());
  }
}

// The reference above, pinned to literal bytes for the one case that
// matters most: a bottom-up bitmap's top row is its last stored row.
TEST(ExtractEmfTest, BottomUpTopRowIsLastStoredRow) {
  Dib d;
  d.w = 1;
  d.h = 2;
  std::string bits("\x01\x02\x03\0\x04\x05\x06\0", 8);  // B,G,R + padding
  EmfBuilder b;
  b.Record(kStretchDIBits, BitmapBody(d, bits));
  EMFResult r = ExtractEmf(b.Eof().data());
  ASSERT_TRUE(r.image) << r.image.error().message();
  EXPECT_EQ(Stored(*r.image, 0, 0), (PxOut{6, 5, 4, 255}));
  EXPECT_EQ(Stored(*r.image, 0, 1), (PxOut{3, 2, 1, 255}));
}

TEST(ExtractEmfTest, MasksDecideTheChannels) {
  Dib d;
  d.bpp = 32;
  d.compression = 3;
  d.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};  // red and blue swapped
  EmfBuilder b;
  b.Bitmap(d);
  EMFResult r = ExtractEmf(b.Eof().data());
  ASSERT_TRUE(r.image) << r.image.error().message();
  std::string bits = d.Bits();
  for (int x = 0; x < d.w; ++x) {
    PxOut plain = Expected(d, bits, x, 0);
    EXPECT_EQ(Stored(*r.image, x, 0), (PxOut{plain.b, plain.g, plain.r, 255}));
  }
}

TEST(ExtractEmfTest, LargestBitmapWins) {
  struct {
    const char* name;
    int w1, h1, w2, h2;
    int want_idx;
  } cases[] = {
      {"equal areas keep the earlier", 100, 100, 100, 100, 0},
      {"equal areas, other shapes", 50, 200, 200, 50, 0},
      {"larger later wins", 100, 100, 101, 100, 1},
      {"larger earlier stays", 101, 100, 100, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dib a, z;
    a.w = c.w1;
    a.h = c.h1;
    z.w = c.w2;
    z.h = c.h2;
    z.seed = 100;
    EmfBuilder b;
    b.Bitmap(a);
    b.Bitmap(z);
    EMFResult r = ExtractEmf(b.Eof().data());
    ASSERT_TRUE(r.image) << r.image.error().message();
    ASSERT_TRUE(r.dib);
    EXPECT_EQ(r.dib->record_idx, c.want_idx);
    const Dib& want = c.want_idx == 0 ? a : z;
    ExpectPixels(*r.image, want, want.Bits());
  }
}

TEST(ExtractEmfTest, NothingToExtract) {
  Dib bpp8;
  bpp8.bpp = 8;
  Dib bpp16;
  bpp16.bpp = 16;
  Dib rle;
  rle.compression = 1;
  Dib fields24;
  fields24.compression = 3;  // bit fields only with 32 bits
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"8-bit",
       [&] {
         EmfBuilder b;
         b.Bitmap(bpp8);
         return b.Eof().data();
       }()},
      {"16-bit",
       [&] {
         EmfBuilder b;
         b.Bitmap(bpp16);
         return b.Eof().data();
       }()},
      {"RLE compression",
       [&] {
         EmfBuilder b;
         b.Bitmap(rle);
         return b.Eof().data();
       }()},
      {"bit fields with 24 bits",
       [&] {
         EmfBuilder b;
         b.Bitmap(fields24);
         return b.Eof().data();
       }()},
      {"bitmap in a text record (97, EMR_POLYTEXTOUTW)",
       [&] {
         EmfBuilder b;
         b.Bitmap(Dib{}, kPolyTextOutW);
         return b.Eof().data();
       }()},
      {"bitmap in EMR_MASKBLT, which masks it",
       [&] {
         EmfBuilder b;
         b.Bitmap(Dib{}, kMaskBlt);
         return b.Eof().data();
       }()},
      {"header only", EmfBuilder().data()},
      {"record size below 8 ends the walk",
       [&] {
         EmfBuilder b;
         b.Record(kGdiComment, "", -1);
         b.Bitmap(Dib{});
         return b.Eof().data();
       }()},
      {"record running past the data ends the walk",
       [&] {
         EmfBuilder b;
         b.Record(kGdiComment, std::string(8, '\0'), 1000);
         b.Bitmap(Dib{});
         return b.Eof().data();
       }()},
      {"pixels 9 bytes past the record",
       [&] {
         EmfBuilder b;
         Dib d;
         b.Record(kStretchDIBits, BitmapBody(d, d.Bits()), -9);
         b.data() += std::string(64, '\0');
         return b.data();
       }()},
  };
  for (const auto& c : cases) {
    EMFResult r = ExtractEmf(c.data);
    ASSERT_FALSE(r.image) << c.name;
    EXPECT_EQ(r.image.error().message(), "EMF内未找到可提取的位图记录")
        << c.name;
    EXPECT_FALSE(r.dib) << c.name;
  }

  EMFResult r = ExtractEmf("not an EMF at all, not even close to one......");
  ASSERT_FALSE(r.image);
  EXPECT_EQ(r.image.error().message(), "非EMF格式");
}

TEST(ExtractEmfTest, HeaderSizeField) {
  // The walk starts at the header size when it is sane, else at 88. Bytes
  // 44..47 hold a huge "size", so a walk starting at 40 would stop at once.
  struct {
    const char* name;
    uint32_t header_size;
    bool found;
  } cases[] = {
      {"below 88 starts at 88", 40, true},
      {"zero starts at 88", 0, true},
      {"beyond the data starts at 88", 0x7FFFFFFF, true},
      {"88", 88, true},
      {"past the bitmap record", 200, false},
  };
  for (const auto& c : cases) {
    EmfBuilder b(c.header_size);
    Put32(b.data(), 44, 0xFFFFFF00);
    b.Bitmap(Dib{});
    EMFResult r = ExtractEmf(b.Eof().data());
    EXPECT_EQ(static_cast<bool>(r.image), c.found) << c.name;
  }
}

TEST(ExtractEmfTest, PixelsMayRunEightBytesPastTheirRecord) {
  Dib d;  // 3x2, 24-bit: stride 12, 24 pixel bytes
  std::string bits = d.Bits();
  // The record claims 8 bytes less than it holds; the walk then reads the
  // last 8 pixel bytes as a record header, so they are zero (size 0 ends
  // the walk).
  std::memset(&bits[bits.size() - 8], 0, 8);
  {
    EmfBuilder b;
    b.Record(kStretchDIBits, BitmapBody(d, bits), -8);
    b.data() += std::string(16, '\x7F');  // more data after the pixels
    EMFResult r = ExtractEmf(b.data());
    ASSERT_TRUE(r.image) << r.image.error().message();
    ExpectPixels(*r.image, d, bits);
  }
  {
    // The last record ends exactly at the end of the data, the pixels 8
    // bytes later: located, but not decodable.
    EmfBuilder b;
    std::string body = BitmapBody(d, bits);
    body.resize(body.size() - 8);
    b.Record(kStretchDIBits, body);
    EMFResult r = ExtractEmf(b.data());
    ASSERT_TRUE(r.dib);
    ASSERT_FALSE(r.image);
    EXPECT_EQ(r.image.error().message(),
              "位图数据不完整：需 24 字节，实际可用 16 字节");
  }
}

TEST(ExtractEmfTest, RecordCap) {
  for (int fillers : {kMaxEMFRecords, kMaxEMFRecords + 1}) {
    EmfBuilder b;
    for (int i = 0; i < fillers; ++i) b.Record(kGdiComment, "");
    b.Bitmap(Dib{});
    EMFResult r = ExtractEmf(b.Eof().data());
    if (fillers == kMaxEMFRecords) {
      ASSERT_TRUE(r.image) << r.image.error().message();
      EXPECT_EQ(r.dib->record_idx, kMaxEMFRecords);
    } else {
      EXPECT_FALSE(r.image);
      EXPECT_FALSE(r.dib);
    }
  }
}

TEST(ProbeDibTest, HeaderFields) {
  auto with = [](auto change) {
    Dib d;
    change(d);
    return d;
  };
  struct {
    const char* name;
    Dib dib;
    bool ok;
  } cases[] = {
      {"plain 24", Dib{}, true},
      {"header size 56", with([](Dib& d) { d.header_size = 56; }), false},
      {"header size 12", with([](Dib& d) { d.header_size = 12; }), false},
      {"header size 124", with([](Dib& d) { d.header_size = 124; }), true},
      {"width 0", with([](Dib& d) { d.w = 0; }), false},
      {"width 20001", with([](Dib& d) { d.w = 20001; }), false},
      {"width negative", with([](Dib& d) { d.w = -3; }), false},
      {"height 0", with([](Dib& d) { d.h = 0; }), false},
      {"height -1", with([](Dib& d) { d.h = -1; }), true},
      {"height 20001", with([](Dib& d) { d.h = 20001; }), false},
      {"height -20001", with([](Dib& d) { d.h = -20001; }), false},
      {"height INT32_MIN", with([](Dib& d) { d.h = INT32_MIN; }), false},
      {"1 bpp", with([](Dib& d) { d.bpp = 1; }), false},
      {"compression 3, 32 bpp", with([](Dib& d) {
         d.bpp = 32;
         d.compression = 3;
       }),
       true},
      {"compression 2", with([](Dib& d) { d.compression = 2; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record that holds the header and enough bytes for any of the sizes
    // above that pass the header checks.
    std::string data(16, '\0');
    data += c.dib.Header();
    int64_t rows = c.dib.h < 0 ? -static_cast<int64_t>(c.dib.h) : c.dib.h;
    int64_t need =
        c.dib.w > 0 && rows > 0 && rows <= 20000 && c.dib.w <= 20000
            ? static_cast<int64_t>((c.dib.w * 32 + 31) / 32 * 4) * rows
            : 64;
    data.resize(data.size() + need, '\0');
    auto dib = ProbeDibAt(data, 16, 8, static_cast<int64_t>(data.size()) - 8,
                          kStretchDIBits);
    EXPECT_EQ(dib.has_value(), c.ok);
    if (dib) {
      EXPECT_EQ(dib->w, c.dib.w);
      EXPECT_EQ(dib->h, c.dib.Rows());
      EXPECT_EQ(dib->bmi_start, 16);
      EXPECT_EQ(dib->cb_bits, int64_t{c.dib.Stride()} * c.dib.Rows());
      EXPECT_EQ(dib->bits_start,
                16 + (c.dib.header_size == 40 && c.dib.compression == 3
                          ? 52
                          : c.dib.header_size));
    }
  }
  // Out-of-range offsets never read outside the data.
  std::string data(64, '\0');
  EXPECT_FALSE(ProbeDibAt(data, -4, 0, 64, kStretchDIBits));
  EXPECT_FALSE(ProbeDibAt(data, 30, 0, 64, kStretchDIBits));
  EXPECT_FALSE(ProbeDibAt(data, INT64_MAX - 2, 0, 64, kStretchDIBits));
}

TEST(DibToImageTest, Errors) {
  std::string data(200, '\0');
  EmfDib dib;
  dib.w = 2;
  dib.h = 2;
  dib.bpp = 16;
  dib.bits_start = 100;
  dib.cb_bits = 8;
  auto r = DibToImage(data, dib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不支持的位深 16 bpp");

  dib.bpp = 24;
  dib.cb_bits = 16;
  dib.bits_start = 190;
  r = DibToImage(data, dib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "位图数据不完整：需 16 字节，实际可用 10 字节");

  dib.bits_start = 300;
  r = DibToImage(data, dib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "位图数据不完整：需 16 字节，实际可用 0 字节");

  // Sizes that disagree with the byte count are refused, not read.
  dib.bits_start = 0;
  dib.w = 100;
  r = DibToImage(data, dib);
  EXPECT_FALSE(r);

  // Masks lying outside the data count as 0: every channel is the low byte.
  std::string tail(8, '\0');
  tail[0] = 0x11;
  tail[1] = 0x22;
  tail[2] = 0x33;
  EmfDib f;
  f.w = 1;
  f.h = 1;
  f.bpp = 32;
  f.bitfields = true;
  f.bmi_start = 4;  // masks would be at 44..56
  f.bits_start = 0;
  f.cb_bits = 4;
  r = DibToImage(tail, f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Stored(*r, 0, 0), (PxOut{0x11, 0x11, 0x11, 255}));
}

// ------------------------------------------------------------ the verdict

// An EMR_EXTTEXTOUTW body: bounds, graphics mode, scales, then one text.
std::string TextBody(std::u16string_view text, uint32_t options = 0) {
  std::string s;
  AddRect(s, {0, 0, 10, 10});
  for (int i = 0; i < 5; ++i) Add32(s, 0);  // mode, scales, reference point
  Add32(s, static_cast<uint32_t>(text.size()));
  Add32(s, 76);  // the string's offset from the record start
  Add32(s, options);
  AddRect(s, {});
  Add32(s, 0);  // no spacing array
  for (char16_t c : text) Add16(s, c);
  s.resize((s.size() + 3) / 4 * 4, '\0');
  return s;
}

constexpr uint32_t kGlyphIndex = 0x10;
constexpr uint32_t kEmfPlusId = 0x2B464D45;  // "EMF+"
constexpr uint16_t kPlusHeader = 0x4001, kPlusFillRects = 0x400A,
                   kPlusDrawImage = 0x401A, kPlusDrawString = 0x401C,
                   kPlusDrawDriverString = 0x4036;

// One EMF+ record without data; `size` overrides its size field.
std::string PlusRecord(uint16_t type, uint32_t size = 12) {
  std::string s;
  Add16(s, type);
  Add16(s, 0);
  Add32(s, size);
  Add32(s, 0);
  return s;
}
// The body of an EMR_COMMENT carrying `records` under the identifier `id`.
std::string PlusComment(const std::string& records, uint32_t id = kEmfPlusId) {
  std::string s;
  Add32(s, static_cast<uint32_t>(4 + records.size()));
  Add32(s, id);
  return s + records;
}

// A 40 x 30 scan drawn over the whole picture: bounds in device pixels, the
// frame in 0.01 mm on a reference device of 1000 pixels per 250 mm (a pixel
// is 25 units of the frame).
const Dib kScan = [] {
  Dib d;
  d.w = 40;
  d.h = 30;
  return d;
}();
constexpr Rect kScanBounds{0, 0, 39, 29};
constexpr Rect kScanFrame{0, 0, 1000, 750};

EmfBuilder ScanFrame() {
  EmfBuilder b;
  b.Bounds(kScanBounds).Frame(kScanFrame, 1000, 250);
  return b;
}

// The bitmap as an EMR_ALPHABLEND record with the given blend function
// (constant alpha, alpha format).
std::string BlendBody(const Dib& d, const Rect& bounds, uint8_t alpha,
                      uint8_t format) {
  std::string body = BitmapBody(d, d.Bits(), bounds);
  body[34] = static_cast<char>(alpha);  // record offsets 42 and 43
  body[35] = static_cast<char>(format);
  return body;
}

struct VerdictCase {
  const char* name;
  std::string data;
  bool bitmap_only;
  int text = 0;
  int other = 0;
  double coverage = 1;  // to within 0.005
};

std::vector<VerdictCase> VerdictCases() {
  std::vector<VerdictCase> cases;
  auto add = [&](const char* name, EmfBuilder b, bool only, int text = 0,
                 int other = 0, double coverage = 1, bool eof = true) {
    if (eof) b.Eof();
    cases.push_back({name, b.data(), only, text, other, coverage});
  };
  auto scan = [](EmfBuilder b) {
    b.Bitmap(kScan, kStretchDIBits, kScanBounds);
    return b;
  };

  add("full-frame bitmap alone", scan(ScanFrame()), true);
  {
    EmfBuilder b;  // no device size: the bounds decide alone
    b.Bounds(kScanBounds);
    add("full-frame bitmap, frame not convertible", scan(b), true);
  }
  for (int shapes : {2, 4, 5}) {
    EmfBuilder b = ScanFrame();
    b.Record(kRectangle, std::string(16, '\0'));  // background
    for (int i = 1; i < shapes; ++i) {
      std::string line;
      AddRect(line, kScanBounds);
      Add32(line, 2);
      Add32(line, 0);
      Add32(line, 0x001D0027);
      b.Record(kPolyline16, line);
    }
    add(shapes == 2   ? "with a background fill and a border"
        : shapes == 4 ? "with four other drawings"
                      : "with five other drawings",
        scan(b), shapes <= kMaxEMFIncidentalDrawings, 0, shapes);
  }
  {
    // An object icon: a 32 x 32 bitmap above its file name, as Word
    // writes for embedded files.
    EmfBuilder b;
    b.Bounds({0, 0, 99, 59});
    Dib icon;
    icon.w = icon.h = 32;
    b.Bitmap(icon, kStretchDIBits, {34, 0, 65, 31});
    b.Record(kExtTextOutW, TextBody(u"TXT.txt"));
    add("small icon with its label", b, false, 1, 0, 1024.0 / 6000);
  }
  {
    EmfBuilder b = scan(ScanFrame());
    b.Record(kExtTextOutW, TextBody(u"第1页"));
    add("full-frame bitmap with a line of text", b, false, 1, 0);
  }
  {
    EmfBuilder b = scan(ScanFrame());
    b.Record(kExtTextOutW, TextBody(u" \u3000 "));
    add("full-frame bitmap with blank text", b, true, 0, 1);
  }
  {
    EmfBuilder b = scan(ScanFrame());
    b.Record(kExtTextOutW, TextBody(u"  ", kGlyphIndex));
    add("glyph indexes count as text", b, false, 1, 0);
  }
  {
    EmfBuilder b = scan(ScanFrame());
    std::string body = TextBody(u"x");
    Put32(body, 40, 4000);  // string offset past the record
    b.Record(kExtTextOutW, body);
    add("text whose string lies outside its record", b, false, 1, 0);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Bitmap(kScan);
    add("bitmap record with zero bounds", b, false, 0, 0, 0);
  }
  {
    EmfBuilder b;
    b.Bitmap(kScan, kStretchDIBits, kScanBounds);
    add("header with zero bounds", b, false, 0, 0, 0);
  }
  {
    EmfBuilder b;
    b.Bounds({0, 0, -1, -1});
    add("header with empty bounds", scan(b), false, 0, 0, 0);
  }
  for (int rows : {89, 91}) {
    EmfBuilder b;
    b.Bounds({0, 0, 99, 99});
    b.Bitmap(kScan, kStretchDIBits, {0, 0, 99, rows - 1});
    add(rows == 89 ? "bitmap over 89 % of the bounds"
                   : "bitmap over 91 % of the bounds",
        b, rows == 91, 0, 0, rows / 100.0);
  }
  {
    // Bounds hold only what was drawn; the frame shows four times as wide
    // and high.
    EmfBuilder b;
    b.Bounds(kScanBounds).Frame({0, 0, 4000, 3000}, 1000, 250);
    add("small bitmap alone in a large frame", scan(b), false, 0, 0, 1.0 / 16);
  }
  {
    EmfBuilder b = ScanFrame();
    Dib band = kScan;
    band.h = 15;
    b.Bitmap(band, kStretchDIBits, {0, 0, 39, 14});
    b.Bitmap(band, kStretchDIBits, {0, 15, 39, 29});
    add("scan stored as two bands", b, false, 0, 1, 0.5);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Record(kGdiComment,
             PlusComment(PlusRecord(kPlusHeader) + PlusRecord(kPlusDrawImage)));
    add("EMF+ DrawImage beside its GDI bitmap", scan(b), true);
  }
  for (uint16_t type : {kPlusDrawString, kPlusDrawDriverString}) {
    EmfBuilder b = ScanFrame();
    b.Record(kGdiComment,
             PlusComment(PlusRecord(kPlusDrawImage) + PlusRecord(type)));
    add(type == kPlusDrawString ? "EMF+ DrawString" : "EMF+ DrawDriverString",
        scan(b), false, 1, 0);
  }
  {
    EmfBuilder b = ScanFrame();
    std::string fills;
    for (int i = 0; i < 5; ++i) fills += PlusRecord(kPlusFillRects);
    b.Record(kGdiComment, PlusComment(fills));
    add("five EMF+ fills", scan(b), false, 0, 5);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Record(kGdiComment, PlusComment(PlusRecord(kPlusDrawString, 1000)));
    add("an EMF+ record running past its comment is not read", scan(b), true);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Record(kGdiComment, PlusComment(PlusRecord(kPlusDrawString), 0x43494447));
    add("a comment other than EMF+ is not read", scan(b), true);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Record(kAlphaBlend, BlendBody(kScan, kScanBounds, 255, 0));
    add("opaque EMR_ALPHABLEND", b, true);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Record(kAlphaBlend, BlendBody(kScan, kScanBounds, 255, 1));
    add("EMR_ALPHABLEND with the bitmap's alpha", b, false);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Record(kAlphaBlend, BlendBody(kScan, kScanBounds, 128, 0));
    add("EMR_ALPHABLEND at half opacity", b, false);
  }
  {
    EmfBuilder b = ScanFrame();
    b.Bitmap(kScan, kTransparentBlt, kScanBounds);
    add("EMR_TRANSPARENTBLT", b, false);
  }
  add("no end record, records end with the data", scan(ScanFrame()), true, 0, 0,
      1, false);
  {
    EmfBuilder b = scan(ScanFrame());
    b.data() += "junk";
    add("no end record, trailing bytes", b, false, 0, 0, 1, false);
  }
  {
    EmfBuilder b = scan(ScanFrame());
    b.Record(kRectangle, std::string(16, '\0'), 1000);
    add("a record running past the data cuts the walk", b, false, 0, 0, 1,
        false);
  }
  return cases;
}

TEST(EmfVerdictTest, OnlyAWholeFrameBitmapStandsForTheMetafile) {
  for (const VerdictCase& c : VerdictCases()) {
    SCOPED_TRACE(c.name);
    EMFResult r = ExtractEmf(c.data);
    ASSERT_TRUE(r.dib);
    ASSERT_TRUE(r.image) << r.image.error().message();
    EXPECT_EQ(r.bitmap_only, c.bitmap_only);
    EXPECT_EQ(r.text_records, c.text);
    EXPECT_EQ(r.other_drawings, c.other);
    EXPECT_NEAR(r.coverage, c.coverage, 0.005);

    DecodeResult d = Decode(c.data);
    EXPECT_EQ(d.format, Format::kEmf);
    ASSERT_EQ(static_cast<bool>(d.image), c.bitmap_only)
        << (d.image ? "" : d.image.error().message());
    if (d.image) {
      EXPECT_EQ(d.image->pix, r.image->pix);
      EXPECT_EQ(d.image->width, r.dib->w);
    }
  }
}

TEST(EmfVerdictTest, DecodeNamesTheReason) {
  auto emf = [](const char* name) {
    for (const VerdictCase& c : VerdictCases()) {
      if (std::string_view(c.name) == name) return c.data;
    }
    ADD_FAILURE() << "no case " << name;
    return std::string();
  };
  struct {
    std::string data;
    const char* error;
  } cases[] = {
      {emf("small icon with its label"),
       "EMF含矢量内容，不以其中的位图代替（位图覆盖画面17%，文字记录1个，"
       "其他绘图记录0个）"},
      {emf("bitmap over 89 % of the bounds"),
       "EMF含矢量内容，不以其中的位图代替（位图覆盖画面89%，文字记录0个，"
       "其他绘图记录0个）"},
      {emf("EMR_ALPHABLEND with the bitmap's alpha"),
       "EMF中的位图带透明效果，不以其代替整个图片"},
      {emf("no end record, trailing bytes"),
       "EMF记录不完整，无法确认其中只有位图"},
      {EmfBuilder().Eof().data(), "EMF内未找到可提取的位图记录"},
      {"not an EMF at all, not even close to one......", "非EMF格式"},
  };
  for (const auto& c : cases) {
    auto img = DecodeEMF(c.data);
    ASSERT_FALSE(img) << c.error;
    EXPECT_EQ(img.error().message(), c.error);
  }
  EXPECT_EQ(DecodeEMF(cases[0].data).error().message(base::Lang::kEn),
            "The EMF holds drawings, so its bitmap does not stand in for it "
            "(bitmap covers 17%, text records: 1, other drawing records: 0)");
}

// Every prefix and many corrupted copies of a metafile with two bitmaps:
// an image or an error, and never a read outside the data (the sanitizer
// build makes this bite).
TEST(ExtractEmfTest, HostileBytes) {
  Dib a;
  a.w = 7;
  a.h = -5;
  a.bpp = 32;
  a.compression = 3;
  Dib z;
  z.w = 9;
  z.h = 4;
  EmfBuilder b;
  b.Bitmap(a, kAlphaBlend);
  b.Bitmap(z);
  std::string emf = b.Eof().data();
  for (size_t n = 0; n <= emf.size(); ++n) {
    EMFResult r = ExtractEmf(std::string_view(emf).substr(0, n));
    if (r.image) {
      EXPECT_EQ(r.image->pix.size(), r.image->Stride() * r.image->height);
    }
  }
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string bad = emf;
    for (int i = 0, n = 1 + next() % 3; i < n; ++i) {
      bad[next() % bad.size()] = static_cast<char>(next());
    }
    EMFResult r = ExtractEmf(bad);
    if (r.image) {
      ASSERT_TRUE(r.dib);
      EXPECT_EQ(r.image->width, r.dib->w);
    }
  }
}

}  // namespace
}  // namespace imgproc
