// Fuzzes the JPEG and PNG metadata strippers and the JPEG orientation
// helpers: picture bytes are outside input. A stripper only ever leaves
// bytes out or puts a minimal orientation block in the place of a larger
// EXIF block, so its output is never longer than the input; "unchanged"
// means the input itself, "changed" a different result; a stripped result
// has nothing left to strip; and stripping keeps the orientation a reader
// sees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imgproc/stripmeta.h"

namespace {

void Check(imgproc::StripResult (*strip)(std::string_view),
           std::string_view in) {
  const imgproc::StripResult r = strip(in);
  if (r.data.size() > in.size()) std::abort();
  if (!r.changed && r.data != in) std::abort();
  if (r.changed && r.data == in) std::abort();
  if (r.changed) {
    const imgproc::StripResult again = strip(r.data);
    if (again.changed || again.data != r.data) std::abort();
  }
}

void CheckOrientation(std::string_view in) {
  const int o = imgproc::JpegOrientation(in);
  if (o < 1 || o > 8) std::abort();
  if (imgproc::JpegOrientation(imgproc::StripJPEGMeta(in).data) != o)
    std::abort();
  if (imgproc::WithJpegOrientation(in, 1) != in) std::abort();
  const std::string with = imgproc::WithJpegOrientation(in, 6);
  if (with != in && imgproc::JpegOrientation(with) != 6) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(imgproc::StripJPEGMeta, in);
  Check(imgproc::StripPNGMeta, in);
  Check(imgproc::StripImageMeta, in);
  CheckOrientation(in);
  return 0;
}
