/*
 * Copies the test settings out of the given environment lookup into one value, leaving empty text
 * for those not set.
 */
#include "desktop/window/test_hooks.hpp"

#include <cstdlib>

namespace qv::desktop {

std::optional<TestHooks> TestHooksFrom(const config::EnvLookup& env) {
    if (!config::getEnvBool(env, "QV_TEST_MODE", false)) return std::nullopt;
    TestHooks h;
    h.driverSocket = config::getEnv(env, "QV_DESKTOP_DRIVER", "");
    h.updateFeed = config::getEnv(env, "QV_TEST_UPDATE_FEED", "");
    h.updateKey = config::getEnv(env, "QV_TEST_UPDATE_KEY", "");
    h.version = config::getEnv(env, "QV_TEST_VERSION", "");
    // An empty setting leaves the wait unset, which differs from "0", a wait of zero milliseconds.
    if (auto ms = config::getEnv(env, "QV_TEST_UPDATE_FIRST_CHECK_MS", ""); !ms.empty())
        h.updateFirstCheck = std::chrono::milliseconds(std::atoll(ms.c_str()));
    return h;
}

}  // namespace qv::desktop
