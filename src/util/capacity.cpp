/*
 * Derives thread and heap counts from the core count, taking 0 as 8 cores.
 */
#include "util/capacity.hpp"

#include <algorithm>
#include <thread>

namespace qv::capacity {

unsigned requestWorkersFor(unsigned cores) {
    if (cores == 0) cores = 8;
    // 2 cores give 4, raised to 8; 40 give 80, cut to 64.
    return std::clamp(2 * cores, 8u, 64u);
}

unsigned mallocArenasFor(unsigned cores) {
    if (cores == 0) cores = 8;
    return std::clamp(cores, 2u, 64u);
}

unsigned requestWorkers() {
    static const unsigned n = requestWorkersFor(std::thread::hardware_concurrency());
    return n;
}

}  // namespace qv::capacity
