// WindowService: the page-script service that opens further native windows (compose, one
// viewer per file, named pop-outs) and closes the calling one. A named window is reused while
// it is visible; a window the user closed is replaced by a fresh one on the next request.
// Only app paths ("/…", not "//…") load in a window: any other address goes to the default
// browser, so no foreign page runs beside the services.
//
// Thread-safe: calls arrive on the shell's service threads; one mutex covers each open from
// the table lookup to the load, so two calls for one name never make two windows. The shell
// must outlive the service.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "desktop/window/window_shell.hpp"

namespace qv::desktop {

// The window records (titles use U+2014 with a space each side).
WindowOptions popOutWindowOptions();
WindowOptions composeWindowOptions();
WindowOptions viewerWindowOptions();

// "/" followed by anything but a second "/" or a "\\".
bool isAppPath(std::string_view url);

class WindowService {
public:
    explicit WindowService(WindowShell& shell);

    // An empty name is "window"; "compose" takes the compose record, any other the pop-out one.
    void OpenInWindow(const std::string& name, const std::string& title, const std::string& url);
    void OpenCompose(const std::string& url);
    // Window "viewer-<id>", titled "<name trimmed, else File <id>> — Stackery".
    void OpenViewer(int64_t id, const std::string& name, const std::string& url);
    // Closes the calling window; never "main".
    void CloseCurrent(const std::string& caller);

    // The page-script service "WindowService".
    Service service();

private:
    // With mu_ held: drops a closed window's entry; true when a visible one remains.
    bool reusable(const std::string& name);

    WindowShell& shell_;
    std::mutex mu_;                        // guards windows_ and the shell calls of one open
    std::map<std::string, bool> windows_;  // names of the windows this service opened
};

}  // namespace qv::desktop
