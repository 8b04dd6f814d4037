// What kind of picture an image is: a document scan, a photograph or a
// screenshot/diagram. Each kind is compressed and judged differently (scans
// keep more pixels and are rated strictly; photos get lower JPEG qualities;
// screenshots stay PNG unless clarity protection is off).
//
// Classify measures a few global features on a thumbnail of at most
// 160 x 160 pixels, looks for printed text and for marks of saturated
// colour on a working copy of at most kWorkSide pixels, and applies five
// ordered rules. A document is recognised by what makes it one — lines of
// small dark strokes on a locally even background — not by the whiteness
// of its paper, so a phone photo of a certificate under warm, uneven light
// is a document like its flatbed scan. It is a pure function: any number
// of threads may call it at once.
#ifndef PAPERTRIM_IMGPROC_CLASSIFY_H_
#define PAPERTRIM_IMGPROC_CLASSIFY_H_

#include <string>

#include "base/text.h"
#include "imgproc/image.h"

namespace imgproc {

// Stored in reports as these integers.
enum class Class : int {
  kDocument = 0,
  kPhoto = 1,
  kScreenshot = 2,
  kUnknown = 3,
};

// The class's name as the reader sees it in `lang`: in Chinese "文档/证件",
// "照片", "截图/图形", "未知"; any other value reads as kUnknown. Reports
// store the integer, never this name.
std::string String(Class c, base::Lang lang);

// The decision and the features that led to it, in this order.
struct ClassifyResult {
  imgproc::Class kind = Class::kDocument;
  // Share of samples that are near-white (luminance > 0.9) and unsaturated
  // (saturation < 0.15), 0..1.
  double white_ratio = 0;
  // Distinct colours among the samples, each channel quantised to 5 bits.
  int color_count = 0;
  // Mean saturation (max - min) / max of the samples, 0..1.
  double saturation = 0;
  // Fewer than 2 % of the samples have two channels more than 0.04 apart.
  bool is_grayscale = false;
  // At least one pixel of the picture is not fully opaque (alpha below
  // 255). Such a picture keeps its transparency in every output.
  bool has_alpha = false;
  // Share of samples on a luminance edge (vertical plus horizontal step
  // above 0.12).
  double edge_density = 0;
  // Mean luminance 0.299 R + 0.587 G + 0.114 B of the samples, 0..1.
  double brightness_avg = 0;
  // Share of the working copy's tiles that look like printed text: dark
  // strokes, thin compared with the tile, covering 2-45 % of it, on a
  // background that is even across the tile (whatever its shade), 0..1.
  double text_coverage = 0;
  // Median height of a line of print in those tiles (the height of a
  // Chinese character, a Latin line from ascender to descender), in pixels
  // of the picture; 0 when it holds no print.
  double text_height = 0;
  // Share of horizontally adjacent pixel pairs of exactly the same colour,
  // over rows spread evenly across the picture at full resolution: high
  // for rendered graphics and screenshots, low for anything that passed
  // through a camera or a scanner, 0..1.
  double flat_ratio = 0;
  // is_grayscale holds, yet the picture has saturated colour of one hue
  // concentrated in at least one small area (a seal, a coloured signature
  // or stamp), however small its share of the picture; scattered colour
  // noise and colour fringes along black print do not count. Always false
  // for pictures that are not is_grayscale (they are never turned gray).
  bool has_color_marks = false;
};

// The longer side of the working copy on which text and colour marks are
// looked for: enough to keep the strokes of 7-point print of a phone photo
// of an A4 page apart, small enough to cost less than the decoding.
inline constexpr int kWorkSide = 1536;

// Classifies `img`. The samples are the pixels of a Catmull-Rom thumbnail of
// the whole picture, scaled so that its longer side is at most 160 pixels
// (never enlarged), read as 8-bit premultiplied colour, so transparent areas
// count as black. Text and colour marks are looked for on the picture
// composited over white. The rules, first match wins:
//   1. white_ratio > 0.25, color_count < 4000, Saturation < 0.35: document;
//   2. at least 400 pixels on the longer side, text_coverage >= 0.08,
//      flat_ratio < 0.5 and Saturation < 0.5 (printed text that went
//      through a camera or a scanner): document;
//   3. Saturation > 0.4, color_count > 6000, white_ratio < 0.15: photo;
//   4. color_count < 2000, Saturation < 0.3: screenshot when edge_density >
//      0.05, else document;
//   5. document when white_ratio > 0.15, else photo.
// An empty image (a side of 0) gives Class::kUnknown with every feature
// 0/false; every other image gets one of the three other classes.
ClassifyResult Classify(const Image& img);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_CLASSIFY_H_
