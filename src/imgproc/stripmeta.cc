#include "imgproc/stripmeta.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace imgproc {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P',  'N',  'G',
                                      '\r', '\n', 0x1A, '\n'};
constexpr size_t kPngChunkOverhead = 12;  // length, type, CRC

constexpr std::string_view kExifId{"Exif\0\0", 6};
// The multi-picture index (APP2): offsets of the further pictures after the
// end of image, which the stripper drops.
constexpr std::string_view kMpfId{"MPF\0", 4};
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTiffShort = 3;

// JPEG markers whose segments go: APP1 (EXIF, XMP), APP12, APP13
// (Photoshop, IPTC), COM.
constexpr std::array<bool, 256> kDropMarkers = [] {
  std::array<bool, 256> t{};
  t[0xE1] = t[0xEC] = t[0xED] = t[0xFE] = true;
  return t;
}();

bool DropChunk(const uint8_t* type) {
  static constexpr const char* kDropTypes[] = {"tEXt", "iTXt", "zTXt", "eXIf"};
  for (const char* t : kDropTypes) {
    if (std::memcmp(type, t, 4) == 0) return true;
  }
  return false;
}

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBigEndian32(std::string& s, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>(v >> shift);
}

StripResult Unchanged(std::string_view data) {
  return {std::string(data), false};
}

// The orientation tag of IFD0 in TIFF data (an EXIF block without its
// "Exif" header): 1 to 8, or 0 when absent, outside 1..8 or unreadable.
// IFD0 must fit whole, its next-IFD offset included, so that a block with an
// orientation is never shorter than MinimalTiff.
int TiffOrientation(std::string_view tiff) {
  const auto* t = reinterpret_cast<const uint8_t*>(tiff.data());
  const size_t n = tiff.size();
  if (n < 8) return 0;
  bool big;
  if (t[0] == 'M' && t[1] == 'M') {
    big = true;
  } else if (t[0] == 'I' && t[1] == 'I') {
    big = false;
  } else {
    return 0;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return big ? (t[at] << 8 | t[at + 1]) : (t[at + 1] << 8 | t[at]);
  };
  auto u32 = [&](size_t at) -> uint64_t {
    return big ? (uint64_t{u16(at)} << 16 | u16(at + 2))
               : (uint64_t{u16(at + 2)} << 16 | u16(at));
  };
  if (u16(2) != 42) return 0;
  const uint64_t ifd = u32(4);
  if (ifd < 8 || ifd + 2 > n) return 0;
  const uint64_t count = u16(ifd);
  if (ifd + 2 + 12 * count + 4 > n) return 0;
  for (uint64_t k = 0; k < count; ++k) {
    const size_t e = static_cast<size_t>(ifd + 2 + 12 * k);
    if (u16(e) != kOrientationTag) continue;
    if (u16(e + 2) != kTiffShort || u32(e + 4) != 1) return 0;
    const int v = static_cast<int>(u16(e + 8));
    return v >= 1 && v <= 8 ? v : 0;
  }
  return 0;
}

