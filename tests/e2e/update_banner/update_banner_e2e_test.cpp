// Runs update_banner_e2e.cjs: the banner script in a page whose shell object is a stand-in that
// records the service calls, driven through each update state.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/support/browser_script.hpp"

namespace update_banner_e2e_test {
namespace {

TEST(UpdateBannerBrowser, EachStateShowsItsTextsAndButtons) {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-banner-e2e-" + std::to_string(::getpid()));
    int rc =
        qv::e2etest::runBrowserScript((dir / "chromium-profile").string(), {{"QV_BANNER_SCRIPT", QV_BANNER_SCRIPT}});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0);
}

}  // namespace

}  // namespace update_banner_e2e_test
