// Removing personal and descriptive metadata from JPEG and PNG files
// without decoding them: everything that is kept is copied byte for byte.
//
//   JPEG: APP1 (EXIF, XMP), APP12, APP13 (Photoshop, IPTC) and COM segments
//         before the scan are removed; every other segment (APP0 JFIF, APP2
//         ICC profile, APP14 Adobe, tables, frame header) and everything
//         from the start of scan on are kept.
//   PNG:  tEXt, iTXt, zTXt and eXIf chunks are removed; every other chunk is
//         kept with its own CRC, which must be right; bytes after IEND are
//         dropped.
//
// The strippers never fail: whenever the structure is not as expected (bad
// marker, short segment, length below 2, chunk past the end, first chunk
// not IHDR, CRC mismatch of a kept chunk, no IEND) they give the input back
// unchanged with changed = false. One forward pass, one output allocation;
// pure functions, safe from any number of threads.
#ifndef PAPERTRIM_IMGPROC_STRIPMETA_H_
#define PAPERTRIM_IMGPROC_STRIPMETA_H_

#include <string>
#include <string_view>

namespace imgproc {

struct StripResult {
  std::string data;      // the stripped bytes, or a copy of the input
  bool changed = false;  // data differs from the input
};

// JPEG data (FF D8 at the start, at least 4 bytes). Data that ends before
// any start of scan is returned as far as it was walked.
StripResult StripJPEGMeta(std::string_view data);

// PNG data (the 8-byte signature at the start). changed is also true when
// only bytes after IEND were dropped.
StripResult StripPNGMeta(std::string_view data);

// For data of at least 8 bytes: FF D8 at the start selects StripJPEGMeta, the
// PNG signature StripPNGMeta; anything else comes back unchanged.
StripResult StripImageMeta(std::string_view data);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_STRIPMETA_H_
