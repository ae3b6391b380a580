// The single-process desktop: the server assembled in this process behind a token-gated
// loopback listener, the proxy front, the event bridge, NotifyService and the main window,
// run until the window loop ends, then shut down in order.
#pragma once

#include <functional>
#include <string>

#include "app/services.hpp"
#include "desktop/suite.hpp"
#include "desktop/window_shell.hpp"

namespace qv::desktop {

struct DesktopRunOptions {
    suite::App app = suite::App::Mail;
    ShellFactory shells;  // required
    // The collaborators of the assembled server; this build's when unset.
    std::function<app::Services()> services;
    std::string dataDir;  // empty: DataDir()
};

// The main window's record: "main", "Quorvane", 1280×800, at least 960×600, file drops on.
WindowOptions mainWindowOptions();

// Runs the mode and answers the exit status; start-up failures end the process with status 1
// after their fatal log line.
int runDesktop(const DesktopRunOptions& opts);

}  // namespace qv::desktop
