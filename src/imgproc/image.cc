#include "imgproc/image.h"

namespace imgproc {

Image Image::Make(Kind kind, int width, int height) {
  Image img;
  img.kind = kind;
  img.width = width;
  img.height = height;
  img.pix.assign(static_cast<size_t>(width) * height * img.Channels(), 0);
  return img;
}

}  // namespace imgproc
