// A suite application (mail, calendar, notes, contacts or chat) in its own process and window,
// showing a hosted instance or the local core through the hosted-instance proxy: the event
// stream that feeds the badges and the page, the page-script services (SuiteService first), the
// application's single-instance lock, and the teardown in order when the window loop ends.
// SuiteService lets pages open a sibling application or bring this one to the front.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/data/suite.hpp"
#include "desktop/localcore/localcore.hpp"
#include "desktop/window/test_hooks.hpp"
#include "desktop/window/window_shell.hpp"
#include "util/result.hpp"

namespace qv::desktop {

// The main window of a suite application: "main", titled with the product name, 1280×800, at
// least 960×600, resizable, no file drops, opening startPath.
WindowOptions suiteWindowOptions(suite::App app, std::string startPath = "/");

// The page a suite window opens first. With a suite session it is the application's start page
// itself, which "/" reaches only through a redirect page (a second navigation before anything
// is shown): mail's is the inbox of the session's address, the others' their start route. No
// session, or an address that is not one plain path element: "/" (the sign-in page).
std::string suiteStartPath(suite::App app, const std::optional<suite::Session>& session);

// Something that is not a folder exists at path.
bool fileExists(const std::string& path);
// The sibling's own executable next to this one: <folder>/<Name>.exe, <folder>/<Name>, then an
// application bundle two levels up; empty when there is none.
std::string siblingAppPath(const std::string& folder, suite::App app);
// Brings the window "main" to the front when there is one.
void focusMainWindow(WindowShell& shell);

class SuiteService {
public:
    struct Options {
        // This executable's path; the default reads /proc/self/exe.
        std::function<Result<std::string>()> exePath;
        // Starts a detached process; the default is spawnDetached.
        std::function<Result<pid_t>(const std::string& exe, const std::vector<std::string>& args)> spawn;
    };
    SuiteService(suite::App app, WindowShell& shell, Options opts);
    SuiteService(suite::App app, WindowShell& shell) : SuiteService(app, shell, Options{}) {}

    // "self" (this application, brought to the front), "ok" (the sibling was started), or an
    // error text: "unknown app: …", "no executable path: …", "launch failed: …".
    std::string LaunchApp(const std::string& name);
    // {"app":…,"name":…,"slug":…} as JSON text.
    std::string AppInfo() const;

    // The page-script service "SuiteService": LaunchApp(name), AppInfo().
    Service service();

private:
    std::mutex mu_;  // guards nothing mutable yet: the table is read-only, launches are independent
    const suite::App app_;
    WindowShell& shell_;
    Options opts_;
};

struct SuiteRunOptions {
    suite::App app = suite::App::Mail;
    std::string instanceURL;
    ShellFactory shells;  // required
    // Local mode: the core the launcher made sure of. The window keeps it alive and, when it
    // dies, moves to a new one. Unset: a hosted instance (a core token is still sent when the
    // address is exactly the core's in core.json).
    std::optional<localcore::Info> core;
    // Local mode with the core still being made sure of on another thread: the shell starts and
    // the window is created first, then this is called (once, on this thread) for the core,
    // which then takes the place of `core` and `instanceURL`. It is also waited for when the run
    // ends early (no shell, another instance), so the core is started either way.
    std::function<Result<localcore::Info>()> awaitCore;
    std::chrono::milliseconds corePingEvery = std::chrono::seconds(20);
    const TestHooks* hooks = nullptr;
};

// Runs the application until its window loop ends and answers the loop's status; a second
// launch of an application already running hands over to it and answers Ok at once. Errors:
// "hosted handler: …" (the address does not parse), "window shell: …", "local core: …" (what
// awaitCore answered).
Status runSuiteHosted(const SuiteRunOptions& opts);

}  // namespace qv::desktop