// The smallest TIFF block that holds an orientation: big-endian header,
// IFD0 with the one tag, no next IFD (26 bytes).
std::string MinimalTiff(int orientation) {
  std::string t("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
  t += '\0';
  t += static_cast<char>(orientation);
  t.append(6, '\0');
  return t;
}

// The APP1 segment of MinimalTiff (36 bytes with marker and length).
std::string MinimalExifSegment(int orientation) {
  const std::string tiff = MinimalTiff(orientation);
  const size_t len = 2 + kExifId.size() + tiff.size();
  std::string s = {'\xFF', '\xE1', static_cast<char>(len >> 8),
                   static_cast<char>(len & 0xFF)};
  s.append(kExifId);
  return s + tiff;
}

// The eXIf chunk of MinimalTiff, with its CRC (38 bytes).
std::string MinimalExifChunk(int orientation) {
  const std::string body = "eXIf" + MinimalTiff(orientation);
  std::string c;
  PutBigEndian32(c, static_cast<uint32_t>(body.size() - 4));
  c += body;
  PutBigEndian32(
      c, static_cast<uint32_t>(crc32_z(
             0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return c;
}

bool IsRestartOrStuffing(uint8_t m) {
  return m == 0x00 || (m >= 0xD0 && m <= 0xD7);
}

// One JPEG segment read at a position: fill bytes, the marker, and for
// markers other than TEM, RST0-7, SOI (and EOI when `eoi_alone`) the length
// and payload.
struct Segment {
  uint8_t marker = 0;
  size_t end = 0;            // one past its last byte
  std::string_view payload;  // after the length field; empty without one
};

// nullopt when there is no FF at p, the data ends in fill bytes, or the
// length is below 2 or runs past the end.
std::optional<Segment> ReadSegment(std::string_view data, size_t p,
                                   bool eoi_alone) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (p >= n || d[p] != 0xFF) return std::nullopt;
  size_t i = p + 1;
  while (i < n && d[i] == 0xFF) ++i;  // fill bytes
  if (i == n) return std::nullopt;
  Segment s;
  s.marker = d[i];
  if (s.marker == 0x01 || (s.marker >= 0xD0 && s.marker <= 0xD8) ||
      (eoi_alone && s.marker == 0xD9)) {
    s.end = i + 1;
    return s;
  }
  if (i + 3 > n) return std::nullopt;
  const size_t len = static_cast<size_t>(d[i + 1]) << 8 | d[i + 2];
  if (len < 2 || i + len + 1 > n) return std::nullopt;
  s.end = i + len + 1;
  s.payload = data.substr(i + 3, len - 2);
  return s;
}

// Where the entropy-coded data that starts at q ends: the first byte of the
// next marker (fill bytes included), or the end of the data.
size_t ScanEnd(std::string_view data, size_t q) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  while (q < n) {
    const void* ff = std::memchr(d + q, 0xFF, n - q);
    if (ff == nullptr) return n;
    const size_t f = static_cast<size_t>(static_cast<const uint8_t*>(ff) - d);
    size_t j = f + 1;
    while (j < n && d[j] == 0xFF) ++j;
    if (j == n) return n;
    if (!IsRestartOrStuffing(d[j])) return f;
    q = j + 1;
  }
  return n;
}

bool IsExif(const Segment& s) {
  return s.marker == 0xE1 && s.payload.starts_with(kExifId);
}

bool IsMetadata(const Segment& s) {
  return kDropMarkers[s.marker] ||
         (s.marker == 0xE2 && s.payload.starts_with(kMpfId));
}

// Walks the primary image from its first scan header at p to its end of
// image, appending what is kept to `out`: scan headers, entropy-coded data,
// tables and every segment that is not metadata. Returns one past the end
// of image, or 0 when the data ends first or a segment cannot be read;
// `out` then holds a partial walk. Reading FF 00 as a marker fails, since it
// is stuffing inside a scan.
size_t WalkScans(std::string_view data, size_t p, std::string& out,
                 bool& dropped) {
  while (p < data.size()) {
    const std::optional<Segment> s = ReadSegment(data, p, true);
    if (!s || s->marker == 0x00) return 0;
    if (s->marker == 0xDA) {
      const size_t q = ScanEnd(data, s->end);
      if (q == data.size()) return 0;
      out.append(data.substr(p, q - p));
      p = q;
      continue;
    }
    const std::string_view whole = data.substr(p, s->end - p);
    p = s->end;
    if (s->marker == 0xD9) {
      out.append(whole);
      return p;
    }
    if (IsMetadata(*s)) {
      dropped = true;
    } else {
      out.append(whole);
    }
  }
  return 0;
}

}  // namespace

StripResult StripJPEGMeta(std::string_view data) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return Unchanged(data);
  StripResult res;
  res.data.reserve(n);
  res.data.append(data.substr(0, 2));
  bool exif_seen = false;  // the first EXIF block was met
  size_t p = 2;
  while (p < n) {
    const std::optional<Segment> s = ReadSegment(data, p, false);
    if (!s) return Unchanged(data);
    const std::string_view whole = data.substr(p, s->end - p);
    if (s->marker == 0xDA) {
      // Segments after the first scan are dropped only when the walk reaches
      // the end of image: joining the pieces around a dropped segment next
      // to bytes that cannot be walked could make them read differently.
      const size_t head = res.data.size();
      bool dropped = false;
      const size_t eoi_end = WalkScans(data, p, res.data, dropped);
      if (eoi_end == 0) {
        res.data.resize(head);
        res.data.append(data.substr(p));
      } else {
        res.changed = res.changed || dropped || eoi_end < n;
      }
      return res;
    }
    p = s->end;
    if (!exif_seen && IsExif(*s)) {
      exif_seen = true;
      const int o = TiffOrientation(s->payload.substr(kExifId.size()));
      if (o >= 2 && o <= 8) {
        std::string minimal = MinimalExifSegment(o);
        if (whole != minimal) res.changed = true;
        res.data += minimal;
        continue;
      }
    }
    if (IsMetadata(*s)) {
      res.changed = true;  // fill bytes before the marker go with it
    } else {
      res.data.append(whole);
    }
  }
  return res;  // no start of scan: what was walked
}

