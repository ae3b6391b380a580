// The window shell as the rest of the desktop sees it: windows built from option records,
// page-script services called by "main.<Service>.<Method>", events both ways, system
// notifications with click responses, and the default browser. desktop/shell/ implements it on
// GTK and WebKitGTK; tests use a fake. Nothing outside desktop/shell/ includes GTK.
//
// Threads: run() belongs to the thread that runs the loop (the main thread); createWindow and
// the window operations may be called from any thread (off the main thread they wait for the
// main loop, up to a few seconds); emit, notify, focusWindow, openURL and quit never wait for
// the main loop or the notification server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/handler.hpp"
#include "util/result.hpp"

namespace qv::desktop {

struct WindowOptions {
    std::string name;   // the shell finds windows by it ("main")
    std::string title;  // "Quorvane"
    int width = 1280, height = 800;
    int minWidth = 0, minHeight = 0;  // 0: none
    bool resizable = true;
    bool fileDrops = false;       // files dropped from the system reach onFilesDropped
    std::string startPath = "/";  // an app path, opened on app://local
};

// One system notification. Empty id or title is refused.
struct Notification {
    std::string id;  // one shown notification per id: a second one replaces the first
    std::string title;
    std::string body;  // plain text; the shell escapes it for notification markup
    std::string url;   // the in-app link handed back on a click
};

struct NotificationResponse {
    std::string actionId;  // "DEFAULT_ACTION" for a click on the notification itself
    std::string url;       // the clicked notification's link; empty when none
    std::string error;     // non-empty when the response could not be read
};

// Who called a service method: the name of the window whose page made the call.
struct CallContext {
    std::string window;
};

// One method a page script may call. Arguments arrive as a JSON array whose length the shell
// checks against arity before calling; the call runs off the main thread. callFrom, when set,
// is used instead of call and is told the calling window.
struct ServiceMethod {
    std::string name;
    size_t arity = 0;
    std::function<Result<nlohmann::json>(const nlohmann::json& args)> call;
    std::function<Result<nlohmann::json>(const nlohmann::json& args, const CallContext& from)> callFrom;
};

// Files dropped from the system onto a window that takes drops.
struct FilesDropped {
    std::string window;
    std::vector<std::string> paths;  // local paths, in drop order
    std::string targetId;            // the id of the page element under the drop point; may be empty
    std::string pagePath;            // the app path the window shows ("/chat/…")
};
struct Service {
    std::string name;  // e.g. "NotifyService"
    std::vector<ServiceMethod> methods;
};

struct ShellOptions {
    std::string appName = "Quorvane";
    // Answers every app://local request; called on a bounded pool of threads, never the main
    // thread. r.body is null when the web view sent no body stream.
    http::Handler assets;
    // Injected at document start into every app page: the runtime that page scripts call
    // services and receive events through.
    std::string runtimeScript;
    // Test mode: a control socket through which tests type, click, read the page and take
    // screenshots (path in QV_DESKTOP_DRIVER).
    std::string driverSocket;

    // Suite windows: the windows' icon, PNG bytes; empty keeps the system's default.
    std::string iconPNG;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Before run(); later registrations replace a service of the same name.
    virtual void registerService(Service service) = 0;
    virtual Status createWindow(const WindowOptions& opts) = 0;
    // Runs the loop until the last window closes, quit() is called, or SIGINT/SIGTERM arrive.
    virtual Status run() = 0;
    virtual void quit() = 0;

    // Emits `event` to the pages of every window with one argument, given as JSON text.
    // Events keep their order; they are delivered in bounded batches.
    virtual void emit(std::string_view event, std::string jsonArgument) = 0;
    // Queues the notification; the answer reports only a refusal (empty id or title).
    virtual Status notify(const Notification& n) = 0;
    // The one handler of notification responses (replaces an earlier one).
    virtual void onNotificationResponse(std::function<void(const NotificationResponse&)> handler) = 0;
    // Shows and focuses the window of that name; false when there is none.
    virtual bool focusWindow(std::string_view name) = 0;
    // Hands an address to the system's default browser.
    virtual void openURL(std::string_view url) = 0;

    // Windows by name. A closed window is gone: visible answers false for it.
    virtual bool windowVisible(std::string_view name) = 0;
    virtual void setWindowTitle(std::string_view name, std::string title) = 0;
    // Loads an app path ("/compose") into the window and shows and raises it.
    virtual void loadInWindow(std::string_view name, std::string appPath) = 0;
    virtual void closeWindow(std::string_view name) = 0;
    // The one handler of file drops (replaces an earlier one); called on the main thread and
    // expected to return at once.
    virtual void onFilesDropped(std::function<void(const FilesDropped&)> handler) = 0;

    // The short name used in the fatal window-loop message.
    virtual std::string_view shortName() const = 0;

    // Unread badges: the window's focus state and native id, its urgency hint, and focus-in.
    // Focus state and id are kept by the shell: asking never waits for the main loop.
    virtual bool windowFocused(std::string_view name) = 0;
    // The X11 window id; 0 when there is no such window (or it is not on X11).
    virtual uint64_t nativeWindowId(std::string_view name) = 0;
    // Asks the window manager for attention (on) or withdraws the ask (off).
    virtual void setUrgent(std::string_view name, bool on) = 0;
    // The one handler of a window gaining focus (replaces an earlier one); main thread.
    virtual void onWindowFocusIn(std::function<void(const std::string& window)> handler) = 0;

    // Suite windows: page loads and the single-instance lock.
    // The one handler told, on the main thread, each time a page's runtime in a window says it
    // is ready (every full page load), with the window's name; replaces an earlier handler.
    virtual void onRuntimeReady(std::function<void(const std::string& window)> handler) = 0;
    // Takes the process-wide lock `id` (a reverse-domain name) before the first window: on the
    // session bus when there is one, else through a locked socket in `fallbackDir`. True when
    // this process holds it; onSecondLaunch then runs on the main thread whenever another
    // process asks for it. False when another process holds it: that one has been asked to come
    // to the front, and this one should end. Errors: an invalid id, a lock that can neither be
    // held nor reached.
    virtual Result<bool> holdSingleInstance(const std::string& id, const std::string& fallbackDir,
                                            std::function<void()> onSecondLaunch) = 0;
};

using ShellFactory = std::function<Result<std::unique_ptr<WindowShell>>(ShellOptions)>;

}  // namespace qv::desktop
