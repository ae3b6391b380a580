#include "util/allocator.hpp"

#include <malloc.h>

namespace qv {

void TuneAllocator() {
    constexpr int kLargeBlock = 32 << 20;
    constexpr int kKeptFree = 64 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

}  // namespace qv
