// Small matching views of an original and its replacement for the quality
// report: the same region of both at the same scale, where the original
// shows the most fine detail, so that a reader sees at a glance what the
// replacement did to the print that matters most.
//
// Pure functions: any number of threads may call them at once.
#ifndef PAPERTRIM_IMGPROC_DETAIL_CROPS_H_
#define PAPERTRIM_IMGPROC_DETAIL_CROPS_H_

#include <string>

#include "imgproc/image.h"

namespace imgproc {

// The size of a crop in view pixels (see ViewComparison::view_width): a few
// lines of small print, small enough that forty pairs keep a report of a
// few hundred KB.
inline constexpr int kCropWidth = 128;
inline constexpr int kCropHeight = 96;

// Where the crops lie in the view and how they are stored.
struct DetailCrops {
  int view_width = 0, view_height = 0;  // the view both were scaled to
  int x = 0, y = 0;                     // the region's corner in the view
  int width = 0, height = 0;            // its size; 0 when none was made
  Format format = Format::kUnknown;     // kJpeg or kPng, the same for both
  std::string original;                 // encoded crop of the original
  std::string result;                   // encoded crop of the replacement

  bool Empty() const { return original.empty() || result.empty(); }
};

// Scales the original to the view width of CompareAtView (ViewWidthFor of
// `display_width`; the height in the original's proportion), finds the
// kCropWidth x kCropHeight region (the whole view when it is smaller) with
// the most edge pixels, the centre when there are none, and cuts the same
// region of the view out of both pictures, each scaled to the view on its
// own (so a shrunk replacement shows the same area at the same scale).
// Both are composited over white and encoded alike: as PNG when that costs
// little more than JPEG (graphics, flat screenshots), JPEG at quality 80
// otherwise. A gray picture gives a gray crop. An empty picture on either
// side, a view under 8 pixels either way or an encoder's failure gives
// an empty value (the report then shows no pictures).
//
// Holds at most one copy of the original at the view size (as
// CompareAtView does) besides the crops.
DetailCrops MakeDetailCrops(const Image& original, const Image& replacement,
                            double display_width);

}  // namespace imgproc

#endif  // PAPERTRIM_IMGPROC_DETAIL_CROPS_H_
