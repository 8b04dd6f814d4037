// What kind of picture an image is: a document scan, a photograph or a
// screenshot/diagram. Each kind is compressed and judged differently (scans
// keep more pixels and are rated strictly; photos get lower JPEG qualities;
// screenshots stay PNG unless clarity protection is off).
//
// Classify looks at a thumbnail of at most 160 x 160 pixels, measures a few
// global features and applies four ordered rules. It is a pure function:
// any number of threads may call it at once.
#ifndef PAPERTRIM_IMGPROC_CLASSIFY_H_
#define PAPERTRIM_IMGPROC_CLASSIFY_H_

#include <string_view>

#include "imgproc/image.h"

namespace imgproc {

// Stored in reports as these integers.
enum Class : int {
  ClassDocument = 0,
  ClassPhoto = 1,
  ClassScreenshot = 2,
  ClassUnknown = 3,
};

// "文档/证件", "照片", "截图/图形", "未知"; any other value also reads "未知".
std::string_view String(Class c);

// The decision and the features that led to it, in this order.
struct ClassifyResult {
  imgproc::Class Class = ClassDocument;
  // Share of samples that are near-white (luminance > 0.9) and unsaturated
  // (saturation < 0.15), 0..1.
  double WhiteRatio = 0;
  // Distinct colours among the samples, each channel quantised to 5 bits.
  int ColorCount = 0;
  // Mean saturation (max - min) / max of the samples, 0..1.
  double Saturation = 0;
  // Fewer than 2 % of the samples have two channels more than 0.04 apart.
  bool IsGrayscale = false;
  // At least one sample is less than half opaque (alpha 127 or less).
  bool HasAlpha = false;
  // Share of samples on a luminance edge (vertical plus horizontal step
  // above 0.12).
  double EdgeDensity = 0;
  // Mean luminance 0.299 R + 0.587 G + 0.114 B of the samples, 0..1.
  double BrightnessAvg = 0;
};

// Classifies `img`. The samples are the pixels of a Catmull-Rom thumbnail of
// the whole picture, scaled so that its longer side is at most 160 pixels
// (never enlarged), read as 8-bit premultiplied colour, so transparent areas
// count as black. An empty image (a side of 0) gives ClassUnknown with every
// feature 0/false; every other image gets one of the three other classes.
ClassifyResult Classify(const Image& img);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_CLASSIFY_H_
