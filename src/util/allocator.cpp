/*
 * Sets glibc malloc's process-wide thresholds and arena limit, and trims its heaps on request.
 */
#include "util/allocator.hpp"

#include <malloc.h>

#include <thread>

#include "util/capacity.hpp"

namespace qv {

void TuneAllocator() {
    constexpr int kLargeBlock = 16 << 20;
    constexpr int kKeptFree = 32 << 20;
    // Setting a threshold by hand also stops glibc from adjusting it as blocks are freed.
    mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    mallopt(M_TRIM_THRESHOLD, kKeptFree);
    mallopt(M_ARENA_MAX, static_cast<int>(capacity::mallocArenasFor(std::thread::hardware_concurrency())));
}

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace qv
