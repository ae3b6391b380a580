// The single-process desktop: the server assembled in this process behind a token-gated
// loopback listener, the proxy front, the event bridge, NotifyService and the main window,
// run until the window loop ends, then shut down in order.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "desktop/data/session.hpp"
#include "desktop/data/suite.hpp"
#include "desktop/window/test_hooks.hpp"
#include "desktop/window/window_shell.hpp"

namespace qv::desktop {

struct DesktopRunOptions {
    suite::App app = suite::App::Mail;
    ShellFactory shells;  // required
    // The collaborators of the assembled server; this build's when unset.
    std::function<app::Services()> services;
    std::string dataDir;  // empty: DataDir()
    const TestHooks* hooks = nullptr;
    // Chat of a suite in local mode: the core's store is this one, so a suite session signed in
    // there (and kept in the suite folder) signs this window in too when it has none of its own.
    bool besideCore = false;
    // When the launcher was entered, for the start trace (unset: no such mark).
    std::chrono::system_clock::time_point launched{};
};

// Logs the line and ends the process with status 1: a start-up failure of a mode.
[[noreturn]] void fatal(const std::string& line);

// The main window's record: "main", "Quorvane", 1280×800, at least 960×600, file drops on.
WindowOptions mainWindowOptions(std::string startPath = "/");

// The page the main window opens. Signed in: the application's own start page (mail's inbox of
// the token's address, chat's page), so that no redirect page comes first; the server checks
// the token on that request as on any other. Signed out: "/" (the sign-in page), or chat's page.
std::string desktopStartPath(suite::App app, const std::string& token);

// The address a session token was made for, read from its payload without checking it; empty
// when the token does not read as one.
std::string tokenEmail(std::string_view token);

// Local-mode chat: the suite session's token when the window has none of its own and the suite
// session was signed in at the local core (an address on 127.0.0.1). Answers whether it took it.
bool adoptSuiteSession(DesktopSession& session, const std::optional<suite::Session>& suiteSession);

// Runs the mode and answers the exit status; start-up failures end the process with status 1
// after their fatal log line.
int runDesktop(const DesktopRunOptions& opts);

}  // namespace qv::desktop
