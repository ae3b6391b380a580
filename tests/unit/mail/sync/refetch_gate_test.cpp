/*
 * Checks that ShouldRefetchEmptyBody says yes only once per message ID, even when several threads
 * ask at the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mail/sync/body_fetch.hpp"

namespace qv::mail::sync::refetch_gate_test {
namespace {

TEST(RefetchGate, TrueOncePerMessageEvenUnderRaces) {
    // The answer is remembered between calls, so the IDs used here must not be asked for earlier
    // in the same process.
    EXPECT_TRUE(ShouldRefetchEmptyBody(41));
    EXPECT_FALSE(ShouldRefetchEmptyBody(41));
    EXPECT_TRUE(ShouldRefetchEmptyBody(42));
    std::atomic<int> yes{0};
    {
        std::vector<std::jthread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                if (ShouldRefetchEmptyBody(9001)) ++yes;
            });
    }
    EXPECT_EQ(yes.load(), 1);
}

}  // namespace
}  // namespace qv::mail::sync::refetch_gate_test
