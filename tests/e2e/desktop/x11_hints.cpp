#include "x11_hints.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::desktop_e2e {

bool urgencyHint(const std::string& display, uint64_t window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    // A window that is gone is an answer of false, not the end of the test process.
    auto before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bool urgent = false;
    if (XWMHints* h = XGetWMHints(d, static_cast<Window>(window))) {
        urgent = (h->flags & XUrgencyHint) != 0;
        XFree(h);
    }
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
    return urgent;
}

}  // namespace qv::desktop_e2e
