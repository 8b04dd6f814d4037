#include "imgproc/stripmeta.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace imgproc {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr size_t kPngChunkOverhead = 12;  // length, type, CRC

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

StripResult Unchanged(std::string_view data) { return {std::string(data), false}; }

}  // namespace

StripResult StripJPEGMeta(std::string_view data) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return Unchanged(data);
  StripResult res;
  res.data.reserve(n);
  res.data.append(data.substr(0, 2));
  size_t p = 2;
  while (true) {
    if (p >= n) return res;  // no start of scan: what was walked
    if (d[p] != 0xFF) return Unchanged(data);
    size_t i = p + 1;
    while (i < n && d[i] == 0xFF) ++i;  // fill bytes
    if (i == n) return Unchanged(data);
    const uint8_t m = d[i];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // no length
      res.data.append(data.substr(p, i + 1 - p));
      p = i + 1;
      continue;
    }
    if (m == 0xDA) {  // start of scan: the rest in one piece
      res.data.append(data.substr(p));
      return res;
    }
    if (i + 3 > n) return Unchanged(data);
    const size_t len = static_cast<size_t>(d[i + 1]) << 8 | d[i + 2];
    if (len < 2) return Unchanged(data);
    const size_t e = i + len;  // last byte of the segment
    if (e + 1 > n) return Unchanged(data);
    if (kDropMarkers[m]) {
      res.changed = true;  // fill bytes before the marker go with it
    } else {
      res.data.append(data.substr(p, e + 1 - p));
    }
    p = e + 1;
  }
}

StripResult StripPNGMeta(std::string_view data) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  if (n < sizeof kPngSignature || std::memcmp(d, kPngSignature, sizeof kPngSignature) != 0) {
    return Unchanged(data);
  }
  StripResult res;
  res.data.reserve(n);
  res.data.append(data.substr(0, sizeof kPngSignature));
  bool dropped = false;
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
    if (DropChunk(type)) {
      dropped = true;  // its CRC is not examined
    } else {
      const uint32_t want = BigEndian32(d + p + 8 + len);
      const uint32_t crc = static_cast<uint32_t>(crc32_z(0, type, 4 + len));
      if (crc != want) return Unchanged(data);
      res.data.append(data.substr(p, end - p));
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

}  // namespace imgproc
