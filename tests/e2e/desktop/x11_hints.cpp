/*
 * Asks the X server about a window over a connection opened and closed within each call, apart
 * from any the process already holds. Both readers swap Xlib's process-wide error handler for one
 * that ignores errors, read one property, then restore the handler. A display that won't open
 * gives false or an empty list.
 */
#include "x11_hints.hpp"

#include <X11/Xatom.h>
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
    // Errors arrive asynchronously, so this round trip collects pending ones before the previous
    // handler returns.
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
    return urgent;
}

std::vector<int> iconWidths(const std::string& display, uint64_t window) {
    std::vector<int> widths;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return widths;
    auto before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
    // A missing property still returns Success, but with format 0, which leaves the list empty.
    if (XGetWindowProperty(d, static_cast<Window>(window), icon, 0, 1L << 22, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
        // Each icon: width, height, then width × height pixels (format 32 comes as longs).
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= count;) {
            const unsigned long w = v[at], h = v[at + 1];
            widths.push_back(static_cast<int>(w));
            // A 16 × 16 icon at 0 takes 2 + 256 longs, so the next starts at 258.
            at += 2 + w * h;
        }
    }
    if (data) XFree(data);
    XSync(d, False);
    XSetErrorHandler(before);
    XCloseDisplay(d);
    return widths;
}

}  // namespace qv::desktop_e2e
