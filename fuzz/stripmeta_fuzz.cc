// Fuzzes the JPEG and PNG metadata strippers: picture bytes are outside
// input. A stripper only ever leaves bytes out, so its output is never
// longer than the input; "unchanged" means the input itself, "changed" a
// strictly shorter result; and a stripped result has nothing left to strip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "imgproc/stripmeta.h"

namespace {

void Check(imgproc::StripResult (*strip)(std::string_view), std::string_view in) {
  const imgproc::StripResult r = strip(in);
  if (r.data.size() > in.size()) std::abort();
  if (!r.changed && r.data != in) std::abort();
  if (r.changed && r.data.size() >= in.size()) std::abort();
  if (r.changed) {
    const imgproc::StripResult again = strip(r.data);
    if (again.changed || again.data != r.data) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(imgproc::StripJPEGMeta, in);
  Check(imgproc::StripPNGMeta, in);
  Check(imgproc::StripImageMeta, in);
  return 0;
}
