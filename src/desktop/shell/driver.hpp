// The test-mode driver: a Unix socket through which a test reads and drives the windows (the
// main one unless a command names another with "window").
// One JSON command per line, one JSON answer per line ({"ok":true,"value":…} or
// {"ok":false,"error":…}). Commands: {"op":"eval","js":<function body; may return a promise>},
// {"op":"type","selector":…,"text":…}, {"op":"click","selector":…}, {"op":"screenshot",
// "path":…}, {"op":"window"} (title, size, active, uri), {"op":"burst","event":…,"count":N}
// (N page events emitted from a thread of their own, with the arguments 0 … N-1),
// {"op":"drop","paths":[…],"x":…,"y":…} (files dropped at that point, as the system would),
// {"op":"reload"} (the page loaded again), {"op":"resize","width":…,"height":…} (the window
// set to that size, below its minimum too), {"op":"close"} (the window's close button).
//
// Exists only in builds made for the tests (the library qv_desktop_testhooks), when the process
// runs in test mode. The socket thread waits for the main loop; every GTK call happens there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/gtk_shell.hpp"

namespace qv::desktop::shell {

class Driver {
public:
    using Emit = std::function<void(std::string_view event, std::string jsonArgument)>;
    // Main thread: takes a drop of paths at (x, y) on the named window; false when there is none.
    using Drop = std::function<bool(const std::string& window, std::vector<std::string> paths, int x, int y)>;
    Driver(std::string socketPath, std::function<WebKitWebView*(const std::string& window)> view,
           void (*onMain)(std::function<void()>), Emit emit, Drop drop);
    ~Driver();
    Driver(const Driver&) = delete;
    // The shell's DriverStarter.
    static std::shared_ptr<void> Start(DriverAccess access);
    Driver& operator=(const Driver&) = delete;

private:
    void serve();
    std::string handle(const std::string& line);

    std::string path_;
    std::function<WebKitWebView*(const std::string&)> view_;
    void (*onMain_)(std::function<void()>);
    Emit emit_;
    Drop drop_;
    int listenFd_ = -1;
    ino_t inode_ = 0;  // the socket file bound at listenFd_
    std::jthread thread_;
};

}  // namespace qv::desktop::shell
