#include "util/allocator.hpp"

#include <malloc.h>

namespace qv {

void TuneAllocator() {
    constexpr int kLargeBlock = 16 << 20;
    constexpr int kKeptFree = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace qv
