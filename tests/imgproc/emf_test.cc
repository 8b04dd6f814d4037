// The EMF decoder against metafiles built byte by byte.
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

constexpr uint32_t kBitBlt = 76, kStretchDIBits = 81, kType97 = 97,
                   kAlphaBlend = 114, kGdiComment = 70, kEof = 14;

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
std::string BitmapBody(const Dib& d, const std::string& bits) {
  std::string header = d.Header();
  std::string s;
  for (int i = 0; i < 4; ++i) Add32(s, 0);  // rclBounds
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
  size_t Bitmap(const Dib& d, uint32_t type = kStretchDIBits) {
    return Record(type, BitmapBody(d, d.Bits()));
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
      {"record type 97", bottom_up, kType97},
      {"EMR_ALPHABLEND", bottom_up, kAlphaBlend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmfBuilder b;
    b.Record(kGdiComment, std::string(20, '\0'));
    size_t at = b.Record(
        c.type, std::string(c.pad, '\0') + BitmapBody(c.dib, c.dib.Bits()));
    b.Eof();
    EMFResult r = extractEMF(b.data());
    ASSERT_TRUE(r.image) << r.image.error().message();
    ASSERT_TRUE(r.dib);
    EXPECT_EQ(r.dib->recordIdx, 1);
    EXPECT_EQ(r.dib->recType, c.type);
    EXPECT_EQ(r.dib->recStart, static_cast<int64_t>(at));
    EXPECT_EQ(r.dib->bmiStart, static_cast<int64_t>(at + 8 + c.pad + 72));
    EXPECT_EQ(r.dib->bitfields, c.dib.compression == 3);
    EXPECT_EQ(r.dib->topDown, c.dib.h < 0);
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
  EMFResult r = extractEMF(b.Eof().data());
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
  EMFResult r = extractEMF(b.Eof().data());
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
    EMFResult r = extractEMF(b.Eof().data());
    ASSERT_TRUE(r.image) << r.image.error().message();
    ASSERT_TRUE(r.dib);
    EXPECT_EQ(r.dib->recordIdx, c.want_idx);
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
      {"bitmap in a record type that is not searched",
       [&] {
         EmfBuilder b;
         b.Bitmap(Dib{}, 80);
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
    EMFResult r = extractEMF(c.data);
    ASSERT_FALSE(r.image) << c.name;
    EXPECT_EQ(r.image.error().message(), "EMF内未找到可提取的位图记录")
        << c.name;
    EXPECT_FALSE(r.dib) << c.name;
  }

  EMFResult r = extractEMF("not an EMF at all, not even close to one......");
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
    EMFResult r = extractEMF(b.Eof().data());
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
    EMFResult r = extractEMF(b.data());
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
    EMFResult r = extractEMF(b.data());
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
    EMFResult r = extractEMF(b.Eof().data());
    if (fillers == kMaxEMFRecords) {
      ASSERT_TRUE(r.image) << r.image.error().message();
      EXPECT_EQ(r.dib->recordIdx, kMaxEMFRecords);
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
    auto dib = probeDIBAt(data, 16, 8, static_cast<int64_t>(data.size()) - 8,
                          kStretchDIBits);
    EXPECT_EQ(dib.has_value(), c.ok);
    if (dib) {
      EXPECT_EQ(dib->w, c.dib.w);
      EXPECT_EQ(dib->h, c.dib.Rows());
      EXPECT_EQ(dib->bmiStart, 16);
      EXPECT_EQ(dib->cbBits, int64_t{c.dib.Stride()} * c.dib.Rows());
      EXPECT_EQ(dib->bitsStart,
                16 + (c.dib.header_size == 40 && c.dib.compression == 3
                          ? 52
                          : c.dib.header_size));
    }
  }
  // Out-of-range offsets never read outside the data.
  std::string data(64, '\0');
  EXPECT_FALSE(probeDIBAt(data, -4, 0, 64, kStretchDIBits));
  EXPECT_FALSE(probeDIBAt(data, 30, 0, 64, kStretchDIBits));
  EXPECT_FALSE(probeDIBAt(data, INT64_MAX - 2, 0, 64, kStretchDIBits));
}

TEST(DibToImageTest, Errors) {
  std::string data(200, '\0');
  emfDIB dib;
  dib.w = 2;
  dib.h = 2;
  dib.bpp = 16;
  dib.bitsStart = 100;
  dib.cbBits = 8;
  auto r = dibToImage(data, dib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不支持的位深 16 bpp");

  dib.bpp = 24;
  dib.cbBits = 16;
  dib.bitsStart = 190;
  r = dibToImage(data, dib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "位图数据不完整：需 16 字节，实际可用 10 字节");

  dib.bitsStart = 300;
  r = dibToImage(data, dib);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "位图数据不完整：需 16 字节，实际可用 0 字节");

  // Sizes that disagree with the byte count are refused, not read.
  dib.bitsStart = 0;
  dib.w = 100;
  r = dibToImage(data, dib);
  EXPECT_FALSE(r);

  // Masks lying outside the data count as 0: every channel is the low byte.
  std::string tail(8, '\0');
  tail[0] = 0x11;
  tail[1] = 0x22;
  tail[2] = 0x33;
  emfDIB f;
  f.w = 1;
  f.h = 1;
  f.bpp = 32;
  f.bitfields = true;
  f.bmiStart = 4;  // masks would be at 44..56
  f.bitsStart = 0;
  f.cbBits = 4;
  r = dibToImage(tail, f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Stored(*r, 0, 0), (PxOut{0x11, 0x11, 0x11, 255}));
}

TEST(ExtractEmfTest, DecodeNamesEmf) {
  EmfBuilder b;
  b.Bitmap(Dib{});
  DecodeResult d = Decode(b.Eof().data());
  EXPECT_EQ(d.format, FormatEMF);
  ASSERT_TRUE(d.image) << d.image.error().message();
  EXPECT_EQ(d.image->width, 3);

  EmfBuilder empty;
  d = Decode(empty.Eof().data());
  EXPECT_EQ(d.format, FormatEMF);
  ASSERT_FALSE(d.image);
  EXPECT_EQ(d.image.error().message(), "EMF内未找到可提取的位图记录");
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
    EMFResult r = extractEMF(std::string_view(emf).substr(0, n));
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
    EMFResult r = extractEMF(bad);
    if (r.image) {
      ASSERT_TRUE(r.dib);
      EXPECT_EQ(r.image->width, r.dib->w);
    }
  }
}

}  // namespace
}  // namespace imgproc
