// What a build made for the tests lets the environment change when QV_TEST_MODE is on: the
// driver socket through which tests read and drive the windows, and the update checker's feed,
// key, running version and first wait. The shipped build has none of it: its entry never builds
// these, and the code that reads them is not linked in (scripts/build.sh turns QV_TEST_HOOKS
// off).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/env.hpp"

namespace qv::desktop {

struct TestHooks {
    std::string driverSocket;  // QV_DESKTOP_DRIVER; "{slug}" gives each application its own
    std::string updateFeed;    // QV_TEST_UPDATE_FEED
    std::string updateKey;     // QV_TEST_UPDATE_KEY
    std::string version;       // QV_TEST_VERSION: the running version the checker compares with
    std::optional<std::chrono::milliseconds> updateFirstCheck;  // QV_TEST_UPDATE_FIRST_CHECK_MS
};

// The driver socket of the application with that slug; empty without hooks or a socket.
inline std::string driverSocketFor(const TestHooks* hooks, std::string_view slug) {
    if (!hooks) return {};
    std::string path = hooks->driverSocket;
    if (size_t at = path.find("{slug}"); at != std::string::npos) path.replace(at, 6, slug);
    return path;
}

// The hooks the environment asks for; nothing unless QV_TEST_MODE is on.
std::optional<TestHooks> TestHooksFrom(const config::EnvLookup& env);

}  // namespace qv::desktop
