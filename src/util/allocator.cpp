#include "util/allocator.hpp"

#include <malloc.h>

namespace qv {

void TuneAllocator() {
    constexpr int kLargeBlock = 4 << 20;
    constexpr int kKeptFree = 16 << 20;
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

}  // namespace qv
