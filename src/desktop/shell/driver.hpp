// The test-mode driver: a Unix socket through which a test reads and drives the main window.
// One JSON command per line, one JSON answer per line ({"ok":true,"value":…} or
// {"ok":false,"error":…}). Commands: {"op":"eval","js":<function body; may return a promise>},
// {"op":"type","selector":…,"text":…}, {"op":"click","selector":…}, {"op":"screenshot",
// "path":…}, {"op":"window"} (title, size, active, uri), {"op":"burst","event":…,"count":N}
// (N page events emitted from a thread of their own, with the arguments 0 … N-1).
//
// Exists only when the process runs in test mode. The socket thread waits for the main loop;
// every GTK call happens there.
#pragma once

#include <functional>
#include <string>
#include <thread>

typedef struct _WebKitWebView WebKitWebView;

namespace qv::desktop::shell {

class Driver {
public:
    using Emit = std::function<void(std::string_view event, std::string jsonArgument)>;
    Driver(std::string socketPath, std::function<WebKitWebView*()> mainView, void (*onMain)(std::function<void()>),
           Emit emit);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

private:
    void serve();
    std::string handle(const std::string& line);

    std::string path_;
    std::function<WebKitWebView*()> mainView_;
    void (*onMain_)(std::function<void()>);
    Emit emit_;
    int listenFd_ = -1;
    std::jthread thread_;
};

}  // namespace qv::desktop::shell
