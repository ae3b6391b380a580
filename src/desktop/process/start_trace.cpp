/*
 * Writes start-up marks to the log as wall-clock milliseconds and a label, so marks from several
 * processes can be lined up.
 */
#include "desktop/process/start_trace.hpp"

#include <chrono>

#include "config/env.hpp"
#include "util/log.hpp"

namespace qv::desktop {

bool startTraceOn() {
    // Initialised once, on the first call and thread-safely; a later change to the environment
    // goes unseen.
    static const bool on = config::getEnvBool(config::processEnv(), "QV_START_TRACE", false);
    return on;
}

void startMark(std::string_view what) { startMark(what, std::chrono::system_clock::now()); }

void startMark(std::string_view what, std::chrono::system_clock::time_point at) {
    if (!startTraceOn()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    log::printf("[start] {} {}", ms, what);
}

}  // namespace qv::desktop
