/*
 * Serves a line-based JSON protocol on a Unix socket so that tests can drive the windows. A thread
 * of its own accepts one client at a time, cuts the input into lines and hands each to handle,
 * which posts the work to the main loop and waits on a future for the answer. Script and snapshot
 * commands finish later still, in WebKit callbacks that own the promise by then. The constructor
 * starts the thread last, and the destructor joins it before the descriptor and the socket file
 * go.
 */
#include "desktop/shell/driver.hpp"

#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::desktop::shell {

namespace {

using Reply = std::promise<nlohmann::json>;

// Both answer shapes are made here, so a client can test "ok" first and then read either "value"
// or "error".
nlohmann::json failure(const std::string& why) { return {{"ok", false}, {"error", why}}; }
nlohmann::json success(nlohmann::json v) { return {{"ok", true}, {"value", std::move(v)}}; }

// Finishes eval, type and click on the main loop. data is the heap promise that handle gave up,
// and the unique_ptr frees it on each way out. A thrown script error gives no value and becomes a
// failure with WebKit's message.
void onScript(GObject* src, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!v) {
        reply->set_value(failure(err ? err->message : "script failed"));
        g_clear_error(&err);
        return;
    }
    nlohmann::json out = nullptr;
    if (!jsc_value_is_undefined(v)) {
        char* text = jsc_value_to_json(v, 0);
        // Parsing with exceptions off gives a discarded value for text that is not JSON; it is
        // answered as null below, as undefined is, because an exception must not pass through
        // GLib's C frames.
        if (text) out = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    g_object_unref(v);
    reply->set_value(success(out.is_discarded() ? nlohmann::json(nullptr) : out));
}

void onSnapshot(GObject* src, GAsyncResult* res, gpointer data) {
    // The pair carries the promise and the file to write; own frees both after the last use of p.
    auto* p = static_cast<std::pair<Reply, std::string>*>(data);
    std::unique_ptr<std::pair<Reply, std::string>> own(p);
    GError* err = nullptr;
    cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!surf) {
        p->first.set_value(failure(err ? err->message : "snapshot failed"));
        g_clear_error(&err);
        return;
    }
    const cairo_status_t st = cairo_surface_write_to_png(surf, p->second.c_str());
    cairo_surface_destroy(surf);
    // The answer's value is the path of the written PNG, sent once the file is complete, so the
    // client can open it straight away.
    p->first.set_value(st == CAIRO_STATUS_SUCCESS ? success(p->second) : failure("png write failed"));
}

// Sets a field's value as typing would and tells the page.
std::string typeScript(const std::string& selector, const std::string& text) {
    // quoteString turns selector and text into string literals, so quotes or line breaks in them
    // cannot end the script early. The events are sent after the value is set, because a page's
    // listeners read the field when they hear them.
    return "const el = document.querySelector(" + json::quoteString(selector) +
           ");"
           "if (!el) throw new Error('no element ' + " +
           json::quoteString(selector) +
           ");"
           "el.focus(); el.value = " +
           json::quoteString(text) +
           ";"
           "el.dispatchEvent(new Event('input', {bubbles: true}));"
           "el.dispatchEvent(new Event('change', {bubbles: true})); return true;";
}

std::string clickScript(const std::string& selector) {
    // A missing element throws, which reaches the client as a failure through onScript instead of
    // passing for a click.
    return "const el = document.querySelector(" + json::quoteString(selector) +
           ");"
           "if (!el) throw new Error('no element ' + " +
           json::quoteString(selector) +
           ");"
           "el.click(); return true;";
}

}  // namespace

Driver::Driver(std::string socketPath, std::function<WebKitWebView*(const std::string&)> view,
               void (*onMain)(std::function<void()>), Emit emit, Drop drop)
    : path_(std::move(socketPath)),
      view_(std::move(view)),
      onMain_(onMain),
      emit_(std::move(emit)),
      drop_(std::move(drop)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
    // 107 characters fit and 108 do not. On this return the destructor still closes a socket that
    // was opened.
    if (listenFd_ < 0 || path_.size() >= sizeof(addr.sun_path)) {
        log::printf("[desktop] test driver: cannot use {}", path_);
        return;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    // bind refuses a name that already exists, so a socket file left by an earlier run is unlinked
    // just before.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0) {
        log::printf("[desktop] test driver: cannot listen on {}", path_);
        ::close(listenFd_);
        // The descriptor is closed already; -1 keeps the destructor from closing that number
        // again, when it may belong to something else.
        listenFd_ = -1;
        return;
    }
    struct stat st {};
    // Remembered so that the destructor can tell this socket file from one that another process
    // bound under the same name later.
    if (::stat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
    log::printf("[desktop] test driver listening on {}", path_);
    // Started last, when each member that serve and handle read has its value.
    thread_ = std::jthread([this](std::stop_token) { serve(); });
}

Driver::~Driver() {
    // Not joinable when the constructor gave up early, as no thread was started then.
    if (thread_.joinable()) {
        thread_.request_stop();
        ::shutdown(listenFd_, SHUT_RDWR);
        // A thread inside handle is waiting for the main loop, so this join can last until that
        // command's five-second limit.
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    // Only our own socket: a process started in our place (the chooser's successor) may hold
    // the name by now.
    struct stat st {};
    if (inode_ != 0 && ::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

void Driver::serve() {
    while (!thread_.get_stop_token().stop_requested()) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 200 ms limit lets the loop look at the stop token even when no client comes.
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string buf;
        char chunk[4096];
        // One connection is served until it ends; the next client waits in the listen backlog
        // meanwhile.
        while (!thread_.get_stop_token().stop_requested()) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 200) <= 0) continue;
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            // A read may bring part of a line or several. With "A\nB\nC" in the buffer, A and B
            // are answered in order and C stays until its line break arrives.
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string answer = handle(buf.substr(0, nl)) + "\n";
                buf.erase(0, nl + 1);
                if (::write(fd, answer.data(), answer.size()) < 0) break;
            }
        }
        ::close(fd);
    }
}

