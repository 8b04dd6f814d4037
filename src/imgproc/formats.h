// Picture formats as one table that the rest reads: how each is recognised
// and decoded, the extension and content type a new part of it gets, and
// what a document may do with a picture of it.
//
// Adding a format is adding a Format value (image.h; the integers are
// stored in reports) and a row to the table in formats.cc, with its
// signature test and decoder. What the row cannot say stays where it is
// done: an encoder and its options (compress.cc), a metadata stripper
// (stripmeta.h, and the rebuild's IsImagePart).
//
// Constant data, readable from any thread.
#ifndef PAPERTRIM_IMGPROC_FORMATS_H_
#define PAPERTRIM_IMGPROC_FORMATS_H_

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.h"
#include "imgproc/image.h"

namespace imgproc {

// Below this length DetectFormat names no format at all.
inline constexpr size_t kMinDetectBytes = 12;

// Whether a picture of a format is a drawing rather than a bitmap.
enum class Drawing {
  kNo,  // a bitmap
  // A drawing unless it is one bitmap and nothing else (an EMF wrapped
  // around a scan: DecodeEMF decodes only such a metafile). A picture that
  // does not decode is kept, with a warning.
  kUnlessBitmapOnly,
  // Always a drawing: never decoded, and kept as it is without a warning.
  kAlways,
};

// What a picture of a format may be replaced by.
enum class Replace {
  // Never replaced. GIF: only its first frame decodes, and a replacement
  // would drop the other frames of an animation. Drawings.
  kNever,
  kAsJPEG,  // by a JPEG: photographs and scans, or an EMF's bitmap
  // By a PNG; by a JPEG when the preset allows it for the picture's class
  // and the picture has no transparency. Lossless sources.
  kAsPNGOrJPEG,
};

struct FormatInfo {
  Format format;
  std::string_view name;  // "JPEG", as texts name the format
  // Extensions of parts in this format, lower case without the dot; the
  // first is the one a new part gets, the second may be "".
  std::array<std::string_view, 2> exts;
  std::string_view content_type;  // "image/jpeg"
  // DetectFormat's test of the first bytes, on data of at least
  // kMinDetectBytes. Rows are tried in table order; the first that matches
  // names the format.
  bool (*detect)(std::string_view data);
  // The decoder's own, looser test, tried in table order by the generic
  // decoder on data DetectFormat names no format for; nullptr: not tried.
  bool (*generic_detect)(std::string_view data);
  // The decoder; nullptr for a format that is never decoded (then Decode
  // fails with "<name>为矢量图，不按位图解码").
  base::Result<Image> (*decode)(std::string_view data);
  bool encodable;  // Compress writes it: a replacement may be of it
  Drawing drawing;
  Replace replace;
};

// Every row, in detection order; one row for each Format but Format::kUnknown.
std::span<const FormatInfo> Formats();

// The row of `format`; nullptr for Format::kUnknown and values without a row.
const FormatInfo* FindFormat(Format format);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_FORMATS_H_
