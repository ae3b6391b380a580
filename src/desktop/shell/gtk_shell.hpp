// The window shell on GTK 3 and WebKitGTK 4.1 (the only code that includes them): windows with
// a web view on app://local served by the asset handler, the injected runtime with its service
// calls and events, system notifications over org.freedesktop.Notifications, the default
// browser, and in builds made for the tests a driver socket.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/window/window_shell.hpp"
#include "util/result.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace qv::desktop::shell {

// What a test driver reaches of its shell.
struct DriverAccess {
    std::string socketPath;
    // Main thread: the web view of the named window, or null.
    std::function<WebKitWebView*(const std::string& window)> view;
    void (*onMain)(std::function<void()>);
    std::function<void(std::string_view event, std::string jsonArgument)> emit;
    // Main thread: a drop of paths at (x, y) on the named window; false when there is none.
    std::function<bool(const std::string& window, std::vector<std::string> paths, int x, int y)> drop;
};
// Starts a driver for a shell whose options name a socket; what it answers lives as long as
// the shell. Only builds made for the tests link one in (desktop/shell/driver.hpp).
using DriverStarter = std::shared_ptr<void> (*)(DriverAccess access);

// Initialises GTK on the calling thread, which becomes the shell's main thread. Errors: no
// display ("cannot open display"). The session bus is optional: without it notifications fail.
// Without a driver starter the options' driver socket is ignored.
Result<std::unique_ptr<WindowShell>> NewGtkShell(ShellOptions opts, DriverStarter driver = nullptr);

// Tests: the next shells' icon is read over and over for as long as GTK is starting, then once
// more for the window, so every start has the decode racing GTK's start.
void RaceIconDecodeWithGtkStartForTests();

}  // namespace qv::desktop::shell
