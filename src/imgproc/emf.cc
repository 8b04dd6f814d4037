// The EMF decoder: finds the largest bitmap stored in a metafile's records
// and decodes only that bitmap.
#include <algorithm>
#include <bit>
#include <cstring>

#include "imgproc/decode.h"

namespace imgproc {
namespace {

// The smallest EMF header record (ENHMETAHEADER up to nBytes/nRecords and
// the description fields); a size field below it cannot be trusted.
constexpr int64_t kMinEMFHeaderSize = 88;
// Record header: type and size, both u32.
constexpr int64_t kRecordHeaderSize = 8;
// A BITMAPINFOHEADER; the smallest header probeDIBAt accepts.
constexpr int64_t kBitmapInfoHeaderSize = 40;
// Three u32 colour masks after a 40-byte header with compression 3.
constexpr int64_t kMaskBytes = 12;
// Pixel data may end this far past its record: some writers round the
// record size down.
constexpr int64_t kPixelSlack = 8;

constexpr uint32_t kEMRHeader = 1;
constexpr uint32_t kEMRBitBlt = 76;
constexpr uint32_t kEMRStretchDIBits = 81;
constexpr uint32_t kEMR97 = 97;
constexpr uint32_t kEMRAlphaBlend = 114;

constexpr uint32_t kBIRGB = 0;
constexpr uint32_t kBIBitFields = 3;

// Bounds-checked little-endian reads over untrusted bytes. Offsets are
// int64_t; every read checks 0 <= off and off + n <= size without
// overflowing (n is small, size fits easily).
class LeReader {
 public:
  explicit LeReader(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())),
        size_(static_cast<int64_t>(data.size())) {}

  int64_t size() const { return size_; }
  bool Has(int64_t off, int64_t n) const {
    return off >= 0 && n >= 0 && off <= size_ && n <= size_ - off;
  }
  std::optional<uint16_t> U16(int64_t off) const {
    if (!Has(off, 2)) return std::nullopt;
    return static_cast<uint16_t>(p_[off] | p_[off + 1] << 8);
  }
  std::optional<uint32_t> U32(int64_t off) const {
    if (!Has(off, 4)) return std::nullopt;
    return Le32(p_ + off);
  }
  std::optional<int32_t> I32(int64_t off) const {
    auto v = U32(off);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v);
  }
  // Unchecked access for loops whose whole range was checked with Has().
  const uint8_t* At(int64_t off) const { return p_ + off; }

  static uint32_t Le32(const uint8_t* q) {
    return static_cast<uint32_t>(q[0]) | static_cast<uint32_t>(q[1]) << 8 |
           static_cast<uint32_t>(q[2]) << 16 |
           static_cast<uint32_t>(q[3]) << 24;
  }

 private:
  const uint8_t* p_;
  int64_t size_;
};

bool IsBitmapRecord(uint32_t type) {
  return type == kEMRBitBlt || type == kEMRStretchDIBits || type == kEMR97 ||
         type == kEMRAlphaBlend;
}

int64_t RowStride(int w, int bpp) {
  return (static_cast<int64_t>(w) * bpp + 31) / 32 * 4;
}

}  // namespace

bool IsEMF(std::string_view data) {
  LeReader r(data);
  auto type = r.U32(0);
  return r.Has(0, 44) && type && *type == kEMRHeader &&
         std::memcmp(r.At(40), " EMF", 4) == 0;
}

std::optional<emfDIB> probeDIBAt(std::string_view data, int64_t p,
                                 int64_t recStart, int64_t recSize,
                                 uint32_t recType) {
  LeReader r(data);
  if (!r.Has(p, kBitmapInfoHeaderSize)) return std::nullopt;
  uint32_t header_size = *r.U32(p);
  if (header_size != 40 && header_size != 108 && header_size != 124) {
    return std::nullopt;
  }
  int32_t width = *r.I32(p + 4);
  int32_t height = *r.I32(p + 8);
  uint16_t planes = *r.U16(p + 12);
  uint16_t bpp = *r.U16(p + 14);
  uint32_t compression = *r.U32(p + 16);
  if (width < 1 || width > kMaxEMFBitmapSide) return std::nullopt;
  // Compare in 64 bits: -INT32_MIN does not fit in an int32_t.
  int64_t abs_height = height < 0 ? -static_cast<int64_t>(height) : height;
  if (abs_height == 0 || abs_height > kMaxEMFBitmapSide) return std::nullopt;
  if (planes != 1 || (bpp != 24 && bpp != 32)) return std::nullopt;
  if (compression != kBIRGB && !(compression == kBIBitFields && bpp == 32)) {
    return std::nullopt;
  }

  emfDIB dib;
  dib.w = width;
  dib.h = static_cast<int>(abs_height);
  dib.topDown = height < 0;
  dib.bpp = bpp;
  dib.bitfields = compression == kBIBitFields;
  dib.bmiStart = p;
  dib.bitsStart = p + header_size;
  if (dib.bitfields && header_size == kBitmapInfoHeaderSize) {
    dib.bitsStart = p + kBitmapInfoHeaderSize + kMaskBytes;
  }
  dib.cbBits = RowStride(dib.w, dib.bpp) * dib.h;
  dib.recStart = recStart;
  dib.recSize = recSize;
  dib.recType = recType;

  int64_t limit = std::min(r.size(), recStart + recSize) + kPixelSlack;
  if (dib.bitsStart >= r.size() || dib.cbBits <= 0 ||
      dib.bitsStart + dib.cbBits > limit) {
    return std::nullopt;
  }
  return dib;
}

