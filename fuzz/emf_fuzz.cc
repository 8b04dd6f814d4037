// Fuzzes the EMF walk: metafile bytes are outside input. ExtractEmf either
// names no bitmap, or names one whose header lies inside the data and that
// decodes to exactly its size with opaque pixels, or (only when its pixels
// run past the data) names one and fails to decode it. Its verdict agrees
// with its own figures and with DecodeEMF, which gives a picture only for a
// metafile that is its bitmap, and then that bitmap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imgproc/decode.h"

namespace {

void CheckEMF(std::string_view in) {
  const imgproc::EMFResult r = imgproc::ExtractEmf(in);
  const auto size = static_cast<int64_t>(in.size());
  if (!imgproc::IsEMF(in) && (r.image || r.dib)) std::abort();
  if (!(r.coverage >= 0 && r.coverage <= 1) || r.text_records < 0 ||
      r.other_drawings < 0) {
    std::abort();
  }
  const auto decoded = imgproc::DecodeEMF(in);
  if (decoded &&
      (!r.bitmap_only || !r.image || decoded->width != r.image->width ||
       decoded->height != r.image->height || decoded->pix != r.image->pix)) {
    std::abort();
  }
  if (!r.dib) {
    if (r.image || r.bitmap_only || r.coverage != 0) std::abort();
    return;
  }
  if (r.bitmap_only &&
      (r.coverage < imgproc::kMinEMFBitmapCoverage || r.text_records != 0 ||
       r.other_drawings > imgproc::kMaxEMFIncidentalDrawings)) {
    std::abort();
  }
  // A sound bitmap that may stand for the metafile decodes.
  if (r.bitmap_only && r.image && !decoded) std::abort();
  const imgproc::EmfDib& d = *r.dib;
  if (d.w < 1 || d.h < 1 || d.w > imgproc::kMaxEMFBitmapSide ||
      d.h > imgproc::kMaxEMFBitmapSide || (d.bpp != 24 && d.bpp != 32) ||
      d.bmi_start < 0 || d.bmi_start + 40 > size || d.bits_start >= size ||
      d.record_idx < 0 || d.record_idx > imgproc::kMaxEMFRecords) {
    std::abort();
  }
  if (!r.image) {
    if (d.bits_start + d.cb_bits <= size) std::abort();
    return;
  }
  if (r.image->width != d.w || r.image->height != d.h) std::abort();
  for (size_t i = 3; i < r.image->pix.size(); i += 4) {
    if (r.image->pix[i] != 255) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckEMF(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
