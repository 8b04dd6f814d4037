// Picture format detection and decoding.
//
// A picture arrives as the bytes of one media part. DetectFormat names its
// format from the first bytes; Decode turns the bytes into an Image:
//   JPEG  libjpeg-turbo (baseline, progressive, gray, CMYK/YCCK)
//   PNG   libpng (every bit depth and colour type, interlaced; 16-bit
//         samples reduced to their high byte, gamma chunks ignored)
//   GIF   giflib, the first frame only (its own rectangle, not the screen)
//   BMP   stb_image (1 to 32 bits per pixel; RLE-compressed bitmaps are
//         refused with an error)
//   TIFF  libtiff, the first directory, both byte orders
//   EMF   the largest 24- or 32-bit bitmap stored in the metafile's records
//         (extractEMF below); the vector drawing is ignored.
// Gray sources (one gray sample per pixel: JPEG, PNG without transparency,
// TIFF) decode to Image::Kind::kGray8, everything else to kNRGBA8
// (not premultiplied). A picture whose declared size exceeds kMaxDimension
// on a side or kMaxPixels in all is refused before any pixel memory is
// allocated, with an error naming the limit.
//
// The bytes are untrusted: any input yields an image or an error, never a
// crash or an unbounded allocation. Every function here is a pure function
// of its input (no state, no locks) and may be called from any number of
// threads at once.
#ifndef PAPERTRIM_IMGPROC_DECODE_H_
#define PAPERTRIM_IMGPROC_DECODE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "imgproc/image.h"

namespace imgproc {

// The format from the first bytes, first match wins: shorter than 12 bytes
// → FormatUnknown; FF D8 FF → JPEG; the 8-byte PNG signature → PNG; "GIF8"
// → GIF; "BM" → BMP; "II*\0" or "MM\0*" → TIFF; IsEMF → EMF; anything else
// (WMF included) → FormatUnknown. Says nothing about whether the rest of the
// data is valid.
Format DetectFormat(std::string_view data);

// True when the data is at least 44 bytes long, the little-endian u32 at
// offset 0 is 1 (the EMF header record) and bytes 40 to 43 are " EMF".
bool IsEMF(std::string_view data);

struct DecodeResult {
  // The picture, or the decoder's error (its own text: libjpeg's, libpng's,
  // giflib's, stb's or libtiff's message after the codec name, or one of
  // ours for limits and for the EMF texts of extractEMF).
  base::Result<Image> image;
  // DetectFormat(data), set also when decoding failed. FormatUnknown when
  // the generic decoder ran, whatever it found.
  Format format = FormatUnknown;
};

// Decodes `data` with the decoder of its detected format. For
// FormatUnknown the generic decoder tries JPEG (FF D8), PNG, GIF ("GIF87a",
// "GIF89a"), BMP ("BM" followed by four bytes and four zero bytes) and TIFF
// by their own signatures, and fails with "无法识别的图片格式" when none
// matches.
DecodeResult Decode(std::string_view data);

// ---------------------------------------------------------------------------
// Internals shared by the decoders.

// Image::Make for a decoder's output: the same zeroed picture, but a large
// pixel buffer is first marked for transparent huge pages where the system
// has them. Fresh multi-megabyte buffers otherwise cost one page fault per
// 4 KB, which on virtual machines takes longer than decoding the picture.
Image AllocImage(Image::Kind kind, int width, int height);

// ---------------------------------------------------------------------------
// EMF internals. Exposed for tests and for callers that want to know where
// the bitmap came from; Decode uses only the image.

// Pixel limits of a bitmap inside an EMF; larger headers are not candidates.
inline constexpr int kMaxEMFBitmapSide = 20000;
// The walk stops after this many records (counted from 0 after the header)
// so that hostile files of tiny records stay cheap.
inline constexpr int kMaxEMFRecords = 100000;

// One bitmap found inside an EMF. Offsets are into the EMF data.
struct emfDIB {
  int w = 0;               // width in pixels, 1..kMaxEMFBitmapSide
  int h = 0;               // height in pixels, always positive
  bool topDown = false;    // the stored height was negative: first row on top
  int bpp = 0;             // bits per pixel, 24 or 32
  bool bitfields = false;  // compression 3: colour masks present
  int64_t bmiStart = 0;    // offset of the bitmap header
  int64_t bitsStart = 0;   // offset of the first pixel byte
  int64_t cbBits = 0;      // pixel bytes: row stride × h
  int64_t recStart = 0;    // offset of the record holding the bitmap
  int64_t recSize = 0;     // size of that record in bytes
  uint32_t recType = 0;    // type of that record
  int recordIdx = 0;       // index of that record, 0 = first after the header
};

struct EMFResult {
  // The bitmap as a kNRGBA8 image with alpha 255, or the error:
  // "非EMF格式", "EMF内未找到可提取的位图记录", or an error of dibToImage.
  base::Result<Image> image;
  // The bitmap that was chosen: set whenever one was located, also when
  // decoding it then failed. For information only.
  std::optional<emfDIB> dib;
};

// Walks the records after the header (starting at the header size from
// offset 4, or at 88 when that is below 88 or beyond the data), stopping at
// a record whose size is below 8 or runs past the data, or after
// kMaxEMFRecords records. Inside records of type 76 (EMR_BITBLT), 81
// (EMR_STRETCHDIBITS), 97 and 114 (EMR_ALPHABLEND) the first offset (from
// record start + 8, in steps of 4) where probeDIBAt succeeds is that record's
// bitmap. The bitmap with the strictly largest width × height wins (the
// earlier one on equal areas) and is decoded with dibToImage.
EMFResult extractEMF(std::string_view data);

// Tests whether a BITMAPINFOHEADER-family header starts at `p` inside the
// record at `recStart` of `recSize` bytes and type `recType`: header size 40,
// 108 or 124; width 1..20000; height non-zero with |height| ≤ 20000
// (negative: top-down); 1 plane; 24 or 32 bits per pixel; compression 0, or
// 3 with 32 bits per pixel. The pixel data (after the header, or after the
// three masks that follow a 40-byte header with compression 3) must start
// inside the data and end no further than 8 bytes past the end of the
// record (and of the data). Returns the bitmap with recordIdx 0, or nullopt.
std::optional<emfDIB> probeDIBAt(std::string_view data, int64_t p,
                                 int64_t recStart, int64_t recSize,
                                 uint32_t recType);

// Decodes the pixels of a located bitmap into a kNRGBA8 image with alpha
// 255. Rows are read bottom-up unless topDown; 24/32-bit pixels are blue,
// green, red (a fourth byte is ignored); with bit fields each channel is the
// low 8 bits of the little-endian u32 shifted right by its mask's trailing
// zero count (masks that lie outside the data count as 0). Errors:
// "不支持的位深 %d bpp" for a bit count other than 24 or 32, and
// "位图数据不完整：需 %d 字节，实际可用 %d 字节" (pixel bytes, bytes from
// the pixel start to the end of the data) when the pixels run past the data.
base::Result<Image> dibToImage(std::string_view data, const emfDIB& dib);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_DECODE_H_