StripResult StripPNGMeta(std::string_view data) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (n < sizeof kPngSignature ||
      std::memcmp(d, kPngSignature, sizeof kPngSignature) != 0) {
    return Unchanged(data);
  }
  StripResult res;
  res.data.reserve(n);
  res.data.append(data.substr(0, sizeof kPngSignature));
  bool dropped = false;
  bool exif_seen = false;
  size_t p = sizeof kPngSignature;
  while (true) {
    if (p >= n || n - p < kPngChunkOverhead) return Unchanged(data);  // no IEND
    const uint64_t len = BigEndian32(d + p);
    if (len > n - p - kPngChunkOverhead) return Unchanged(data);
    const size_t end = p + kPngChunkOverhead + static_cast<size_t>(len);
    const uint8_t* type = d + p + 4;
    if (p == sizeof kPngSignature && std::memcmp(type, "IHDR", 4) != 0) {
      return Unchanged(data);
    }
    const std::string_view whole = data.substr(p, end - p);
    int orientation = 0;
    if (!exif_seen && std::memcmp(type, "eXIf", 4) == 0) {
      exif_seen = true;
      orientation = TiffOrientation(whole.substr(8, static_cast<size_t>(len)));
    }
    if (orientation >= 2 && orientation <= 8) {
      std::string minimal = MinimalExifChunk(orientation);
      if (whole != minimal) dropped = true;
      res.data += minimal;
    } else if (DropChunk(type)) {
      dropped = true;  // its CRC is not examined
    } else {
      const uint32_t want = BigEndian32(d + p + 8 + len);
      const uint32_t crc = static_cast<uint32_t>(crc32_z(0, type, 4 + len));
      if (crc != want) return Unchanged(data);
      res.data.append(whole);
    }
    if (std::memcmp(type, "IEND", 4) == 0) {
      res.changed = dropped || end < n;  // trailing bytes are never copied
      return res;
    }
    p = end;
  }
}

StripResult StripImageMeta(std::string_view data) {
  if (data.size() >= 8) {
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    if (d[0] == 0xFF && d[1] == 0xD8) return StripJPEGMeta(data);
    if (std::memcmp(d, kPngSignature, sizeof kPngSignature) == 0) {
      return StripPNGMeta(data);
    }
  }
  return Unchanged(data);
}

int JpegOrientation(std::string_view jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != '\xFF' || jpeg[1] != '\xD8') return 1;
  for (size_t p = 2; p < jpeg.size();) {
    const std::optional<Segment> s = ReadSegment(jpeg, p, false);
    if (!s || s->marker == 0xDA) return 1;
    if (IsExif(*s)) {
      const int o = TiffOrientation(s->payload.substr(kExifId.size()));
      return o == 0 ? 1 : o;
    }
    p = s->end;
  }
  return 1;
}

std::string WithJpegOrientation(std::string_view jpeg, int orientation) {
  if (orientation < 2 || orientation > 8 || jpeg.size() < 4 ||
      jpeg[0] != '\xFF' || jpeg[1] != '\xD8') {
    return std::string(jpeg);
  }
  const std::string minimal = MinimalExifSegment(orientation);
  std::string out;
  out.reserve(jpeg.size() + minimal.size());
  out.append(jpeg.substr(0, 2));
  bool placed = false;
  size_t p = 2;
  while (p < jpeg.size()) {
    const std::optional<Segment> s = ReadSegment(jpeg, p, false);
    if (!s) return std::string(jpeg);
    if (!placed && s->marker != 0xE0) {
      out += minimal;
      placed = true;
    }
    if (s->marker == 0xDA) {
      out.append(jpeg.substr(p));
      return out;
    }
    if (!IsExif(*s)) out.append(jpeg.substr(p, s->end - p));
    p = s->end;
  }
  if (!placed) out += minimal;
  return out;
}

JpegIcc JpegIccProfile(std::string_view jpeg) {
  constexpr std::string_view kIccId("ICC_PROFILE\0", 12);
  // The profile header's colour space field, after the identifier, the
  // segment's sequence number and count, and 16 bytes of the header.
  constexpr size_t kSpaceAt = kIccId.size() + 2 + 16;
  JpegIcc icc;
  if (jpeg.size() < 4 || jpeg[0] != '\xFF' || jpeg[1] != '\xD8') return icc;
  for (size_t p = 2; p < jpeg.size();) {
    const std::optional<Segment> s = ReadSegment(jpeg, p, false);
    if (!s) return {};
    if (s->marker == 0xDA) break;
    if (s->marker == 0xE2 && s->payload.starts_with(kIccId)) {
      if (icc.segments.empty()) {
        if (s->payload.size() < kSpaceAt + 4) return {};
        icc.colour_space = std::string(s->payload.substr(kSpaceAt, 4));
      }
      icc.segments.append(jpeg.substr(p, s->end - p));
    }
    p = s->end;
  }
  if (icc.segments.empty()) icc.colour_space.clear();
  return icc;
}

std::string WithJpegSegments(std::string_view jpeg, std::string_view segments) {
  if (segments.empty() || jpeg.size() < 4 || jpeg[0] != '\xFF' || jpeg[1] != '\xD8') {
    return std::string(jpeg);
  }
  size_t p = 2;
  while (p < jpeg.size()) {
    const std::optional<Segment> s = ReadSegment(jpeg, p, false);
    if (!s) return std::string(jpeg);
    if (s->marker != 0xE0 && !IsExif(*s)) break;
    p = s->end;
  }
  std::string out;
  out.reserve(jpeg.size() + segments.size());
  out.append(jpeg.substr(0, p));
  out.append(segments);
  out.append(jpeg.substr(p));
  return out;
}

}  // namespace imgproc