base::Result<Image> dibToImage(std::string_view data, const emfDIB& dib) {
  if (dib.bpp != 24 && dib.bpp != 32) {
    return base::Fail("不支持的位深 {} bpp", dib.bpp);
  }
  LeReader r(data);
  // Callers may hand in a record built by hand: the size must agree with
  // the byte count before any row is read.
  int64_t stride = RowStride(dib.w, dib.bpp);
  if (dib.w < 1 || dib.w > kMaxEMFBitmapSide || dib.h < 1 ||
      dib.h > kMaxEMFBitmapSide ||
      (dib.cbBits > 0 && dib.cbBits < stride * dib.h)) {
    return base::Fail("位图尺寸无效 {}x{}", dib.w, dib.h);
  }

  int shift_r = 0, shift_g = 0, shift_b = 0;
  if (dib.bitfields) {
    auto shift_of = [&](int64_t off) {
      uint32_t mask = r.U32(off).value_or(0);
      return mask == 0 ? 0 : std::countr_zero(mask);
    };
    shift_r = shift_of(dib.bmiStart + 40);
    shift_g = shift_of(dib.bmiStart + 44);
    shift_b = shift_of(dib.bmiStart + 48);
  }

  if (dib.bitsStart < 0 || dib.cbBits < 1 ||
      !r.Has(dib.bitsStart, dib.cbBits)) {
    int64_t available = std::max<int64_t>(0, r.size() - dib.bitsStart);
    return base::Fail("位图数据不完整：需 {} 字节，实际可用 {} 字节",
                      dib.cbBits, available);
  }

  Image img = AllocImage(Image::Kind::kNRGBA8, dib.w, dib.h);
  const int bytes_pp = dib.bpp / 8;
  for (int y = 0; y < dib.h; ++y) {
    int src_row = dib.topDown ? y : dib.h - 1 - y;
    const uint8_t* src = r.At(dib.bitsStart + src_row * stride);
    uint8_t* dst = img.pix.data() + static_cast<size_t>(y) * img.Stride();
    if (dib.bitfields) {
      for (int x = 0; x < dib.w; ++x, src += 4, dst += 4) {
        uint32_t v = LeReader::Le32(src);
        dst[0] = static_cast<uint8_t>(v >> shift_r);
        dst[1] = static_cast<uint8_t>(v >> shift_g);
        dst[2] = static_cast<uint8_t>(v >> shift_b);
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < dib.w; ++x, src += bytes_pp, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
  }
  return img;
}

EMFResult extractEMF(std::string_view data) {
  EMFResult out;
  if (!IsEMF(data)) {
    out.image = base::Fail("非EMF格式");
    return out;
  }
  LeReader r(data);
  int64_t offset = r.U32(4).value_or(0);
  if (offset < kMinEMFHeaderSize || offset > r.size()) {
    offset = kMinEMFHeaderSize;
  }

  std::optional<emfDIB> best;
  int index = 0;
  while (r.Has(offset, kRecordHeaderSize)) {
    uint32_t type = *r.U32(offset);
    int64_t size = *r.U32(offset + 4);
    if (size < kRecordHeaderSize || !r.Has(offset, size)) break;
    if (IsBitmapRecord(type)) {
      int64_t last = offset + size - kBitmapInfoHeaderSize;
      for (int64_t p = offset + kRecordHeaderSize; p <= last; p += 4) {
        auto dib = probeDIBAt(data, p, offset, size, type);
        if (!dib) continue;
        dib->recordIdx = index;
        if (!best || static_cast<int64_t>(dib->w) * dib->h >
                         static_cast<int64_t>(best->w) * best->h) {
          best = dib;
        }
        break;
      }
    }
    if (++index > kMaxEMFRecords) break;
    offset += size;
  }

  if (!best) {
    out.image = base::Fail("EMF内未找到可提取的位图记录");
    return out;
  }
  out.dib = best;
  out.image = dibToImage(data, *best);
  return out;
}

}  // namespace imgproc
