// Reads a window's urgency hint from the X server itself, as a window manager would. Kept in
// its own file: Xlib's macros clash with the project's names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::desktop_e2e {

// WM_HINTS of the window carry XUrgencyHint. False when the display or window is gone.
bool urgencyHint(const std::string& display, uint64_t window);

// The widths of the icons in the window's _NET_WM_ICON, in order; empty when it has none.
std::vector<int> iconWidths(const std::string& display, uint64_t window);

}  // namespace qv::desktop_e2e
