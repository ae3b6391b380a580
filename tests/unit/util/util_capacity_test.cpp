#include <gtest/gtest.h>

#include <utility>

#include "util/capacity.hpp"

namespace util_capacity_tests {
using namespace qv;

TEST(Capacity, WorkersFollowTheCoresWithinBounds) {
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 16},                                         // unknown: as on an 8-core machine
        {1, 8},                                          // a floor for small machines
        {4, 8},  {8, 16}, {12, 24}, {32, 64}, {96, 64},  // a ceiling: the store pool holds one connection per worker
    };
    for (auto [cores, workers] : cases) EXPECT_EQ(capacity::requestWorkersFor(cores), workers) << cores << " cores";
}

TEST(Capacity, EveryWorkerAndTheBackgroundHaveAStoreConnection) {
    EXPECT_GE(capacity::requestWorkers(), 8u);
    EXPECT_EQ(capacity::storeConnections(), static_cast<int>(capacity::requestWorkers() + capacity::kSignInWorkers +
                                                             capacity::kBackgroundConnections));
}

TEST(Capacity, AllocatorHeapsFollowTheCoresWithinBounds) {
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 8},                      // unknown: as on an 8-core machine
        {1, 2},                      // a floor for small machines
        {4, 4},   {8, 8}, {16, 16},  // one per core: no more threads than cores allocate at once
        {96, 64},                    // a ceiling for large ones
    };
    for (auto [cores, heaps] : cases) EXPECT_EQ(capacity::mallocArenasFor(cores), heaps) << cores << " cores";
}

}  // namespace util_capacity_tests
