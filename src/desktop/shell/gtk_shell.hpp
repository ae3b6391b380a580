// The window shell on GTK 3 and WebKitGTK 4.1 (the only code that includes them): windows with
// a web view on app://local served by the asset handler, the injected runtime with its service
// calls and events, system notifications over org.freedesktop.Notifications, the default
// browser, and in test mode a driver socket.
#pragma once

#include <memory>

#include "desktop/window_shell.hpp"
#include "util/result.hpp"

namespace qv::desktop::shell {

// Initialises GTK on the calling thread, which becomes the shell's main thread. Errors: no
// display ("cannot open display"). The session bus is optional: without it notifications fail.
Result<std::unique_ptr<WindowShell>> NewGtkShell(ShellOptions opts);

}  // namespace qv::desktop::shell
