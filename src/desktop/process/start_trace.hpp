// Start-up marks for timing a window's start across its processes (the suite window, the local
// core, the web view's requests): with QV_START_TRACE=1 in the environment, each mark logs
// "[start] <wall-clock ms since the epoch> <what>", comparable between processes; otherwise
// nothing happens. Thread-safe; the setting is read once.
#pragma once

#include <chrono>
#include <string_view>

namespace qv::desktop {

bool startTraceOn();
void startMark(std::string_view what);
// A mark of a moment before the log was set up (the launcher's entry, say).
void startMark(std::string_view what, std::chrono::system_clock::time_point at);

}  // namespace qv::desktop
