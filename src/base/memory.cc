#include "base/memory.h"

// Any C library header defines __GLIBC__ for glibc; the test below needs it.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

#if defined(__GLIBC__)
namespace {
// Blocks up to this size come from the heap and stay there after free; a
// picture at the decoders' pixel limit (250 megapixels, 1 GB of RGBA) is
// still mapped on its own and returned at once.
constexpr int kKeepLargeBlocks = 256 << 20;
}  // namespace
#endif

void KeepLargeBlocksForReuse() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kKeepLargeBlocks);
  mallopt(M_TRIM_THRESHOLD, kKeepLargeBlocks);
#endif
}

}  // namespace base
