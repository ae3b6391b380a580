// The first-run chooser keeps its window until the mode it started shows one of its own, so
// the person never looks at an empty screen: it passes the new process the write end of a pipe
// (QV_HANDOFF_FD), which the new process closes once its first page has loaded.
//
// Thread-safe.
#pragma once

#include <string_view>

namespace qv::desktop {

inline constexpr std::string_view kHandoffEnv = "QV_HANDOFF_FD";

// Takes the descriptor the environment names (and removes the variable, and marks the
// descriptor close-on-exec, so that no further child holds it). Call once at start, before any
// other thread exists.
void takeHandoff();

// The first page is up: the waiting chooser is told (once; later calls do nothing).
void handoffShown();

}  // namespace qv::desktop
