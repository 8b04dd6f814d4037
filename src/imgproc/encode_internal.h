// Internal to imgproc: the encoders Compress writes with, for other parts of
// the folder that encode small pictures of their own. Per-thread buffers, so
// any number of threads may call them at once.
#ifndef PAPERTRIM_IMGPROC_ENCODE_INTERNAL_H_
#define PAPERTRIM_IMGPROC_ENCODE_INTERNAL_H_

#include <string>

#include "base/error.h"
#include "imgproc/image.h"

namespace imgproc::internal {

// Baseline JPEG of an opaque picture (4:2:0, or one component for kGray8)
// at `quality` 1..100; the alpha byte of 4-byte pixels is ignored. Errors:
// TurboJPEG's text.
base::Result<std::string> EncodeJPEG(const Image& img, int quality);

// Lossless PNG: gray for kGray8, RGB when opaque, RGBA otherwise; no
// metadata. Errors: libpng's text.
base::Result<std::string> EncodePNG(const Image& img);

}  // namespace imgproc::internal

#endif  // PAPERTRIM_IMGPROC_ENCODE_INTERNAL_H_
