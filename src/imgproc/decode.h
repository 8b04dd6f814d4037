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
//   EMF   only a metafile that is one bitmap and nothing else of substance
//         (a scanned page or a photo wrapped in an EMF) decodes, to that
//         bitmap (DecodeEMF below); a metafile that also draws text, lines
//         or shapes, or whose bitmap fills only part of its frame, is a
//         drawing and fails with an error saying so, so that callers keep it
//         as it is.
//   WMF, SVG  vector pictures: detected, never decoded (an error saying so).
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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "imgproc/image.h"

namespace imgproc {

// The format from the first bytes: the first row of the format table
// (formats.h) whose test matches. Shorter than kMinDetectBytes (12) →
// Format::kUnknown; FF D8 FF → JPEG; the 8-byte PNG signature → PNG; "GIF8"
// → GIF; "BM" → BMP; "II*\0" or "MM\0*" → TIFF; IsEMF → EMF; IsWMF → WMF;
// IsSVG → SVG; anything else → Format::kUnknown. Says nothing about whether the
// rest of the data is valid.
Format DetectFormat(std::string_view data);

// True when the data is at least 44 bytes long, the little-endian u32 at
// offset 0 is 1 (the EMF header record) and bytes 40 to 43 are " EMF".
bool IsEMF(std::string_view data);

// True for a Windows metafile: the placeable key D7 CD C6 9A at offset 0, or
// a bare metafile header (at least 18 bytes: little-endian u16 type 1 or 2,
// header size 9 words, version 0x0100 or 0x0300).
bool IsWMF(std::string_view data);

// True for SVG markup: the first element of the XML text (after an optional
// UTF-8 or UTF-16 byte order mark, white space, an XML declaration or other
// processing instructions, comments and a document type declaration, all
// within the first kMaxSVGPrologueBytes bytes) is named "svg", with or
// without a namespace prefix.
bool IsSVG(std::string_view data);
// Licence comments and an internal DTD subset fit easily in this; looking
// no further keeps detection cheap on large parts of unknown kind.
inline constexpr size_t kMaxSVGPrologueBytes = 64 * 1024;

// True for the formats that are always drawings rather than bitmaps (WMF,
// SVG: Drawing::kAlways in the format table): nothing here decodes them,
// and a document keeps them as they are. EMF is not among them: it may be a
// bitmap in a thin wrapper (see DecodeEMF).
bool IsVectorFormat(Format format);

struct DecodeResult {
  // The picture, or the decoder's error (its own text: libjpeg's, libpng's,
  // giflib's, stb's or libtiff's message after the codec name, or one of
  // ours for limits, for the EMF texts of DecodeEMF and for the vector
  // formats: "WMF为矢量图，不按位图解码", "SVG为矢量图，不按位图解码").
  base::Result<Image> image;
  // DetectFormat(data), set also when decoding failed. Format::kUnknown when
  // the generic decoder ran, whatever it found.
  Format format = Format::kUnknown;
};

// Decodes `data` with the decoder of its detected format (the format
// table's decode column). For Format::kUnknown the generic decoder tries JPEG
// (FF D8), PNG, GIF ("GIF87a", "GIF89a"), BMP ("BM" followed by four bytes
// and four zero bytes) and TIFF by their own signatures, and fails with
// "无法识别的图片格式" when none matches.
DecodeResult Decode(std::string_view data);

// The number of pixels Decode would allocate for `data`, read from the
// header alone (nothing is decoded): the declared width × height of the
// first frame for JPEG, PNG, GIF, BMP and TIFF, and for an EMF the most its
// uncompressed bitmap could hold (a third of its bytes). nullopt when the
// header cannot be read (Decode then fails before allocating pixels) and
// for the drawings that are never decoded. Callers use it to set memory
// aside before decoding; the decoders' own limits still apply.
std::optional<int64_t> DecodedPixels(std::string_view data);

// ---------------------------------------------------------------------------
// Internals shared by the decoders.

// The decoders of one format each, as the format table names them; callers
// decode through Decode, whose errors they give.
base::Result<Image> DecodeJPEG(std::string_view data);
// DecodeJPEG at the smallest of the decoder's reductions 1/8, 1/4 and 1/2
// whose picture (each side rounded up) is still at least min_width x
// min_height, or at full size when none is; either bound 0 or less means
// full size. The reduction averages each 8 x 8 block's frequencies into
// 1, 2 or 4 pixels a side, so detail finer than the smaller picture's pixels
// is gone: callers that shrink the picture anyway get the same picture for
// less work. The same errors as DecodeJPEG.
base::Result<Image> DecodeJPEGAtLeast(std::string_view data, int min_width,
                                      int min_height);
// The reduction DecodeJPEGAtLeast uses for a width x height JPEG: 8, 4 or
// 2 for 1/8, 1/4 or 1/2, 1 for full size. Its picture is each side divided
// by it, rounded up.
int JPEGReductionFor(int64_t width, int64_t height, int min_width,
                     int min_height);
base::Result<Image> DecodePNG(std::string_view data);
base::Result<Image> DecodeGIF(std::string_view data);
base::Result<Image> DecodeBMP(std::string_view data);
base::Result<Image> DecodeTIFF(std::string_view data);

// Image::Make for a decoder's output: the same zeroed picture, but a large
// pixel buffer is first marked for transparent huge pages where the system
// has them. Fresh multi-megabyte buffers otherwise cost one page fault per
// 4 KB, which on virtual machines takes longer than decoding the picture.
Image AllocImage(Image::Kind kind, int width, int height);

// ---------------------------------------------------------------------------
// EMF internals. Exposed for tests and for callers that want to know where
// the bitmap came from and why a metafile was or was not taken for it.

// Pixel limits of a bitmap inside an EMF; larger headers are not candidates.
inline constexpr int kMaxEMFBitmapSide = 20000;
// The walk stops after this many records (counted from 0 after the header)
// so that hostile files of tiny records stay cheap.
inline constexpr int kMaxEMFRecords = 100000;
// The least share of the picture a bitmap must cover to stand for the whole
// metafile. Writers place a scan on its page with a rim of a pixel or two
// from rounding, and some leave a thin margin; a picture that keeps a tenth
// of its area for anything else (the label under an object icon, a caption
// band, a frame around a small photo) is a composition, not a scan.
inline constexpr double kMinEMFBitmapCoverage = 0.9;
// How many drawing records besides the bitmap still count as "nothing of
// substance": a background fill and a border, each possibly written twice
// (as an EMF+ record and as its plain GDI fallback). A chart, a flow chart
// or a labelled icon has far more.
inline constexpr int kMaxEMFIncidentalDrawings = 4;

// One bitmap found inside an EMF. Offsets are into the EMF data.
struct EmfDib {
  int w = 0;               // width in pixels, 1..kMaxEMFBitmapSide
  int h = 0;               // height in pixels, always positive
  bool top_down = false;   // the stored height was negative: first row on top
  int bpp = 0;             // bits per pixel, 24 or 32
  bool bitfields = false;  // compression 3: colour masks present
  int64_t bmi_start = 0;   // offset of the bitmap header
  int64_t bits_start = 0;  // offset of the first pixel byte
  int64_t cb_bits = 0;     // pixel bytes: row stride × h
  int64_t rec_start = 0;   // offset of the record holding the bitmap
  int64_t rec_size = 0;    // size of that record in bytes
  uint32_t rec_type = 0;   // type of that record
  int record_idx = 0;      // index of that record, 0 = first after the header
};

struct EMFResult {
  // The bitmap as a kNRGBA8 image with alpha 255, or the error:
  // "非EMF格式", "EMF内未找到可提取的位图记录", or an error of DibToImage.
  // Set whatever the verdict below: this is what the metafile holds, not
  // whether it may stand for the metafile.
  base::Result<Image> image;
  // The bitmap that was chosen: set whenever one was located, also when
  // decoding it then failed.
  std::optional<EmfDib> dib;

