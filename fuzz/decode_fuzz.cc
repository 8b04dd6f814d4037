// Fuzzes picture decoding: picture bytes are outside input. Whatever the
// bytes, Decode returns the detected format and either an error or a whole
// picture within the limits, in a layout a decoder may produce. Vector
// formats never give a picture, and an EMF gives one only when the walk
// found it to be nothing but its bitmap.
//
// A few bytes may legitimately declare a picture at the pixel limit (1 GB of
// RGBA), so run with -rss_limit_mb=4096 or more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imgproc/decode.h"

namespace {

void CheckDecode(std::string_view in) {
  using imgproc::Image;
  const imgproc::DecodeResult r = imgproc::Decode(in);
  if (r.format != imgproc::DetectFormat(in)) std::abort();
  if (imgproc::IsVectorFormat(r.format) && r.image) std::abort();
  if (!r.image) return;
  const Image& img = *r.image;
  if (img.width < 1 || img.height < 1 || img.width > imgproc::kMaxDimension ||
      img.height > imgproc::kMaxDimension ||
      static_cast<int64_t>(img.width) * img.height > imgproc::kMaxPixels) {
    std::abort();
  }
  if (img.pix.size() != img.Stride() * static_cast<size_t>(img.height)) {
    std::abort();
  }
  if (img.kind == Image::Kind::kRGBA8) std::abort();  // never premultiplied
  if (r.format == imgproc::Format::kEmf) {
    if (!imgproc::ExtractEmf(in).bitmap_only) std::abort();
    if (img.kind != Image::Kind::kNRGBA8) std::abort();
    for (size_t i = 3; i < img.pix.size(); i += 4) {
      if (img.pix[i] != 255) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckDecode(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
