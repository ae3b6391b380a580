// Runs suite_bridge_e2e.cjs: the suite bridge script in a page whose shell object is a stand-in
// that records the service calls: the launcher, native windows per mailbox, external and mail
// links, and the live-event filters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "e2e/support/browser_script.hpp"

namespace suite_bridge_e2e_test {
namespace {

TEST(SuiteBridgeBrowser, LaunchesWindowsLinksAndLiveEvents) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-suite-bridge-e2e-" + std::to_string(::getpid()));
    int rc = qv::e2etest::runBrowserScript((dir / "chromium-profile").string(),
                                           {{"QV_SUITE_BRIDGE_SCRIPT", QV_SUITE_BRIDGE_SCRIPT}});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0);
}

}  // namespace

}  // namespace suite_bridge_e2e_test