  // What the walk saw, for the verdict. The share of the picture that the
  // chosen bitmap's bounds cover, 0..1: the smaller of its share of the
  // header's bounds and of the header's frame (converted to device units;
  // left out when the header gives no usable device or millimetre size).
  // 0 without a bitmap, and when the header's or the bitmap record's bounds
  // are empty or all zero (writers that do not compute bounds leave zeros).
  double coverage = 0;
  // Records that draw text: GDI text output with at least one character
  // other than white space (or glyph indexes, which cannot be told apart),
  // and EMF+ DrawString and DrawDriverString.
  int text_records = 0;
  // Other drawing records: lines, curves, polygons, shapes, paths, region
  // fills, gradients, GDI text that draws only white space, every bitmap
  // record but the chosen one, and EMF+ drawing records (an EMF+ DrawImage
  // counts from the second on: the first is the EMF+ twin of the chosen
  // bitmap in files that carry both forms).
  int other_drawings = 0;
  // The verdict: the metafile is its bitmap and may be replaced by it. True
  // only when a bitmap was located, the walk reached the end record or the
  // end of the data (a walk cut short has not seen everything), the bitmap
  // is drawn opaquely (not through EMR_TRANSPARENTBLT, nor EMR_ALPHABLEND
  // with per-pixel or constant transparency), coverage ≥
  // kMinEMFBitmapCoverage, text_records is 0 and other_drawings ≤
  // kMaxEMFIncidentalDrawings.
  bool bitmap_only = false;
};

// Walks the records after the header (starting at the header size from
// offset 4, or at 88 when that is below 88 or beyond the data), stopping at
// a record whose size is below 8 or runs past the data, or after
// kMaxEMFRecords records. Inside the records that copy one source bitmap —
// 76 (EMR_BITBLT), 77 (EMR_STRETCHBLT), 80 (EMR_SETDIBITSTODEVICE), 81
// (EMR_STRETCHDIBITS), 114 (EMR_ALPHABLEND) and 116 (EMR_TRANSPARENTBLT) —
// the first offset (from record start + 8, in steps of 4) where ProbeDibAt
// succeeds is that record's bitmap. The bitmap with the strictly largest
// width × height wins (the earlier one on equal areas) and is decoded with
// DibToImage. Every record is also counted for the verdict fields; EMF+
// records are read from EMR_COMMENT records that carry "EMF+", each checked
// against its comment's bounds.
EMFResult ExtractEmf(std::string_view data);

// The EMF decoder Decode uses: the walk of ExtractEmf, then the bitmap only
// when the verdict (bitmap_only) says the metafile is that bitmap. Errors:
// "非EMF格式" and "EMF内未找到可提取的位图记录" as in ExtractEmf; for a
// located bitmap that may not stand for the metafile, the first reason that
// applies:
//   "EMF含矢量内容，不以其中的位图代替（位图覆盖画面%d%，文字记录%d个，
//    其他绘图记录%d个）"    too little coverage (given in whole percent,
//                           rounded down), text, or too many other drawings;
//   "EMF中的位图带透明效果，不以其代替整个图片"  not painted opaquely;
//   "EMF记录不完整，无法确认其中只有位图"        the walk was cut short;
// then the errors of DibToImage. The pixels are decoded only for a metafile
// that passes.
base::Result<Image> DecodeEMF(std::string_view data);

// Tests whether a BITMAPINFOHEADER-family header starts at `p` inside the
// record at `rec_start` of `rec_size` bytes and type `rec_type`: header size
// 40, 108 or 124; width 1..20000; height non-zero with |height| ≤ 20000
// (negative: top-down); 1 plane; 24 or 32 bits per pixel; compression 0, or
// 3 with 32 bits per pixel. The pixel data (after the header, or after the
// three masks that follow a 40-byte header with compression 3) must start
// inside the data and end no further than 8 bytes past the end of the
// record (and of the data). Returns the bitmap with record_idx 0, or nullopt.
std::optional<EmfDib> ProbeDibAt(std::string_view data, int64_t p,
                                 int64_t rec_start, int64_t rec_size,
                                 uint32_t rec_type);

// Decodes the pixels of a located bitmap into a kNRGBA8 image with alpha
// 255. Rows are read bottom-up unless top_down; 24/32-bit pixels are blue,
// green, red (a fourth byte is ignored); with bit fields each channel is the
// low 8 bits of the little-endian u32 shifted right by its mask's trailing
// zero count (masks that lie outside the data count as 0). Errors:
// "不支持的位深 %d bpp" for a bit count other than 24 or 32, and
// "位图数据不完整：需 %d 字节，实际可用 %d 字节" (pixel bytes, bytes from
// the pixel start to the end of the data) when the pixels run past the data.
base::Result<Image> DibToImage(std::string_view data, const EmfDib& dib);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_DECODE_H_
