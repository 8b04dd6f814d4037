// Removing personal and descriptive metadata from JPEG and PNG files
// without decoding them: everything that is kept is copied byte for byte.
//
//   JPEG: APP1 (EXIF, XMP), APP12, APP13 (Photoshop, IPTC), COM and the
//         APP2 "MPF" index of multi-picture files are removed wherever they
//         stand in the primary image; every other segment (APP0 JFIF, APP2
//         ICC profile, APP14 Adobe, tables, frame and scan headers) and the
//         entropy-coded data are kept. The primary image ends at its end of
//         image (EOI) marker, found by walking the scans (FF 00 stuffing,
//         FF D0-D7 restart markers and FF fill bytes continue a scan; the
//         tables between the scans of a progressive file are segments);
//         every byte after it goes: the further pictures of multi-picture
//         and motion-photo files, each with its own EXIF, and any other
//         trailer.
//   PNG:  tEXt, iTXt, zTXt and eXIf chunks are removed; every other chunk is
//         kept with its own CRC, which must be right; bytes after IEND are
//         dropped.
//
// Orientation: when the first EXIF block of a JPEG (before its first scan)
// or the eXIf chunk of a PNG holds an orientation other than 1, a minimal
// EXIF block holding that orientation and nothing else takes its place, so
// that readers which honour the tag show the picture as before. Such a
// minimal block, as these functions write it, is kept as it is.
//
// The strippers never fail: whenever the structure before the first scan
// (JPEG) or of any chunk (PNG) is not as expected (bad marker, short
// segment, length below 2, chunk past the end, first chunk not IHDR, CRC
// mismatch of a kept chunk, no IEND) they give the input back unchanged with
// changed = false. A JPEG whose walk from the first scan on does not reach
// an end of image (the data ends inside a scan, a segment cannot be read,
// FF 00 stands where a marker belongs) keeps every byte from its first scan
// header on as it is. One forward pass, one output allocation; pure
// functions, safe from any number of threads.
#ifndef PAPERTRIM_IMGPROC_STRIPMETA_H_
#define PAPERTRIM_IMGPROC_STRIPMETA_H_

#include <string>
#include <string_view>

namespace imgproc {

struct StripResult {
  std::string data;      // the stripped bytes, or a copy of the input
  bool changed = false;  // data differs from the input (never longer)
};

// JPEG data (FF D8 at the start, at least 4 bytes). Data that ends before
// any start of scan is returned as far as it was walked. changed is also
// true when only bytes after the end of image were dropped.
StripResult StripJPEGMeta(std::string_view data);

// PNG data (the 8-byte signature at the start). changed is also true when
// only bytes after IEND were dropped.
StripResult StripPNGMeta(std::string_view data);

// For data of at least 8 bytes: FF D8 at the start selects StripJPEGMeta, the
// PNG signature StripPNGMeta; anything else comes back unchanged.
StripResult StripImageMeta(std::string_view data);

// The EXIF orientation (1 to 8) of a JPEG: the orientation tag of IFD0 in
// the first APP1 EXIF block before the first scan. 1 when the data is not a
// JPEG, has no such block, the block cannot be read, or the tag is missing
// or outside 1..8.
int JpegOrientation(std::string_view jpeg);

// The JPEG with one minimal EXIF APP1 segment holding only `orientation`,
// placed after SOI and any APP0 segments; APP1 EXIF segments that stood
// before the first scan are left out, so that the new one is the only EXIF
// block. The input comes back unchanged when `orientation` is outside 2..8,
// the data does not begin with FF D8, or its segments before the first scan
// cannot be read.
std::string WithJpegOrientation(std::string_view jpeg, int orientation);

// The ICC colour profile of a JPEG: its APP2 "ICC_PROFILE" segments before
// the first scan, whole (markers and lengths included) and in file order,
// and the colour space the profile's header names ("RGB ", "GRAY", "CMYK",
// ...). Both empty when there is no profile or the segments cannot be read.
struct JpegIcc {
  std::string segments;
  std::string colour_space;
};
JpegIcc JpegIccProfile(std::string_view jpeg);

// The JPEG with `segments` (whole APP segments) inserted after SOI and the
// APP0 and EXIF APP1 segments that follow it. The input comes back
// unchanged when `segments` is empty, the data does not begin with FF D8 or
// its first segments cannot be read.
std::string WithJpegSegments(std::string_view jpeg, std::string_view segments);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_STRIPMETA_H_
