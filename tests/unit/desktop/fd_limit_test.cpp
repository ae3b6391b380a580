// The open-file limit raised at start.
#include "desktop/process/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace qv::desktop::fd_limit_test {
namespace {

// Puts the process's soft limit back as it was, whatever the test did.
class SoftLimitRestore {
public:
    // The hard limit is saved along with the soft one, and the destructor writes both back, also
    // after a failed ASSERT or a skip.
    SoftLimitRestore() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SoftLimitRestore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

TEST(OpenFileLimit, SoftLimitRisesToTheHardLimitAndStaysThere) {
    SoftLimitRestore restore;
    rlimit low = restore.saved();
    // The test needs room between 512 and the hard limit. With a hard limit of 512 the soft limit
    // could not rise above its lowered value, so the check for a larger result could not pass.
    if (low.rlim_max != RLIM_INFINITY && low.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower under";
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    auto raised = RaiseOpenFileLimit();
    ASSERT_TRUE(raised.ok()) << raised.error().message;
    EXPECT_EQ(raised->before, 512u);
    EXPECT_GT(raised->after, 512u);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(static_cast<uint64_t>(now.rlim_cur), raised->after);
    // An exact match is asked for a finite hard limit only; for an unlimited one the checks above
    // just require a rise that getrlimit confirms.
    if (low.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(now.rlim_cur, low.rlim_max);
    }
    EXPECT_EQ(now.rlim_max, low.rlim_max) << "the hard limit is left alone";

    auto again = RaiseOpenFileLimit();
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->before, again->after) << "a second call changes nothing";
    EXPECT_EQ(again->after, raised->after);
}

}  // namespace
}  // namespace qv::desktop::fd_limit_test
