// The test hooks a build made for the tests reads from its environment: none unless QV_TEST_MODE
// is on, and the driver socket named per application.
#include "desktop/window/test_hooks.hpp"

#include <gtest/gtest.h>

namespace qv::desktop::test_hooks_test {
namespace {

using namespace std::chrono_literals;

// Builds the hooks from a map, not the process environment. One full set of variables is read with
// the mode off, then on, which shows that the other variables count for nothing until QV_TEST_MODE
// is on. The hooks then give the driver socket for an application by replacing {slug} in the
// configured path.
TEST(TestHooks, OnlyInTestModeAndAsTheEnvironmentSays) {
    const std::map<std::string, std::string> all{{"QV_DESKTOP_DRIVER", "/tmp/{slug}.sock"},
                                                 {"QV_TEST_UPDATE_FEED", "http://127.0.0.1:9/latest.json"},
                                                 {"QV_TEST_UPDATE_KEY", "key"},
                                                 {"QV_TEST_VERSION", "1.0.0"},
                                                 {"QV_TEST_UPDATE_FIRST_CHECK_MS", "300"}};
    // The empty entry stands for the variable being absent, as the loop sets it only for non-empty
    // text.
    for (const char* mode : {"", "0", "false"}) {
        SCOPED_TRACE(mode);
        auto env = all;
        if (*mode) env["QV_TEST_MODE"] = mode;
        EXPECT_FALSE(TestHooksFrom(config::mapEnv(env)).has_value());
    }
    auto env = all;
    env["QV_TEST_MODE"] = "1";
    auto hooks = TestHooksFrom(config::mapEnv(env));
    ASSERT_TRUE(hooks.has_value());
    EXPECT_EQ(hooks->updateFeed, "http://127.0.0.1:9/latest.json");
    EXPECT_EQ(hooks->updateKey, "key");
    EXPECT_EQ(hooks->version, "1.0.0");
    EXPECT_EQ(hooks->updateFirstCheck, 300ms);
    EXPECT_EQ(driverSocketFor(&*hooks, "chat"), "/tmp/chat.sock");
    EXPECT_EQ(driverSocketFor(nullptr, "chat"), "");

    // With the mode alone, hooks exist but carry no socket path and no first-check time.
    auto bare = TestHooksFrom(config::mapEnv({{"QV_TEST_MODE", "1"}}));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(driverSocketFor(&*bare, "mail"), "");
    EXPECT_FALSE(bare->updateFirstCheck.has_value());
}

}  // namespace
}  // namespace qv::desktop::test_hooks_test
