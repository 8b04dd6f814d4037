// The EMF decoder: finds the largest bitmap stored in a metafile's records,
// and tells from all the records whether the metafile is that bitmap and
// nothing else (a scan in a thin wrapper) or a drawing that merely holds one.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "imgproc/decode.h"

namespace imgproc {
namespace {

// The smallest EMF header record (ENHMETAHEADER up to nBytes/nRecords and
// the description fields); a size field below it cannot be trusted.
constexpr int64_t kMinEMFHeaderSize = 88;
// Record header: type and size, both u32.
constexpr int64_t kRecordHeaderSize = 8;
// A BITMAPINFOHEADER; the smallest header ProbeDibAt accepts.
constexpr int64_t kBitmapInfoHeaderSize = 40;
// Three u32 colour masks after a 40-byte header with compression 3.
constexpr int64_t kMaskBytes = 12;
// Pixel data may end this far past its record: some writers round the
// record size down.
constexpr int64_t kPixelSlack = 8;

constexpr uint32_t kEMRHeader = 1;
constexpr uint32_t kEMREof = 14;
constexpr uint32_t kEMRComment = 70;
constexpr uint32_t kEMRBitBlt = 76;
constexpr uint32_t kEMRStretchBlt = 77;
constexpr uint32_t kEMRMaskBlt = 78;
constexpr uint32_t kEMRPlgBlt = 79;
constexpr uint32_t kEMRSetDIBitsToDevice = 80;
constexpr uint32_t kEMRStretchDIBits = 81;
constexpr uint32_t kEMRExtTextOutA = 83;
constexpr uint32_t kEMRExtTextOutW = 84;
constexpr uint32_t kEMRPolyTextOutA = 96;
constexpr uint32_t kEMRPolyTextOutW = 97;
constexpr uint32_t kEMRSmallTextOut = 108;
constexpr uint32_t kEMRAlphaBlend = 114;
constexpr uint32_t kEMRTransparentBlt = 116;

constexpr uint32_t kBIRGB = 0;
constexpr uint32_t kBIBitFields = 3;

// Header fields: the bounds of everything drawn (device units, inclusive),
// the picture frame (0.01 mm, inclusive), and the reference device's size
// in pixels and in millimetres, which relate the two.
constexpr int64_t kHeaderBoundsAt = 8;
constexpr int64_t kHeaderFrameAt = 24;
constexpr int64_t kHeaderDevicePixelsAt = 72;
constexpr int64_t kHeaderDeviceMillimetresAt = 80;
// Bitmap and text records start with their bounds after type and size.
constexpr int64_t kRecordBoundsAt = 8;

// EMR_EXTTEXTOUTA/W: character count, string offset (from the record
// start) and options of its one text; with ETO_GLYPH_INDEX the string holds
// font glyph numbers, not characters.
constexpr int64_t kTextCharsAt = 44;
constexpr int64_t kTextStringAt = 48;
constexpr int64_t kTextOptionsAt = 52;
constexpr uint32_t kETOGlyphIndex = 0x10;

// EMR_ALPHABLEND: the blend function's constant alpha and alpha format
// (bytes 42 and 43, read together as one u16). Opaque: constant alpha 255
// and no AC_SRC_ALPHA.
constexpr int64_t kBlendAlphaAt = 42;
constexpr uint16_t kOpaqueBlend = 0x00FF;

// EMR_COMMENT: the size of its data at 8, then the data, whose first u32
// is "EMF+" for comments that carry EMF+ records.
constexpr int64_t kCommentSizeAt = 8;
constexpr int64_t kCommentDataAt = 12;
constexpr int64_t kEMFPlusRecordsAt = 16;
constexpr uint32_t kEMFPlusId = 0x2B464D45;
// EMF+ record: type u16, flags u16, size u32 (all of it), data size u32.
constexpr int64_t kEMFPlusHeaderSize = 12;
constexpr uint16_t kEMFPlusClear = 0x4009;  // the shapes run up to DrawBeziers
constexpr uint16_t kEMFPlusDrawBeziers = 0x4019;
constexpr uint16_t kEMFPlusDrawImage = 0x401A;
constexpr uint16_t kEMFPlusDrawImagePoints = 0x401B;
constexpr uint16_t kEMFPlusDrawString = 0x401C;
constexpr uint16_t kEMFPlusDrawDriverString = 0x4036;
constexpr uint16_t kEMFPlusStrokeFillPath = 0x4037;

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

// Records that copy one source bitmap onto the page: the walk looks inside
// them for the bitmap's header. EMR_MASKBLT and EMR_PLGBLT carry a mask
// bitmap as well, so their source alone is not what the page shows.
bool CopiesOneBitmap(uint32_t type) {
  return type == kEMRBitBlt || type == kEMRStretchBlt ||
         type == kEMRSetDIBitsToDevice || type == kEMRStretchDIBits ||
         type == kEMRAlphaBlend || type == kEMRTransparentBlt;
}

enum class Drawing { kNone, kBitmap, kText, kShape };

// What a GDI record puts on the page. Records that only set state (modes,
// transforms, clipping, objects) or build a path without painting it draw
// nothing by themselves; path building records are still counted as shapes
// (a figure drawn through a path is several records, which errs towards
// keeping the metafile).
Drawing DrawingOf(uint32_t type) {
  switch (type) {
    case kEMRBitBlt:
    case kEMRStretchBlt:
    case kEMRMaskBlt:
    case kEMRPlgBlt:
    case kEMRSetDIBitsToDevice:
    case kEMRStretchDIBits:
    case kEMRAlphaBlend:
    case kEMRTransparentBlt:
      return Drawing::kBitmap;
    case kEMRExtTextOutA:
    case kEMRExtTextOutW:
    case kEMRPolyTextOutA:
    case kEMRPolyTextOutW:
    case kEMRSmallTextOut:
      return Drawing::kText;
    case 2:  // EMR_POLYBEZIER, EMR_POLYGON, EMR_POLYLINE, EMR_POLYBEZIERTO,
    case 3:  // EMR_POLYLINETO, EMR_POLYPOLYLINE, EMR_POLYPOLYGON
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 15:  // EMR_SETPIXELV
    case 41:  // EMR_ANGLEARC, EMR_ELLIPSE, EMR_RECTANGLE, EMR_ROUNDRECT,
    case 42:  // EMR_ARC, EMR_CHORD, EMR_PIE
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
    case 53:  // EMR_EXTFLOODFILL, EMR_LINETO, EMR_ARCTO, EMR_POLYDRAW
    case 54:
    case 55:
    case 56:
    case 62:  // EMR_FILLPATH, EMR_STROKEANDFILLPATH, EMR_STROKEPATH
    case 63:
    case 64:
    case 71:  // EMR_FILLRGN, EMR_FRAMERGN, EMR_INVERTRGN, EMR_PAINTRGN
    case 72:
    case 73:
    case 74:
    case 85:  // the 16-bit poly records, EMR_POLYBEZIER16 to EMR_POLYDRAW16
    case 86:
    case 87:
    case 88:
    case 89:
    case 90:
    case 91:
    case 92:
    case 102:  // EMR_GLSRECORD, EMR_GLSBOUNDEDRECORD (OpenGL drawing)
    case 103:
    case 118:  // EMR_GRADIENTFILL
      return Drawing::kShape;
    default:
      return Drawing::kNone;
  }
}

// A rectangle with its right and bottom edges excluded, in doubles so that
// products of 32-bit coordinates cannot overflow.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  double Area() const { return (right - left) * (bottom - top); }
};

double Overlap(const Box& a, const Box& b) {
  const double w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const double h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// The inclusive RECTL at `off` as a Box; nullopt when it lies outside the
// data, is empty (right < left or bottom < top) or is all zero, which is what
// writers that do not compute bounds leave.
std::optional<Box> BoundsAt(const LeReader& r, int64_t off) {
  auto left = r.I32(off), top = r.I32(off + 4), right = r.I32(off + 8),
       bottom = r.I32(off + 12);
  if (!left || !top || !right || !bottom) return std::nullopt;
  if (*left == 0 && *top == 0 && *right == 0 && *bottom == 0) {
    return std::nullopt;
  }
  if (*right < *left || *bottom < *top) return std::nullopt;
  return Box{static_cast<double>(*left), static_cast<double>(*top),
             *right + 1.0, *bottom + 1.0};
}

// The header's frame in device units, or nullopt when the header gives no
// usable frame or reference device size to convert it with.
std::optional<Box> FrameInDeviceUnits(const LeReader& r) {
  auto left = r.I32(kHeaderFrameAt), top = r.I32(kHeaderFrameAt + 4),
       right = r.I32(kHeaderFrameAt + 8), bottom = r.I32(kHeaderFrameAt + 12);
  auto px_x = r.I32(kHeaderDevicePixelsAt),
       px_y = r.I32(kHeaderDevicePixelsAt + 4);
  auto mm_x = r.I32(kHeaderDeviceMillimetresAt),
       mm_y = r.I32(kHeaderDeviceMillimetresAt + 4);
  if (!left || !top || !right || !bottom || !px_x || !px_y || !mm_x || !mm_y ||
      *right <= *left || *bottom <= *top || *px_x <= 0 || *px_y <= 0 ||
      *mm_x <= 0 || *mm_y <= 0) {
    return std::nullopt;
  }
  // Pixels per 0.01 mm.
  const double sx = *px_x / (*mm_x * 100.0), sy = *px_y / (*mm_y * 100.0);
  return Box{*left * sx, *top * sy, *right * sx, *bottom * sy};
}

bool IsBlank(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0 ||
         c == 0xA0 || c == 0x3000;
}

// Whether an EMR_EXTTEXTOUTA/W record of `size` bytes at `rec` writes only
// white space (or nothing): writers emit such records to set up fonts or to
// fill a text box's background. Glyph indexes and strings that do not lie
// inside the record count as real text.
bool WritesOnlyBlanks(const LeReader& r, int64_t rec, int64_t size, bool wide) {
  auto chars = r.U32(rec + kTextCharsAt);
  auto at = r.U32(rec + kTextStringAt);
  auto options = r.U32(rec + kTextOptionsAt);
  if (!chars || !at || !options || (*options & kETOGlyphIndex) != 0) {
    return false;
  }
  const int64_t unit = wide ? 2 : 1;
  const int64_t bytes = static_cast<int64_t>(*chars) * unit;
  if (*at > size || bytes > size - *at) return false;
  for (int64_t i = 0; i < bytes; i += unit) {
    const int64_t p = rec + *at + i;
    const uint32_t c = wide ? r.U16(p).value_or(1) : *r.At(p);
    if (!IsBlank(c)) return false;
  }
  return true;
}

// What the records draw besides the bitmap that is chosen in the end.
struct Tally {
  int bitmaps = 0;      // GDI bitmap records of every kind
  int plus_images = 0;  // EMF+ DrawImage and DrawImagePoints
  int text = 0;         // text of substance, GDI and EMF+
  int shapes = 0;       // everything else that paints
};

// Counts the EMF+ records inside the EMR_COMMENT of `size` bytes at `rec`;
// comments of other kinds are left alone. Each record must lie inside the
// comment's data, which must lie inside the comment.
void CountEMFPlus(const LeReader& r, int64_t rec, int64_t size, Tally& t) {
  auto data_size = r.U32(rec + kCommentSizeAt);
  auto id = r.U32(rec + kCommentDataAt);
  if (!data_size || !id || *id != kEMFPlusId) return;
  const int64_t end = std::min(rec + size, rec + kCommentDataAt + *data_size);
  int64_t p = rec + kEMFPlusRecordsAt;
  while (p + kEMFPlusHeaderSize <= end) {
    const uint16_t type = r.U16(p).value_or(0);
    const int64_t plus_size = r.U32(p + 4).value_or(0);
    if (plus_size < kEMFPlusHeaderSize || plus_size > end - p) break;
    if (type == kEMFPlusDrawImage || type == kEMFPlusDrawImagePoints) {
      ++t.plus_images;
    } else if (type == kEMFPlusDrawString || type == kEMFPlusDrawDriverString) {
      ++t.text;
    } else if ((type >= kEMFPlusClear && type <= kEMFPlusDrawBeziers) ||
               type == kEMFPlusStrokeFillPath) {
      ++t.shapes;
    }
    p += plus_size;
  }
}

// Whether the chosen bitmap's record paints it as it is: an opaque copy, or
// an alpha blend that uses neither a constant alpha below 255 nor the
// bitmap's own alpha. A JPEG cannot stand for a transparent bitmap.
bool PaintsOpaquely(const LeReader& r, const EmfDib& dib) {
  switch (dib.rec_type) {
    case kEMRBitBlt:
    case kEMRStretchBlt:
    case kEMRSetDIBitsToDevice:
    case kEMRStretchDIBits:
      return true;
    case kEMRAlphaBlend:
      return r.U16(dib.rec_start + kBlendAlphaAt) == kOpaqueBlend;
    default:
      return false;
  }
}

// Everything the walk finds, before any pixel is decoded.
struct Walk {
  std::optional<EmfDib> dib;
  double coverage = 0;
  int text_records = 0;
  int other_drawings = 0;
  bool complete = false;  // reached the end record or the end of the data
  bool opaque = false;
  bool bitmap_only = false;
};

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

std::optional<EmfDib> ProbeDibAt(std::string_view data, int64_t p,
                                 int64_t rec_start, int64_t rec_size,
                                 uint32_t rec_type) {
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

  EmfDib dib;
  dib.w = width;
  dib.h = static_cast<int>(abs_height);
  dib.top_down = height < 0;
  dib.bpp = bpp;
  dib.bitfields = compression == kBIBitFields;
  dib.bmi_start = p;
  dib.bits_start = p + header_size;
  if (dib.bitfields && header_size == kBitmapInfoHeaderSize) {
    dib.bits_start = p + kBitmapInfoHeaderSize + kMaskBytes;
  }
  dib.cb_bits = RowStride(dib.w, dib.bpp) * dib.h;
  dib.rec_start = rec_start;
  dib.rec_size = rec_size;
  dib.rec_type = rec_type;

  int64_t limit = std::min(r.size(), rec_start + rec_size) + kPixelSlack;
  if (dib.bits_start >= r.size() || dib.cb_bits <= 0 ||
      dib.bits_start + dib.cb_bits > limit) {
    return std::nullopt;
  }
  return dib;
}

base::Result<Image> DibToImage(std::string_view data, const EmfDib& dib) {
  if (dib.bpp != 24 && dib.bpp != 32) {
    return base::Fail(base::Say("emf.bit_depth", dib.bpp));
  }
  LeReader r(data);
  // Callers may hand in a record built by hand: the size must agree with
  // the byte count before any row is read.
  int64_t stride = RowStride(dib.w, dib.bpp);
  if (dib.w < 1 || dib.w > kMaxEMFBitmapSide || dib.h < 1 ||
      dib.h > kMaxEMFBitmapSide ||
      (dib.cb_bits > 0 && dib.cb_bits < stride * dib.h)) {
    return base::Fail(base::Say("emf.bitmap_size_invalid", dib.w, dib.h));
  }

  int shift_r = 0, shift_g = 0, shift_b = 0;
  if (dib.bitfields) {
    auto shift_of = [&](int64_t off) {
      uint32_t mask = r.U32(off).value_or(0);
      return mask == 0 ? 0 : std::countr_zero(mask);
    };
    shift_r = shift_of(dib.bmi_start + 40);
    shift_g = shift_of(dib.bmi_start + 44);
    shift_b = shift_of(dib.bmi_start + 48);
  }

  if (dib.bits_start < 0 || dib.cb_bits < 1 ||
      !r.Has(dib.bits_start, dib.cb_bits)) {
    int64_t available = std::max<int64_t>(0, r.size() - dib.bits_start);
    return base::Fail(
        base::Say("emf.bitmap_incomplete", dib.cb_bits, available));
  }

  Image img = AllocImage(Image::Kind::kNRGBA8, dib.w, dib.h);
  const int bytes_pp = dib.bpp / 8;
  for (int y = 0; y < dib.h; ++y) {
    int src_row = dib.top_down ? y : dib.h - 1 - y;
    const uint8_t* src = r.At(dib.bits_start + src_row * stride);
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

namespace {

// Whether a walk that located a bitmap may be replaced by it; the error
// names the first reason why not.
base::Status Verdict(const Walk& walk) {
  if (walk.coverage < kMinEMFBitmapCoverage || walk.text_records > 0 ||
      walk.other_drawings > kMaxEMFIncidentalDrawings) {
    // Whole percent rounded down: 89.9 % must not read as the 90 % it missed.
    return base::Fail(base::Say(
        "emf.has_drawings", static_cast<int>(std::floor(walk.coverage * 100)),
        walk.text_records, walk.other_drawings));
  }
  if (!walk.opaque) {
    return base::Fail(base::Say("emf.transparent_bitmap"));
  }
  if (!walk.complete) return base::Fail(base::Say("emf.incomplete"));
  return {};
}

// The record walk behind ExtractEmf and DecodeEMF. REQUIRES: IsEMF(data).
Walk WalkEMF(std::string_view data) {
  LeReader r(data);
  int64_t offset = r.U32(4).value_or(0);
  if (offset < kMinEMFHeaderSize || offset > r.size()) {
    offset = kMinEMFHeaderSize;
  }

  Walk walk;
  Tally tally;
  bool seen_eof = false, cut = false;
  int index = 0;
  while (r.Has(offset, kRecordHeaderSize)) {
    uint32_t type = *r.U32(offset);
    int64_t size = *r.U32(offset + 4);
    if (size < kRecordHeaderSize || !r.Has(offset, size)) {
      cut = true;
      break;
    }
    if (CopiesOneBitmap(type)) {
      int64_t last = offset + size - kBitmapInfoHeaderSize;
      for (int64_t p = offset + kRecordHeaderSize; p <= last; p += 4) {
        auto dib = ProbeDibAt(data, p, offset, size, type);
        if (!dib) continue;
        dib->record_idx = index;
        if (!walk.dib || static_cast<int64_t>(dib->w) * dib->h >
                             static_cast<int64_t>(walk.dib->w) * walk.dib->h) {
          walk.dib = dib;
        }
        break;
      }
    }
    switch (DrawingOf(type)) {
      case Drawing::kBitmap:
        ++tally.bitmaps;
        break;
      case Drawing::kText:
        if ((type == kEMRExtTextOutA || type == kEMRExtTextOutW) &&
            WritesOnlyBlanks(r, offset, size, type == kEMRExtTextOutW)) {
          ++tally.shapes;  // may still fill its box's background
        } else {
          ++tally.text;
        }
        break;
      case Drawing::kShape:
        ++tally.shapes;
        break;
      case Drawing::kNone:
        break;
    }
    if (type == kEMRComment) CountEMFPlus(r, offset, size, tally);
    if (type == kEMREof) seen_eof = true;
    if (++index > kMaxEMFRecords) {
      cut = true;
      break;
    }
    offset += size;
  }
  // A player stops at the end record; without one, the records must run
  // exactly to the end of the data, or something was left unread.
  walk.complete = seen_eof || (!cut && offset == r.size());

  if (!walk.dib) return walk;
  const EmfDib& dib = *walk.dib;
  // The chosen bitmap is not "other"; nor is its EMF+ twin, when there is one.
  walk.text_records = tally.text;
  walk.other_drawings =
      tally.shapes + (tally.bitmaps - 1) + std::max(0, tally.plus_images - 1);

  auto painted = BoundsAt(r, dib.rec_start + kRecordBoundsAt);
  auto drawn = BoundsAt(r, kHeaderBoundsAt);
  if (painted && drawn && drawn->Area() > 0) {
    walk.coverage = Overlap(*painted, *drawn) / drawn->Area();
    // The bounds only say where something was drawn; the frame is what the
    // document shows. A small bitmap alone in a large frame is not a scan.
    if (auto frame = FrameInDeviceUnits(r); frame && frame->Area() > 0) {
      walk.coverage =
          std::min(walk.coverage, Overlap(*painted, *frame) / frame->Area());
    }
  }
  walk.opaque = PaintsOpaquely(r, dib);
  walk.bitmap_only = Verdict(walk).has_value();
  return walk;
}

}  // namespace

EMFResult ExtractEmf(std::string_view data) {
  EMFResult out;
  if (!IsEMF(data)) {
    out.image = base::Fail(base::Say("emf.not_emf"));
    return out;
  }
  Walk walk = WalkEMF(data);
  if (!walk.dib) {
    out.image = base::Fail(base::Say("emf.no_bitmap"));
    return out;
  }
  out.dib = walk.dib;
  out.coverage = walk.coverage;
  out.text_records = walk.text_records;
  out.other_drawings = walk.other_drawings;
  out.bitmap_only = walk.bitmap_only;
  out.image = DibToImage(data, *walk.dib);
  return out;
}

base::Result<Image> DecodeEMF(std::string_view data) {
  if (!IsEMF(data)) return base::Fail(base::Say("emf.not_emf"));
  Walk walk = WalkEMF(data);
  if (!walk.dib) return base::Fail(base::Say("emf.no_bitmap"));
  if (auto st = Verdict(walk); !st) return tl::unexpected(st.error());
  return DibToImage(data, *walk.dib);
}

}  // namespace imgproc
