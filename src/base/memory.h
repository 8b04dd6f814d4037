// Process-wide allocator settings for a program that decodes large pictures.
#ifndef PAPERTRIM_BASE_MEMORY_H_
#define PAPERTRIM_BASE_MEMORY_H_

namespace base {

// glibc serves every block above its mmap threshold (at most 32 MiB) with a
// fresh mapping and returns it on free, so each 12-megapixel picture pays
// for mapping and faulting in about 50 MB again. This raises the threshold
// and the trim threshold to kKeepLargeBlocks so freed picture buffers are
// reused by the next picture. Call once at the start of main; elsewhere
// (other C libraries) it does nothing.
void KeepLargeBlocksForReuse();

}  // namespace base

#endif  // PAPERTRIM_BASE_MEMORY_H_
