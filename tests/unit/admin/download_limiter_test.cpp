// The download link's attempt limiter: 20 attempts per address in any 60 seconds, refused
// attempts not recorded, and addresses whose attempts have all aged out forgotten.
#include <gtest/gtest.h>

#include "admin/download_limiter.hpp"

namespace qv::admin::download_limiter_test {
namespace {

using namespace std::chrono_literals;

TEST(DownloadAttemptLimiter, TwentyPerMinutePerAddress) {
    DownloadAttemptLimiter l;
    const Time t0 = unixSeconds(1800000000);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(l.Allow("192.0.2.1", t0 + std::chrono::seconds(i))) << i;
    EXPECT_FALSE(l.Allow("192.0.2.1", t0 + 30s));
    EXPECT_TRUE(l.Allow("192.0.2.2", t0 + 30s));  // another address has its own count
    // The first attempt ages out at exactly 60 s; the refused one above was not recorded.
    EXPECT_FALSE(l.Allow("192.0.2.1", t0 + 59s));
    EXPECT_TRUE(l.Allow("192.0.2.1", t0 + 60s));
    EXPECT_FALSE(l.Allow("192.0.2.1", t0 + 60s));
}

TEST(DownloadAttemptLimiter, ForgetsAddressesThatStopTrying) {
    DownloadAttemptLimiter l;
    const Time t0 = unixSeconds(1800000000);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(l.Allow("198.51.100." + std::to_string(i), t0));
    EXPECT_EQ(l.trackedAddresses(), 100u);
    EXPECT_TRUE(l.Allow("203.0.113.9", t0 + 61s));
    EXPECT_EQ(l.trackedAddresses(), 1u);
}

}  // namespace
}  // namespace qv::admin::download_limiter_test
