// The core starts where the system has no zone files: started through `unshare` in a user and
// mount namespace that puts an empty folder over /usr/share/zoneinfo, with DISPLAY_TZ set, it
// writes its discovery record and stops cleanly instead of aborting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "integration/app/core_process.hpp"

namespace qv::desktop::coretest::zones_hidden_core_test {
namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

class ZonesHiddenCore : public CoreProcess {
protected:
    // The shell line that hides the zone files, then runs the rest of its arguments.
    std::string hideZones() const {
        return "mkdir -p '" + tmp_.file("no-zones") + "' && mount --bind '" + tmp_.file("no-zones") +
               "' /usr/share/zoneinfo && ls -A /usr/share/zoneinfo | wc -l >&2 && exec \"$0\" \"$@\"";
    }
    bool namespacesAllowed() const {
        return std::filesystem::exists(kUnshare) && std::system("unshare -rm true >/dev/null 2>&1") == 0;
    }
};

TEST_F(ZonesHiddenCore, StartsOnTheBuiltInZones) {
    if (!namespacesAllowed()) GTEST_SKIP() << "this machine allows no user and mount namespace";
    auto env = this->env();
    env["DISPLAY_TZ"] = "Europe/Berlin";
    Child core({"-rm", "sh", "-c", hideZones(), QV_EXE, "--core"}, env, errPath(), kUnshare);
    auto info = awaitCoreJSON();
    const std::string log = qv::testing::readFile(errPath());
    ASSERT_TRUE(info) << log;
    EXPECT_EQ(log.rfind("0\n", 0), 0u) << "the zone files were not hidden:\n" << log;
    // The display zone is found at the first time a page shows, which a start shows none of.
    EXPECT_EQ(log.find("invalid"), std::string::npos) << log;
    ::kill(core.pid(), SIGTERM);
    auto status = core.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << qv::testing::readFile(errPath());
}

}  // namespace
}  // namespace qv::desktop::coretest::zones_hidden_core_test