// Runs on the socket thread and gives one line of JSON back, without the line break. Fields are
// read here, before the hop to the main loop, so the task needs nothing of the parsed command.
std::string Driver::handle(const std::string& line) {
    auto cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object() || !cmd.contains("op")) return failure("malformed command").dump();
    const std::string op = cmd.value("op", "");
    if (op == "burst") {  // from this thread, as a broadcasting thread would
        const std::string event = cmd.value("event", "");
        const int count = cmd.value("count", 0);
        for (int i = 0; i < count; ++i) emit_(event, std::to_string(i));
        return success(count).dump();
    }
    // Shared with the posted task, which may run after this function has timed out and returned;
    // the promise must still exist then.
    auto reply = std::make_shared<std::promise<nlohmann::json>>();
    std::future<nlohmann::json> answer = reply->get_future();
    std::string script;
    if (op == "eval") script = cmd.value("js", "");
    else if (op == "type") script = typeScript(cmd.value("selector", ""), cmd.value("text", ""));
    else if (op == "click") script = clickScript(cmd.value("selector", ""));
    const std::string path = cmd.value("path", "");
    const std::string window = cmd.value("window", "main");
    std::vector<std::string> paths;
    if (op == "drop" && cmd.contains("paths") && cmd["paths"].is_array())
        for (const auto& p : cmd["paths"])
            if (p.is_string()) paths.push_back(p.get<std::string>());
    const int x = cmd.value("x", 0), y = cmd.value("y", 0);
    const int width = cmd.value("width", 0), height = cmd.value("height", 0);
    // Values are captured by copy for the same reason. Each branch either sets the answer or
    // passes the promise on to a callback that does.
    onMain_([this, op, script, path, reply, window, paths, x, y, width, height] {
        WebKitWebView* view = view_(window);
        if (!view) return reply->set_value(failure("no window " + window));
        if (op == "drop") {
            reply->set_value(drop_(window, paths, x, y) ? success(true) : failure("no window " + window));
        } else if (op == "eval" || op == "type" || op == "click") {
            // The C callback carries one plain pointer, so the promise moves to the heap. The
            // future taken above stays tied to it through the move.
            auto* r = new Reply(std::move(*reply));
            webkit_web_view_call_async_javascript_function(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                           &onScript, r);
        } else if (op == "screenshot") {
            auto* p = new std::pair<Reply, std::string>(std::move(*reply), path);
            webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                         &onSnapshot, p);
        } else if (op == "window") {
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(top), &w, &h);
            const char* uri = webkit_web_view_get_uri(view);
            reply->set_value(success({{"title", gtk_window_get_title(GTK_WINDOW(top))},
                                      {"width", w},
                                      {"height", h},
                                      {"active", static_cast<bool>(gtk_window_is_active(GTK_WINDOW(top)))},
                                      {"resizable", static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(top)))},
                                      {"uri", uri ? uri : ""}}));
        } else if (op == "resize") {  // below the window's minimum too: a page as a phone's browser shows it
            if (width <= 0 || height <= 0) return reply->set_value(failure("resize needs a width and a height"));
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
            GdkGeometry g{};
            g.min_width = 1;
            g.min_height = 1;
            // The hints replace the window's minimum size with 1 by 1; otherwise the resize would
            // stop at the minimum set when the window was made.
            gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &g, GDK_HINT_MIN_SIZE);
            gtk_window_resize(GTK_WINDOW(top), width, height);
            reply->set_value(success(true));
        } else if (op == "close") {  // the window's close button, as the window manager asks
            // Unlike destroying the widget, this raises delete-event, so a window that asks its
            // page before closing does so here too.
            gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
            reply->set_value(success(true));
        } else if (op == "reload") {  // suite windows: a full page load, as the user's reload
            webkit_web_view_reload(view);
            reply->set_value(success(true));
        } else {
            reply->set_value(failure("unknown op " + op));
        }
    });
    // A page that navigates away while a script runs never answers it: the caller asks again.
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return failure("timeout").dump();
    return answer.get().dump();
}

// The shared_ptr<void> keeps the deleter of Driver, so its holder stops the thread by dropping the
// pointer, without knowing the type.
std::shared_ptr<void> Driver::Start(DriverAccess a) {
    return std::make_shared<Driver>(std::move(a.socketPath), std::move(a.view), a.onMain, std::move(a.emit),
                                    std::move(a.drop));
}

}  // namespace qv::desktop::shell
