/*
 * Opens, reuses and closes secondary windows for page scripts. The open calls hand any address
 * that is not an app path to the shell's openURL; otherwise they look up the window's name under
 * the mutex, load into that window if it is still visible and create it if not. windows_ records
 * the names created here and is pruned by reusable() only when a name is asked for again.
 * service() binds the calls to JSON arguments after checking their types.
 */
#include "desktop/window/window_service.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::desktop {

namespace {

constexpr std::string_view kViewerSuffix = " \u2014 Stackery";

std::string trimSpaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
}

// The index counts from 0 and the message from 1: a bad args[0] is reported as "argument 1". The
// index must lie within the array, which is not checked here.
Result<std::string> textArg(const nlohmann::json& args, size_t i) {
    if (!args[i].is_string()) return Error("argument " + std::to_string(i + 1) + " must be a string");
    return args[i].get<std::string>();
}

}  // namespace

// Name and start path are left for the caller to fill in.
WindowOptions popOutWindowOptions() {
    WindowOptions w;
    w.title = "Quorvane";
    w.width = 1200;
    w.height = 800;
    w.minWidth = 960;
    w.minHeight = 600;
    return w;
}

WindowOptions composeWindowOptions() {
    WindowOptions w;
    w.name = "compose";
    w.title = "Compose \u2014 Quorvane";
    w.width = 1100;
    w.height = 750;
    w.minWidth = 520;
    w.minHeight = 420;
    return w;
}

WindowOptions viewerWindowOptions() {
    WindowOptions w;
    w.width = 1280;
    w.height = 800;
    w.minWidth = 720;
    w.minHeight = 480;
    return w;
}

// "/" and "/mail" pass. "//host/x" and "/\host" do not, because browsers read both as an address
// on another host.
bool isAppPath(std::string_view url) {
    return !url.empty() && url[0] == '/' && (url.size() < 2 || (url[1] != '/' && url[1] != '\\'));
}

WindowService::WindowService(WindowShell& shell) : shell_(shell) {}

// Call with mu_ held, as it reads and may change windows_. A recorded window that is no longer
// visible is forgotten, so the caller goes on to create a new one under the same name.
bool WindowService::reusable(const std::string& name) {
    auto it = windows_.find(name);
    if (it == windows_.end()) return false;
    if (shell_.windowVisible(name)) return true;
    windows_.erase(it);
    return false;
}

void WindowService::OpenInWindow(const std::string& requested, const std::string& title, const std::string& url) {
    if (!isAppPath(url)) {
        shell_.openURL(url);
        return;
    }
    // Requests without a name share "window", so a second one loads into the window the first
    // opened.
    const std::string name = requested.empty() ? "window" : requested;
    // Held through createWindow, so two calls for the same name cannot both find it missing and
    // create it twice.
    std::lock_guard lk(mu_);
    if (reusable(name)) {
        shell_.loadInWindow(name, url);
        return;
    }
    WindowOptions o = name == "compose" ? composeWindowOptions() : popOutWindowOptions();
    o.name = name;
    // An empty title keeps the default of the chosen options. A reused window, handled above,
    // keeps the title it has.
    if (!title.empty()) o.title = title;
    o.startPath = url;
    if (Status st = shell_.createWindow(o); !st) {
        log::printf("[desktop] window \"{}\": {}", name, st.error().message);
        return;
    }
    // Recorded only after success, so a failed creation is tried again on the next call.
    windows_[name] = true;
    log::printf("[desktop] window {} created", json::quoteString(name));
}

void WindowService::OpenCompose(const std::string& url) { OpenInWindow("compose", composeWindowOptions().title, url); }

// Keeps one window per id: 7 always maps to "viewer-7". A name that is blank after trimming gives
// a title starting with "File 7".
void WindowService::OpenViewer(int64_t id, const std::string& name, const std::string& url) {
    if (!isAppPath(url)) {
        shell_.openURL(url);
        return;
    }
    std::string shown = trimSpaces(name);
    if (shown.empty()) shown = "File " + std::to_string(id);
    const std::string title = shown + std::string(kViewerSuffix);
    const std::string window = "viewer-" + std::to_string(id);
    std::lock_guard lk(mu_);
    if (reusable(window)) {
        // The same id may come with another name, so the title is set again on reuse.
        shell_.setWindowTitle(window, title);
        shell_.loadInWindow(window, url);
        return;
    }
    WindowOptions o = viewerWindowOptions();
    o.name = window;
    o.title = title;
    o.startPath = url;
    if (Status st = shell_.createWindow(o); !st) {
        log::printf("[desktop] viewer window \"{}\": {}", window, st.error().message);
        return;
    }
    windows_[window] = true;
    log::printf("[desktop] viewer window {} created", json::quoteString(window));
}

// The main window and callers without a name are ignored. The entry in windows_ stays until
// reusable() next looks at that name.
void WindowService::CloseCurrent(const std::string& caller) {
    if (caller.empty() || caller == "main") return;
    shell_.closeWindow(caller);
}

Service WindowService::service() {
    Service s{"WindowService", {}};
    s.methods.push_back({"OpenInWindow",
                         3,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             // All three are converted first, then checked in order, so the error
                             // names the first bad argument.
                             auto name = textArg(a, 0), title = textArg(a, 1), url = textArg(a, 2);
                             if (!name) return name.error();
                             if (!title) return title.error();
                             if (!url) return url.error();
                             OpenInWindow(*name, *title, *url);
                             // Null says only that the arguments were accepted; a window that
                             // could not be created is just logged.
                             return nlohmann::json();
                         },
                         {}});
    s.methods.push_back({"OpenCompose",
                         1,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             auto url = textArg(a, 0);
                             if (!url) return url.error();
                             OpenCompose(*url);
                             return nlohmann::json();
                         },
                         {}});
    s.methods.push_back({"OpenViewer",
                         3,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             // Refuses 7.0 and "7" as well: the id must be a JSON integer.
                             if (!a[0].is_number_integer()) return Error("argument 1 must be an integer");
                             auto name = textArg(a, 1), url = textArg(a, 2);
                             if (!name) return name.error();
                             if (!url) return url.error();
                             OpenViewer(a[0].get<int64_t>(), *name, *url);
                             return nlohmann::json();
                         },
                         {}});
    // The window comes from the call's context and not from an argument, so a page can close only
    // the window it calls from.
    s.methods.push_back(
        {"CloseCurrent", 0, {}, [this](const nlohmann::json&, const CallContext& from) -> Result<nlohmann::json> {
             CloseCurrent(from.window);
             return nlohmann::json();
         }});
    return s;
}

}  // namespace qv::desktop
