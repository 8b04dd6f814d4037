#include "base/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

namespace {
// Blocks up to this size come from the heap and stay there after free; a
// picture at the decoders' pixel limit (250 megapixels, 1 GB of RGBA) is
// still mapped on its own and returned at once.
constexpr int kKeepLargeBlocks = 256 << 20;
}  // namespace

void KeepLargeBlocksForReuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kKeepLargeBlocks);
  mallopt(M_TRIM_THRESHOLD, kKeepLargeBlocks);
#endif
}

}  // namespace base
