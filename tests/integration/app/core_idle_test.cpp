// The core ends by itself once a minute has passed without an accepted request.
#include <gtest/gtest.h>

#include "integration/app/core_process.hpp"

namespace qv::desktop::core_idle_test {
namespace {

using namespace std::chrono_literals;
using coretest::Child;
using coretest::CoreProcess;
using qv::testing::readFile;

// Starts the core, sends it nothing, and checks that it exits with status 0 in the expected time,
// with its corePath() file gone and the reason logged.
TEST_F(CoreProcess, StopsByItselfAfterAMinuteWithoutRequests) {
    Child core({"--core"}, env(), errPath());
    ASSERT_TRUE(awaitCoreJSON()) << readFile(errPath());
    auto announced = std::chrono::steady_clock::now();
    auto status = core.wait(90s);
    auto after = std::chrono::steady_clock::now() - announced;
    ASSERT_TRUE(status) << "still running after 90 s";
    EXPECT_EQ(*status, 0);
    // The clock starts only once the core's JSON has been seen, slightly after the core's own
    // start, so a little under 60 s is accepted.
    EXPECT_GE(after, 59s);
    EXPECT_LE(after, 67s);
    EXPECT_FALSE(std::filesystem::exists(corePath()));
    const std::string log = readFile(dataDir() + "/mail.log");
    EXPECT_TRUE(coretest::hasCoreLine(log, "core idle 60 s — shutting down")) << log;
}

}  // namespace
}  // namespace qv::desktop::core_idle_test
