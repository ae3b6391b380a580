/*
 * Logs named moments of the start with wall-clock milliseconds, so marks from several processes
 * can be lined up.
 */
#include "desktop/start_trace.hpp"

#include <chrono>

#include "config/env.hpp"
#include "util/log.hpp"

namespace qv::desktop {

bool startTraceOn() {
    // Read once, at the first call; later changes to the variable have no effect.
    static const bool on = config::getEnvBool(config::processEnv(), "QV_START_TRACE", false);
    return on;
}

void startMark(std::string_view what) {
    if (!startTraceOn()) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    log::printf("[start] {} {}", std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), what);
}

}  // namespace qv::desktop
