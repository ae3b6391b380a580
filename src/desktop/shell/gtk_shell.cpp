/*
 * Shows the application's pages in WebKitGTK views, one per GTK window, all on one main loop. GTK
 * objects and the window records belong to the main thread; calls from other threads reach it
 * through onMain, and mutexes guard the copies those threads read directly. Page requests and
 * service calls are worked on in a pool and answered back on the main loop. Events go the other
 * way: queued by whichever thread emits them, then evaluated in batches in the pages that have
 * reported ready. GTK must start before the shell is built, and windows are created before the
 * loop runs them.
 */
#include "desktop/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "desktop/process/handoff.hpp"
#include "desktop/process/instance_lock.hpp"
#include "desktop/process/start_trace.hpp"
#include "desktop/shell/icon_pixels.hpp"
#include "desktop/shell/native_window.hpp"
#include "desktop/shell/notifier.hpp"
#include "desktop/shell/script_value.hpp"
#include "desktop/shell/shell_core.hpp"
#include "desktop/shell/ui_font.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"

namespace qv::desktop::shell {

namespace {

constexpr const char* kScheme = "app";
constexpr std::string_view kOrigin = "app://local";
constexpr size_t kEventBatch = 200;         // events per delivery on the main loop
constexpr size_t kEventQueueLimit = 20000;  // beyond it the oldest are dropped, with a log line
// 64 << 20 is 67,108,864 bytes. Once a body passes it, readStream stops reading and onScheme
// answers 413.
constexpr size_t kMaxRequestBody = 64ull << 20;

}  // namespace

// Runs fn on the main loop; never waits.
void onMain(std::function<void()> fn) {
    // GLib hands back a plain pointer, so fn lives on the heap and the destroy notify deletes it
    // after the run. On a thread that already owns the default context, GLib runs fn before this
    // call returns. A caller must therefore let go of any lock fn takes, as emit does with
    // eventsMu_ and closeWindow with mu_.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // One run per call: any other answer would make GLib call fn again.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

namespace {

bool isAppURI(std::string_view uri) {
    return uri.size() >= kOrigin.size() + 1 && uri.substr(0, kOrigin.size()) == kOrigin && uri[kOrigin.size()] == '/';
}

std::string readStream(GInputStream* s, bool& tooLarge) {
    std::string out;
    char buf[65536];
    gssize n;
    while ((n = g_input_stream_read(s, buf, sizeof buf, nullptr, nullptr)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        // Checked after each append, so the buffer holds at most one chunk of 65,536 bytes beyond
        // the limit. The caller must look at tooLarge before using the text, which is cut short
        // then.
        if (out.size() > kMaxRequestBody) {
            tooLarge = true;
            break;
        }
    }
    return out;
}

bool hasRenderNode() {
    std::error_code ec;
    // The error_code forms keep a missing or unreadable /dev/dri from throwing; the loop then has
    // nothing to visit and the answer is false, which makes createWindowNow turn hardware
    // acceleration off.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

// Where GTK's start is, for the icon decode's forced race (tests): 0 before, 1 inside
// gtk_init_check, 2 after.
std::atomic<int> gtkStartPhase{0};
std::atomic<bool> raceIconDecode{false};

// The window icon in the sizes window managers use. Its pixels are read off the main thread
// while GTK starts (decoding the 1024 px PNG would sit on the window's way to the screen) with
// cairo alone; the pixbufs are made on the main thread once GTK has started, so no thread but
// the main one ever registers a GTK or GdkPixbuf type.
class WindowIcons {
public:
    // The bytes are taken by value and moved into the task, so the decoding thread depends on
    // nothing of the caller's. Without an icon no task starts, the future stays invalid, and
    // list() answers null.
    explicit WindowIcons(std::string png) {
        if (png.empty()) return;
        pixels_ = std::async(std::launch::async, [png = std::move(png)] {
            if (raceIconDecode.load()) {
                // Decode again and again for as long as GTK is starting.
                while (gtkStartPhase.load() == 0) std::this_thread::yield();
                while (gtkStartPhase.load() == 1) (void)decodeIconPNG(png);
            }
            return decodeIconPNG(png);
        });
    }
    ~WindowIcons() {
        // The decode may still run when GTK could not start and list() was never called. After
        // list() has taken the result the future is invalid and there is nothing to wait for.
        if (pixels_.valid()) pixels_.wait();
        if (list_) g_list_free_full(list_, g_object_unref);
    }
    WindowIcons(const WindowIcons&) = delete;
    WindowIcons& operator=(const WindowIcons&) = delete;

    // Main thread, GTK started. Null with nothing to show; the decode error is logged once.
    GList* list() {
        // The list is built once and shared by the windows that follow; each later call returns
        // the same pointer, which stays owned here.
        if (made_ || !pixels_.valid()) return list_;
        made_ = true;
        // Waits if the decode has not finished yet, so the first window may be held up here. get()
        // may be called once per future, and made_ guards that.
        const IconPixels px = pixels_.get();
        if (!px.error.empty()) log::printf("[desktop] window icon: {}", px.error);
        for (const IconImage& img : px.images) {
            // The pixbuf wraps the memory it is given without copying it, while px goes away at
            // the end of this function. Each image therefore gets its own copy, freed by the
            // callback along with the pixbuf. Rows are packed at four bytes a pixel: 48 pixels
            // wide means a stride of 192.
            auto* copy = static_cast<guchar*>(g_memdup2(img.rgba.data(), img.rgba.size()));
            GdkPixbuf* pb = gdk_pixbuf_new_from_data(
                copy, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4,
                [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
            if (pb) list_ = g_list_append(list_, pb);
        }
        return list_;
    }

private:
    std::future<IconPixels> pixels_;
    bool made_ = false;
    GList* list_ = nullptr;  // owns a reference to each pixbuf
};

// The style sheet naming GTK's interface font to the pages (empty: none to name).
std::string uiFontSheet() {
    GtkSettings* settings = gtk_settings_get_default();
    // GTK has no default settings object without a default screen.
    if (!settings) return {};
    gchar* setting = nullptr;
    g_object_get(settings, "gtk-font-name", &setting, nullptr);
    if (!setting) return {};
    PangoFontDescription* font = pango_font_description_from_string(setting);
    const char* family = pango_font_description_get_family(font);
    // family points into font, so the sheet has to be built before the description is freed.
    std::string sheet = uiFontStyleSheet(family ? family : "");
    pango_font_description_free(font);
    g_free(setting);
    return sheet;
}

// The sheet applies to the top frame of app pages alone. At user level it gives a default that a
// page's own ordinary rules still override.
void addUiFontSheet(WebKitUserContentManager* ucm, const std::string& sheet) {
    if (sheet.empty()) return;
    const char* allow[] = {"app://local/*", nullptr};
    WebKitUserStyleSheet* s = webkit_user_style_sheet_new(sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, s);
    // The content manager holds its own reference from here on.
    webkit_user_style_sheet_unref(s);
}

// What the shell knows of one open window. Records live by value in windows_, so a pointer to one
// is good until a window is added or removed; anything that runs later looks the window up again
// by name or view.
struct Window {
    std::string name;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool ready = false;        // the runtime of the current page said it is ready
    bool fileDrops = false;    // system file drops on a chat page go to the drop handler
    bool dropPending = false;  // the shell asked for a drop's data: it is not the page's
    int dropX = 0, dropY = 0;
};

// The app path a web view shows ("" when it shows no app page).
std::string appPathOf(WebKitWebView* view) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!uri || !isAppURI(uri)) return "";
    return std::string(uri + kOrigin.size());
}

// Chat pages take file drops into the shell; elsewhere the page handles them (compose's own).
bool isChatPath(std::string_view path) {
    // The character after "/chat" is checked, so that "/chat/7" and "/chat?id=7" count but
    // "/chatter" does not.
    return path == "/chat" || path.rfind("/chat/", 0) == 0 || path.rfind("/chat?", 0) == 0 ||
           path.rfind("/chat#", 0) == 0;
}

bool offersURIs(GdkDragContext* ctx) {
    // The target list belongs to the drag context and is not freed here; each atom name is a new
    // string and is freed before the loop can return.
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        const bool uris = g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
        if (uris) return true;
    }
    return false;
}

// Work from other threads takes three forms: createWindow waits for the main loop's answer, calls
// such as setWindowTitle queue work and return, and queries such as windowVisible read a guarded
// copy. No two of the four mutexes are ever held together. Handlers kept under a mutex are copied
// out and called after it is released, so a handler may call back into the shell.
class GtkShell final : public WindowShell {
public:
    // Must run on the thread that will run the loop, since mainThread_ is taken here, and after
    // GTK has started. The pool takes at most 512 waiting tasks for its 8 threads; beyond that,
    // requests and calls are answered as busy.
    GtkShell(ShellOptions opts, std::unique_ptr<WindowIcons> icons, DriverStarter startDriver)
        : opts_(std::move(opts)),
          mainThread_(std::this_thread::get_id()),
          pool_(util::TaskGroupOptions{.threads = 8, .capacity = 512, .name = "desktop"}) {
        icons_ = std::move(icons);
        startMark("shell: web context creating");
        ctx_ = webkit_web_context_new();
        startMark("shell: web context created");
        // Registered before any view is made from ctx_, so the first page load already finds its
        // handler.
        webkit_web_context_register_uri_scheme(ctx_, kScheme, &GtkShell::onScheme, this, nullptr);
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx_);
        // Makes WebKit treat the app scheme as a secure one and, with the next call, lets CORS
        // requests go to it.
        webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
        notifier_.setHandler([this](const NotificationResponse& r) {
            std::function<void(const NotificationResponse&)> h;
            {
                std::lock_guard lk(mu_);
                h = responseHandler_;
            }
            if (h) h(r);
        });
        // GLib delivers these from the main loop and not in signal context, so onSignal may log
        // and touch GTK.
        g_unix_signal_add(SIGINT, &GtkShell::onSignal, this);
        g_unix_signal_add(SIGTERM, &GtkShell::onSignal, this);
        if (!opts_.driverSocket.empty() && startDriver)
            driver_ = startDriver(
                DriverAccess{opts_.driverSocket,
                             [this](const std::string& name) {
                                 // The driver asks for views and hands over drops on the main
                                 // loop, where windows_ may be read. Events may come from its
                                 // socket thread, which emit allows.
                                 Window* w = find(name);
                                 return w ? w->view : nullptr;
                             },
                             &onMain, [this](std::string_view event, std::string arg) { emit(event, std::move(arg)); },
                             [this](const std::string& name, std::vector<std::string> paths, int x, int y) {
                                 Window* w = find(name);
                                 if (!w) return false;
                                 takeDrop(*w, std::move(paths), x, y);
                                 return true;
                             }});
    }

    ~GtkShell() override {
        // Set before the joins below: a pool task that calls createWindow from now on gets its
        // error at once. Otherwise it would wait ten seconds for a loop this thread cannot run
        // while it is joining the pool.
        stopping_ = true;
        // Given up early, so that a launch during the rest of the shutdown does not hand itself to
        // a shell that is going away.
        releaseSingleInstance();
        // The driver's callbacks reach into the windows and the event queue, so its thread must
        // end while both still exist.
        driver_.reset();
        pool_.stop();
        // Pool tasks hold a plain pointer to the shell; none may be running once its members start
        // to go.
        pool_.join();
        // A destroyed window leaves windows_ through onDestroy: destroy from a copy.
        std::vector<GtkWidget*> left;
        for (auto& w : windows_) left.push_back(w.window);
        for (GtkWidget* w : left)
            if (w) gtk_widget_destroy(w);
        // The settings object belongs to GTK and outlives the shell, so a handler left connected
        // would be called with a dangling pointer.
        if (uiFontWatched_)
            if (GtkSettings* settings = gtk_settings_get_default())
                g_signal_handlers_disconnect_by_data(settings, this);
        g_object_unref(ctx_);
    }

    void registerService(Service service) override {
        std::lock_guard lk(mu_);
        // Registering a name again replaces the earlier service for calls that arrive afterwards.
        services_[service.name] = std::move(service);
    }

    Status createWindow(const WindowOptions& o) override {
        // o is copied into the task because the task may still be queued when the wait has ended
        // and the caller's options are gone.
        return onMainWait<Status>([this, o] { return createWindowNow(o); }, Error("window loop not running"));
    }

    bool windowVisible(std::string_view name) override {
        std::lock_guard lk(mu_);
        // Looks at the guarded names and not at windows_, which other threads must not read. The
        // name is listed from the end of createWindowNow until the window closes.
        for (const auto& n : windowNames_)
            if (n == name) return true;
        return false;
    }

    void setWindowTitle(std::string_view name, std::string title) override {
        onMain([this, name = std::string(name), title = std::move(title)] {
            // The window may have closed before the task runs, so it is looked up here by name; a
            // missing window is passed over silently.
            if (Window* w = find(name)) gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
        });
    }

    void loadInWindow(std::string_view name, std::string appPath) override {
        onMain([this, name = std::string(name), appPath = std::move(appPath)] {
            Window* w = find(name);
            if (!w) return;
            const std::string uri = std::string(kOrigin) + appPath;
            webkit_web_view_load_uri(w->view, uri.c_str());
            gtk_window_present(GTK_WINDOW(w->window));
        });
    }

    void closeWindow(std::string_view name) override {
        {
            // Gone for windowVisible at once, before the main loop destroys it.
            std::lock_guard lk(mu_);
            std::erase(windowNames_, std::string(name));
        }
        // The lock is released by now, because the task may run at once and onDestroy takes mu_
        // again through refreshNames. Destroying the widget raises no delete-event, so the page is
        // not asked; that is how a compose page closes its window after its own question.
        onMain([this, name = std::string(name)] {
            if (Window* w = find(name)) gtk_widget_destroy(w->window);
        });
    }

    void onFilesDropped(std::function<void(const FilesDropped&)> handler) override {
        std::lock_guard lk(mu_);
        dropHandler_ = std::move(handler);
    }

private:
    // Runs fn on the main loop and waits for its answer (at once on the main thread). When the
    // loop does not run it within a few seconds, or the shell is stopping, the answer is `late`.
    template <class T, class F>
    T onMainWait(F fn, T late) {
        // Waiting here on the main thread would block the very loop that has to run fn.
        if (std::this_thread::get_id() == mainThread_) return fn();
        if (stopping_) return late;
        auto done = std::make_shared<std::promise<T>>();
        std::future<T> answer = done->get_future();
        // fn and the promise belong to the task. After a timeout the task can still run later, and
        // its answer then goes into a promise that is kept alive by the shared pointer and that
        // nobody reads.
        onMain([fn, done] { done->set_value(fn()); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return late;
        return answer.get();
    }

public:
    // Main thread. The record is filled in on the side and enters windows_ at the end, so find
    // does not see a half-built window.
    Status createWindowNow(const WindowOptions& o) {
        Window w;
        w.name = o.name;
        w.fileDrops = o.fileDrops;
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // The name "qv" has to match the signal detail connected below, and the page posts its
        // messages under the same name.
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", nullptr);
        // The signal keeps the raw pointer, so each Channel is allocated on its own: its address
        // stays put when the vector grows, and it outlives its window in case a message still
        // arrives.
        channels_.push_back(std::make_unique<Channel>(Channel{this, o.name}));
        g_signal_connect(ucm, "script-message-with-reply-received::qv", G_CALLBACK(&GtkShell::onMessage),
                         channels_.back().get());
        if (!opts_.runtimeScript.empty()) {
            const char* allow[] = {"app://local/*", nullptr};
            // Added before any load and run at document start, so the runtime exists before the
            // page's own scripts; subframes do not get it.
            WebKitUserScript* script =
                webkit_user_script_new(opts_.runtimeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(ucm, script);
            webkit_user_script_unref(script);
        }
        // The setting is read and watched once, with the first window; later windows take the
        // sheet from uiFont_, which onFontSetting keeps current.
        if (!uiFontWatched_) {
            uiFontWatched_ = true;
            uiFont_ = uiFontSheet();
            if (GtkSettings* settings = gtk_settings_get_default())
                g_signal_connect(settings, "notify::gtk-font-name", G_CALLBACK(&GtkShell::onFontSetting), this);
        }
        addUiFontSheet(ucm, uiFont_);
        // Further windows share the first window's web process (and its context and settings):
        // a new web process for each would cost more than a second before compose could paint.
        // Each keeps its own content manager, so its messages still name their window.
        WebKitWebView* related = windows_.empty() ? nullptr : windows_.front().view;
        // True again when a window is opened after the others have all closed, as there is no view
        // left to share a process with.
        const bool startsWebProcess = related == nullptr;
        // The related view brings its web context along. Its settings object is passed on too, so
        // the acceleration policy chosen for the first view holds for this one.
        if (related) {
            w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                  webkit_web_view_get_settings(related), "user-content-manager", ucm,
                                                  nullptr));
        } else {
            w.view = WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm, nullptr));
            // Without a GPU render node the web view's compositing would run GL emulated on the
            // CPU: drawing directly is quicker to the first paint and lighter on memory.
            if (!hasRenderNode())
                webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(w.view),
                                                                 WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        // The view holds its own reference now, so the content manager lives exactly as long as
        // something uses it.
        g_object_unref(ucm);
        g_signal_connect(w.view, "decide-policy", G_CALLBACK(&GtkShell::onPolicy), this);
        g_signal_connect(w.view, "load-changed", G_CALLBACK(&GtkShell::onLoad), this);
        // Without this option no drag handler is connected and the web view deals with drags by
        // itself.
        if (o.fileDrops) {
            g_signal_connect(w.view, "drag-motion", G_CALLBACK(&GtkShell::onDragMotion), this);
            g_signal_connect(w.view, "drag-drop", G_CALLBACK(&GtkShell::onDragDrop), this);
            g_signal_connect(w.view, "drag-data-received", G_CALLBACK(&GtkShell::onDragData), this);
        }
        // The first window's load is asked for before the window is built: it is what starts the
        // web process, whose own start-up is the longest step before anything is shown. A further
        // window shares the running process and paints sooner when its load follows the show.
        const std::string uri = std::string(kOrigin) + (o.startPath.empty() ? "/" : o.startPath);
        if (startsWebProcess) webkit_web_view_load_uri(w.view, uri.c_str());
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w.window), o.title.c_str());
        applyIcon(w.window);
        gtk_window_set_default_size(GTK_WINDOW(w.window), o.width, o.height);
        gtk_window_set_resizable(GTK_WINDOW(w.window), o.resizable);
        // Both bounds have to be set: a minimum of 400 by 0 is treated as no minimum at all.
        if (o.minWidth > 0 && o.minHeight > 0) {
            GdkGeometry g{};
            g.min_width = o.minWidth;
            g.min_height = o.minHeight;
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        // The container takes over the view's floating reference, so destroying the window
        // releases the view as well.
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        g_signal_connect(w.window, "destroy", G_CALLBACK(&GtkShell::onDestroy), this);
        // Typed mail is never thrown away unasked: the compose window's close button asks its page.
        if (o.name == "compose") g_signal_connect(w.window, "delete-event", G_CALLBACK(&GtkShell::onCloseAsked), this);
        gtk_widget_show_all(w.window);
        startMark("shell: window shown");
        watchFocus(o.name, w.window);
        if (!startsWebProcess) webkit_web_view_load_uri(w.view, uri.c_str());
        // From here on find sees the window, and refreshNames makes it known to windowVisible and
        // focusWindow on other threads.
        windows_.push_back(std::move(w));
        refreshNames();
        return Status::Ok();
    }

    Status run() override {
        startMark("shell: loop running");
        // Returns when quit is called or when onDestroy sees the last window go.
        gtk_main();
        return Status::Ok();
    }

    void quit() override {
        onMain([] {
            // gtk_main_quit is an error with no loop running, for instance when a signal and the
            // last window's end both ask for it.
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    // May be called from any thread and does not wait for delivery. jsonArgument must already be
    // valid JSON, because deliverEvents places it in a script as it is.
    void emit(std::string_view event, std::string jsonArgument) override {
        bool schedule = false;
        {
            std::lock_guard lk(eventsMu_);
            // Making room first keeps the queue at 20,000 at most: the newest event gets in and
            // the oldest is lost.
            if (events_.size() >= kEventQueueLimit) {
                events_.pop_front();
                // The counter is never reset, so a flood of dropped events writes one log line for
                // the life of the shell.
                if (dropped_++ == 0) log::write("[desktop] page events: queue full, dropping the oldest");
            }
            events_.emplace_back(std::string(event), std::move(jsonArgument));
            // One delivery is outstanding at a time: of 500 events emitted in a row before the
            // loop gets to them, the first schedules it and the others just join the queue.
            if (!deliveryScheduled_) schedule = deliveryScheduled_ = true;
        }
        // Called after eventsMu_ is released, since on the main thread deliverEvents may run
        // inside this call and take the same lock.
        if (schedule) onMain([this] { deliverEvents(); });
    }

    Status notify(const Notification& n) override {
        // Checked on the caller's thread so that it hears of the mistake. Ok means that the
        // notification was handed on, not that it has been shown.
        if (n.id.empty()) return Error("notification id is empty");
        if (n.title.empty()) return Error("notification title is empty");
        onMain([this, n] { notifier_.send(n, opts_.appName); });
        return Status::Ok();
    }

    void onNotificationResponse(std::function<void(const NotificationResponse&)> handler) override {
        std::lock_guard lk(mu_);
        responseHandler_ = std::move(handler);
    }

    bool focusWindow(std::string_view name) override {
        bool known = false;
        {
            std::lock_guard lk(mu_);
            for (const auto& n : windowNames_)
                if (n == name) known = true;
        }
        // Answered from the guarded names without waiting for the main loop. The window can still
        // close before the task runs, hence the second lookup there.
        if (!known) return false;
        onMain([this, name = std::string(name)] {
            if (Window* w = find(name)) gtk_window_present(GTK_WINDOW(w->window));
        });
        return true;
    }

    void openURL(std::string_view url) override {
        onMain([url = std::string(url)] {
            GError* err = nullptr;
            // The caller has returned by the time this may fail, so the reason goes to the log.
            if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
                log::printf("[desktop] open in browser: {}", err ? err->message : "failed");
                g_clear_error(&err);
            }
        });
    }

    std::string_view shortName() const override { return "gtk"; }

    // For the driver (main thread).
    WebKitWebView* mainView() {
        Window* w = find("main");
        return w ? w->view : nullptr;
    }

private:
    // A drop the shell takes: the element under the point is asked of the page, then the
    // handler hears of the paths. Main thread.
    void takeDrop(Window& w, std::vector<std::string> paths, int x, int y) {
        FilesDropped d;
        d.window = w.name;
        d.paths = std::move(paths);
        // Taken now, before the script runs, so it names the page the files were dropped on.
        d.pagePath = appPathOf(w.view);
        // Climbs from the element under the point to the nearest one with an id: a drop on a plain
        // span inside a div with id "room" gives "room", and one with no such ancestor gives "".
        // The point is put in as two integers, so no quoting is needed.
        const std::string js = "(function(){var e=document.elementFromPoint(" + std::to_string(x) + "," +
                               std::to_string(y) + ");while(e&&!e.id)e=e.parentElement;return e?e.id:'';})()";
        // Ownership passes to the completion callback, which puts the pair in a unique_ptr at
        // once.
        auto* pending = new std::pair<GtkShell*, FilesDropped>(this, std::move(d));
        webkit_web_view_evaluate_javascript(
            w.view, js.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* res, gpointer p) {
                std::unique_ptr<std::pair<GtkShell*, FilesDropped>> drop(
                    static_cast<std::pair<GtkShell*, FilesDropped>*>(p));
                GError* err = nullptr;
                // A script that fails leaves targetId unset, and the handler still hears of the
                // files: the paths matter more than the exact target.
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err)) {
                    if (jsc_value_is_string(v)) {
                        char* id = jsc_value_to_string(v);
                        drop->second.targetId = id ? id : "";
                        g_free(id);
                    }
                    g_object_unref(v);
                }
                g_clear_error(&err);
                std::function<void(const FilesDropped&)> h;
                {
                    std::lock_guard lk(drop->first->mu_);
                    h = drop->first->dropHandler_;
                }
                if (h) h(drop->second);
            },
            pending);
    }

    // Asked on motion and again on the drop, because the page may have moved to or from a chat
    // path in between.
    static bool takesDrops(Window* w, GdkDragContext* ctx) {
        return w && w->fileDrops && isChatPath(appPathOf(w->view)) && offersURIs(ctx);
    }

    static gboolean onDragMotion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
        if (!takesDrops(static_cast<GtkShell*>(self)->find(WEBKIT_WEB_VIEW(widget)), ctx)) return FALSE;
        // TRUE together with a copy status tells the source that the drop is welcome here. FALSE
        // above leaves the drag to the web view.
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static gboolean onDragDrop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
        Window* w = static_cast<GtkShell*>(self)->find(WEBKIT_WEB_VIEW(widget));
        if (!takesDrops(w, ctx)) return FALSE;
        // Marked before the data is asked for: onDragData takes data for the shell only when it
        // finds this flag. The point is kept as well, since it is needed once the paths have
        // arrived.
        w->dropPending = true;
        w->dropX = x;
        w->dropY = y;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }

    static void onDragData(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        Window* w = s->find(WEBKIT_WEB_VIEW(widget));
        if (!w || !w->dropPending) return;  // the page's own drag
        w->dropPending = false;
        // This signal has no return value with which to claim it, so the emission is stopped by
        // hand; otherwise the web view's own handling would get the same data.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        std::vector<std::string> paths;
        if (gchar** uris = gtk_selection_data_get_uris(data)) {
            for (gchar** u = uris; *u; ++u)
                if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.emplace_back(path);
                    g_free(path);
                }
            g_strfreev(uris);
        }
        // A drop without a usable path is reported as failed. The FALSE after it tells the source
        // not to delete its files, as this is a copy.
        gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
        if (!paths.empty()) s->takeDrop(*w, std::move(paths), w->dropX, w->dropY);
    }

    // Main thread. Gives the first window of that name or null; the pointer must not be kept past
    // a change to windows_.
    Window* find(std::string_view name) {
        for (auto& w : windows_)
            if (w.name == name) return &w;
        return nullptr;
    }
    Window* find(WebKitWebView* view) {
        for (auto& w : windows_)
            if (w.view == view) return &w;
        return nullptr;
    }

    void deliverEvents() {
        std::vector<std::pair<std::string, std::string>> batch;
        bool more = false;
        {
            // The events are moved out under the lock and turned into script after it, so emitting
            // threads are not held up. With 450 queued, the deliveries take 200, 200 and 50.
            std::lock_guard lk(eventsMu_);
            while (!events_.empty() && batch.size() < kEventBatch) {
                batch.push_back(std::move(events_.front()));
                events_.pop_front();
            }
            more = !events_.empty();
            // Decided under the same lock as the emptiness check. An emit that follows either sees
            // false and schedules a delivery itself, or sees true and relies on the one requested
            // below; no event is left without a delivery.
            deliveryScheduled_ = more;
        }
        if (!batch.empty()) {
            // The guard makes this a no-op on a page that has no runtime. An event "tick" with the
            // argument 3 becomes the call __qvShellDeliver([["tick",3]]).
            std::string js = "window.__qvShellDeliver&&window.__qvShellDeliver([";
            for (size_t i = 0; i < batch.size(); ++i) {
                if (i) js += ',';
                js += "[" + json::quoteString(batch[i].first) + "," + batch[i].second + "]";
            }
            js += "]);";
            // The batch goes to each ready window. One that is still loading misses it, as events
            // are not kept for later pages.
            for (auto& w : windows_)
                if (w.ready && w.view)
                    webkit_web_view_evaluate_javascript(w.view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                                        nullptr, nullptr, nullptr, nullptr);
        }
        if (more) onMain([this] { deliverEvents(); });
    }

    // The asset handler runs on the pool; the answer is finished on the main loop.
    static void onScheme(WebKitURISchemeRequest* req, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        auto r = std::make_shared<http::Request>();
        r->method =
            webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req) : "GET";
        const std::string uri = webkit_uri_scheme_request_get_uri(req);
        std::string target = "/";
        if (size_t p = uri.find('/', uri.find("://") + 3); p != std::string::npos) target = uri.substr(p);
        if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
        if (startTraceOn()) startMark("shell: scheme request " + target);
        if (!r->setTarget(target)) {
            finish(req, 400, {}, "bad request target");
            return;
        }
        if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(req)) {
            SoupMessageHeadersIter it;
            const char *n, *v;
            soup_message_headers_iter_init(&it, hs);
            while (soup_message_headers_iter_next(&it, &n, &v)) r->headers.add(n, v);
        }
        r->body = nullptr;
        if (GInputStream* in = webkit_uri_scheme_request_get_http_body(req)) {
            bool tooLarge = false;
            // The body is read here on the main loop, before the request goes to the pool; the
            // stream was handed over with ownership and is released right after.
            std::string body = readStream(in, tooLarge);
            g_object_unref(in);
            if (tooLarge) {
                finish(req, 413, {}, "request body too large");
                return;
            }
            r->body = http::Body::fromString(std::move(body));
        }
        // The request must outlive this callback. The reference is dropped after finish, either in
        // the task on the main loop or below when the pool refuses the work.
        g_object_ref(req);
        const bool queued = s->pool_.trySubmit([s, r, req](std::stop_token) {
            auto w = std::make_shared<http::ResponseWriter>();
            if (s->opts_.assets) s->opts_.assets(*r, *w);
            else w->writeHeader(404);
            // WebKit objects are touched on the main loop alone; the writer is shared so that its
            // status, headers and body last until then.
            onMain([req, w] {
                finish(req, w->status(), w->header(), std::string(w->body()));
                g_object_unref(req);
            });
        });
        // The task will never run, so its part is done here: each request gets exactly one answer
        // and loses its extra reference once.
        if (!queued) {
            finish(req, 503, {}, "busy");
            g_object_unref(req);
        }
    }

    // Main thread. Builds the whole response from memory; the request may be released as soon as
    // this returns.
    static void finish(WebKitURISchemeRequest* req, int status, const http::Headers& headers, std::string body) {
        const size_t size = body.size();
        auto* heap = new std::string(std::move(body));
        GInputStream* s = g_memory_input_stream_new_from_data(heap->data(), static_cast<gssize>(size), nullptr);
        // The stream reads straight from the string without owning it. Attaching the string to the
        // stream frees it when WebKit drops its last reference, which may be well after this
        // function ends.
        g_object_set_data_full(G_OBJECT(s), "qv-body", heap, [](gpointer p) { delete static_cast<std::string*>(p); });
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Used when the handler set no Content-Type; the name is compared without regard to case,
        // as header names are.
        std::string type = "application/octet-stream";
        for (const auto& f : headers.fields()) {
            if (g_ascii_strcasecmp(f.name.c_str(), "Content-Type") == 0) type = f.value;
            soup_message_headers_append(h, f.name.c_str(), f.value.c_str());
        }
        webkit_uri_scheme_response_set_content_type(resp, type.c_str());
        // The response takes ownership of h, so it is not released here, while resp and s are.
        webkit_uri_scheme_response_set_http_headers(resp, h);
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(s);
    }

    // The window never leaves the app origin: other addresses go to the default browser.
    static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
        // Response decisions are left to WebKit's default by answering FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* a =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
        const std::string_view u = uri ? uri : "";
        // Navigation inside the app goes ahead. A request for a new window does not pass even with
        // an app address: it is ignored below, because windows are made by createWindow.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (isAppURI(u) || u == "about:blank")) return FALSE;
        webkit_policy_decision_ignore(d);
        // Other schemes are dropped without being opened anywhere, "file:" for one.
        if (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "mailto:"))
            static_cast<GtkShell*>(self)->openURL(u);
        return TRUE;
    }

    static void onLoad(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
        if (startTraceOn()) {
            // Indexed by WebKitLoadEvent, so the order has to follow the enum's values 0 to 3.
            static constexpr const char* kEvents[] = {"started", "redirected", "committed", "finished"};
            const char* uri = webkit_web_view_get_uri(view);
            startMark(std::string("shell: load ") + kEvents[ev] + " " + (uri ? uri : ""));
        }
        // The new page's runtime has not started yet, so events are held back from this window
        // until its "ready" message sets the flag again.
        if (ev == WEBKIT_LOAD_STARTED)
            if (Window* w = static_cast<GtkShell*>(self)->find(view)) w->ready = false;
        if (ev == WEBKIT_LOAD_FINISHED) handoffShown();  // a chooser waiting for this window lets go
    }

    static void onDestroy(GtkWidget* widget, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        // Has to come before the erase: it finds the window's name through windows_.
        s->forgetFocus(widget);
        for (auto it = s->windows_.begin(); it != s->windows_.end(); ++it)
            if (it->window == widget) {
                s->windows_.erase(it);
                break;
            }
        s->refreshNames();
        // Closing the last window ends run(). During the destructor no loop is running any more,
        // and the level check skips the call.
        if (s->windows_.empty() && gtk_main_level() > 0) gtk_main_quit();
    }

    // A close the page may hold off: the page's qvDesktopBeforeClose answers false while it asks
    // the person itself (and closes the window through the window service if they discard). The
    // window closes when the page says yes, has no such question, fails, or has not answered
    // within kCloseAnswerSeconds (a stuck page never keeps its window).
    struct CloseAsk {
        GtkShell* shell;
        // A name and not a pointer, because windows_ may change before the answer comes.
        std::string name;
        bool settled = false;
        // Whichever callback comes last frees the record. Say the page answers false after 1 s:
        // settled is set, the window stays and pending drops to 1. At 3 s the limit finds it
        // settled, closes nothing, brings pending to 0 and deletes it.
        int pending = 2;  // the page's answer and the time limit
    };
    static constexpr guint kCloseAnswerSeconds = 3;

    static gboolean onCloseAsked(GtkWidget* widget, GdkEvent*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        Window* w = nullptr;
        for (auto& x : s->windows_)
            if (x.window == widget) w = &x;
        if (!w || !w->view) return FALSE;
        auto* ask = new CloseAsk{s, w->name};
        // Only a plain false holds the window. A hook that returns nothing, or a promise, differs
        // from false, so the script yields true and the window closes.
        webkit_web_view_call_async_javascript_function(
            w->view,
            "return typeof window.qvDesktopBeforeClose !== 'function' || window.qvDesktopBeforeClose() !== false;", -1,
            nullptr, nullptr, nullptr, nullptr, &onCloseAnswer, ask);
        g_timeout_add_seconds(kCloseAnswerSeconds, &onCloseLate, ask);
        // TRUE stops GTK from destroying the window now; the close is carried out by settleClose
        // if it is still wanted.
        return TRUE;
    }
    static void settleClose(CloseAsk* ask, bool close) {
        // The first of the two callbacks decides; the second one merely gives up its share of the
        // record.
        if (!ask->settled) {
            ask->settled = true;
            if (close) ask->shell->closeWindow(ask->name);
        }
        if (--ask->pending == 0) delete ask;
    }
    static void onCloseAnswer(GObject* view, GAsyncResult* result, gpointer data) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        // A script error leaves v null, so keep is false and the window closes: a broken page
        // cannot hold it.
        const bool keep = v && jsc_value_is_boolean(v) && !jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        g_clear_error(&err);
        settleClose(static_cast<CloseAsk*>(data), !keep);
    }
    static gboolean onCloseLate(gpointer data) {
        settleClose(static_cast<CloseAsk*>(data), true);
        return G_SOURCE_REMOVE;
    }

    static gboolean onSignal(gpointer self) {
        log::write("[desktop] signal received — closing");
        static_cast<GtkShell*>(self)->quit();
        // Stays installed, so a further signal is also taken as a request to quit and does not
        // kill the process halfway through closing.
        return G_SOURCE_CONTINUE;
    }

    // Main thread, after each change to windows_: the names are rebuilt whole, as the copy that
    // other threads may read.
    void refreshNames() {
        std::lock_guard lk(mu_);
        windowNames_.clear();
        for (const auto& w : windows_) windowNames_.push_back(w.name);
    }

    // Page → shell: {"kind":"call","name":"main.S.M","args":[…]}, {"kind":"ready"},
    // {"kind":"emit","name":…,"data":…}, {"kind":"openURL","url":…}.
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer data) {
        auto* channel = static_cast<Channel*>(data);
        GtkShell* s = channel->shell;
        // Answers are made in the message's own context: one script context per page, not a new
        // engine per reply.
        JSCContext* js = jsc_value_get_context(v);
        auto msg = fromScriptValue(v);
        Window* sender = s->find(channel->window);
        WebKitWebView* view = sender ? sender->view : nullptr;
        // The address is read when the message arrives, since the view may have moved on since the
        // window was made. A window that has gone gives "" and is refused below.
        const std::string page = view && webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
        if (!isAppURI(page)) {  // services answer app pages only
            webkit_script_message_reply_return_error_message(reply, "not an application page");
            return TRUE;
        }
        if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "malformed message");
            return TRUE;
        }
        const std::string kind = msg["kind"];
        if (kind == "ready") {
            // sender cannot be null here: the address check above passes only with a view, and
            // that came from sender.
            sender->ready = true;
            s->replyJSON(reply, js, "true");
            // The reply goes out first, because the handler is foreign code and may do anything to
            // the window, closing it included.
            s->runtimeReady(channel->window);
            return TRUE;
        }
        if (kind == "openURL" && msg.value("url", nlohmann::json()).is_string()) {
            s->openURL(msg["url"].get<std::string>());
            s->replyJSON(reply, js, "null");
            return TRUE;
        }
        if (kind == "emit") {
            s->replyJSON(reply, js, "null");
            return TRUE;
        }
        if (kind != "call") {
            webkit_script_message_reply_return_error_message(reply, "unknown message");
            return TRUE;
        }
        // Works on a copy of the services, so mu_ is not held while the message is matched or
        // while the method runs.
        auto call = resolveCall(msg, s->snapshotServices());
        if (!call) {
            webkit_script_message_reply_return_error_message(reply, call.error().message.c_str());
            return TRUE;
        }
        // The answer is given long after this handler returns, so the reply and the script context
        // each get a reference. The task drops both on the main loop once it has answered.
        webkit_script_message_reply_ref(reply);
        g_object_ref(js);
        auto args = std::make_shared<nlohmann::json>(std::move(msg["args"]));
        const bool queued =
            s->pool_.trySubmit([s, reply, js, args, method = *call, window = channel->window](std::stop_token) {
                // A method that wants to know the calling window offers callFrom, which takes
                // precedence; others get the arguments alone. This runs on a pool thread, so a
                // slow method does not stall the windows.
                Result<nlohmann::json> out =
                    method.callFrom ? method.callFrom(*args, CallContext{window}) : method.call(*args);
                std::string encoded, error;
                if (out) encoded = json::encode(*out, {.trailingNewline = false});
                else error = out.error().message;
                // The result travels as text, because script values have to be made on the main
                // thread, where the context lives.
                onMain([s, reply, js, encoded, error] {
                    if (error.empty()) s->replyJSON(reply, js, encoded);
                    else webkit_script_message_reply_return_error_message(reply, error.c_str());
                    webkit_script_message_reply_unref(reply);
                    g_object_unref(js);
                });
            });
        if (!queued) {
            // Without an answer the page's promise would stay pending, so a full pool is reported
            // at once and the two references are given back here.
            webkit_script_message_reply_return_error_message(reply, "busy");
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        }
        return TRUE;
    }

    // Main thread. encoded must be JSON text; it becomes a value of js, and the local reference is
    // dropped once the reply has been given it.
    void replyJSON(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& encoded) {
        JSCValue* value = jsc_value_new_from_json(js, encoded.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    std::map<std::string, Service> snapshotServices() {
        // The copy is made under the lock and used outside it, so services can be registered while
        // calls are running.
        std::lock_guard lk(mu_);
        return services_;
    }

    // The window a content manager's messages come from.
    struct Channel {
        GtkShell* shell;
        std::string window;
    };

    // A changed font setting is named to the windows' pages anew.
    static void onFontSetting(GObject*, GParamSpec*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        // Stored as well as applied, so that windows opened later start with the new font.
        shell->uiFont_ = uiFontSheet();
        for (const Window& w : shell->windows_) {
            WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(w.view);
            // Removing every sheet is right as long as the font sheet is the only one the shell
            // adds; another kind of sheet would have to be added again here.
            webkit_user_content_manager_remove_all_style_sheets(ucm);
            addUiFontSheet(ucm, shell->uiFont_);
        }
    }

    ShellOptions opts_;
    WebKitWebContext* ctx_ = nullptr;
    bool uiFontWatched_ = false;                      // main thread only, as uiFont_
    std::string uiFont_;                              // the style sheet naming the interface font, or empty
    std::vector<std::unique_ptr<Channel>> channels_;  // live as long as the shell
    std::vector<Window> windows_;                     // main thread only
    Notifier notifier_;                               // main thread only

    // Fixed at construction; onMainWait compares with it to decide between calling directly and
    // waiting.
    const std::thread::id mainThread_;
    std::atomic<bool> stopping_{false};

    std::mutex mu_;  // guards services_, responseHandler_, windowNames_, dropHandler_
    std::map<std::string, Service> services_;
    std::function<void(const NotificationResponse&)> responseHandler_;
    std::vector<std::string> windowNames_;
    std::function<void(const FilesDropped&)> dropHandler_;

    std::mutex eventsMu_;  // guards events_, deliveryScheduled_, dropped_
    std::deque<std::pair<std::string, std::string>> events_;
    bool deliveryScheduled_ = false;
    size_t dropped_ = 0;

    // Runs the asset handler and the service methods. The destructor joins it explicitly, before
    // the windows and the members its tasks use are gone.
    util::TaskGroup pool_;
    std::shared_ptr<void> driver_;

    // Unread badges: focus state and X11 ids kept per window name (set on the main thread,
    // read from any), and the focus-in handler.
public:
    bool windowFocused(std::string_view name) override {
        std::lock_guard lk(badgeMu_);
        // An unknown or closed window counts as not focused.
        auto it = focusedWindows_.find(std::string(name));
        return it != focusedWindows_.end() && it->second;
    }
    uint64_t nativeWindowId(std::string_view name) override {
        std::lock_guard lk(badgeMu_);
        auto it = windowIds_.find(std::string(name));
        // 0 stands for no such window.
        return it == windowIds_.end() ? 0 : it->second;
    }
    void setUrgent(std::string_view name, bool on) override {
        onMain([this, name = std::string(name), on] {
            if (Window* w = find(name)) gtk_window_set_urgency_hint(GTK_WINDOW(w->window), on);
        });
    }
    void onWindowFocusIn(std::function<void(const std::string&)> handler) override {
        std::lock_guard lk(badgeMu_);
        focusInHandler_ = std::move(handler);
    }

private:
    // Main thread, once the window is shown (realized).
    void watchFocus(const std::string& name, GtkWidget* window) {
        // The native id exists once the window is realized, which is why createWindowNow calls
        // this after showing it.
        const uint64_t id = nativeId(window);
        {
            std::lock_guard lk(badgeMu_);
            windowIds_[name] = id;
            // The window may have become active before the handlers below are connected, so the
            // first state is read and not assumed.
            focusedWindows_[name] = gtk_window_is_active(GTK_WINDOW(window));
        }
        g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::onFocusIn), this);
        g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::onFocusOut), this);
    }
    std::string nameOf(GtkWidget* widget) {
        for (const auto& w : windows_)
            if (w.window == widget) return w.name;
        return {};
    }
    void forgetFocus(GtkWidget* widget) {
        // Looked up before the lock and while the record is still in windows_. Erasing both
        // entries makes a closed window read as unfocused and without an id.
        const std::string name = nameOf(widget);
        std::lock_guard lk(badgeMu_);
        focusedWindows_.erase(name);
        windowIds_.erase(name);
    }
    static gboolean onFocusIn(GtkWidget* widget, GdkEventFocus*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        const std::string name = s->nameOf(widget);
        std::function<void(const std::string&)> h;
        {
            std::lock_guard lk(s->badgeMu_);
            s->focusedWindows_[name] = true;
            h = s->focusInHandler_;
        }
        // Called without the lock, so the handler may ask windowFocused or nativeWindowId, and
        // finds the window focused already.
        if (h && !name.empty()) h(name);
        // FALSE lets GTK go on with its own focus handling.
        return FALSE;
    }
    static gboolean onFocusOut(GtkWidget* widget, GdkEventFocus*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        const std::string name = s->nameOf(widget);
        std::lock_guard lk(s->badgeMu_);
        s->focusedWindows_[name] = false;
        return FALSE;
    }

    std::mutex badgeMu_;  // guards focusedWindows_, windowIds_, focusInHandler_
    std::map<std::string, bool> focusedWindows_;
    std::map<std::string, uint64_t> windowIds_;
    std::function<void(const std::string&)> focusInHandler_;

public:
    // Suite windows: page loads, the window icon and the single-instance lock.
    void onRuntimeReady(std::function<void(const std::string& window)> handler) override {
        std::lock_guard lk(suiteMu_);
        readyHandler_ = std::move(handler);
    }

    Result<bool> holdSingleInstance(const std::string& id, const std::string& fallbackDir,
                                    std::function<void()> onSecondLaunch) override {
        // GLib requires a valid application id, so a bad one is turned into an error before the
        // object is made.
        if (!g_application_id_is_valid(id.c_str())) return Error("single instance: invalid id " + id);
        // On the session bus: the first process owns the name; a later one sends it "activate".
        GApplication* app = g_application_new(id.c_str(), static_cast<GApplicationFlags>(0));
        GError* err = nullptr;
        const bool registered = g_application_register(app, nullptr, &err);
        // Registration also succeeds with no session bus, but then no other process could be seen.
        // The connection is what shows that the name really is shared.
        if (registered && g_application_get_dbus_connection(app)) {
            if (g_application_get_is_remote(app)) {
                g_application_activate(app);
                // The activation is merely queued, and a second launch is likely to exit right
                // after this returns; the flush makes sure the message has left.
                g_dbus_connection_flush_sync(g_application_get_dbus_connection(app), nullptr, nullptr);
                g_object_unref(app);
                return false;
            }
            // Stored before the signal is connected, so an activation finds its callback. The
            // reference to app is kept in app_, since the name is held as long as the object
            // lives.
            secondLaunch_ = std::move(onSecondLaunch);
            g_signal_connect(app, "activate", G_CALLBACK(&GtkShell::onActivate), this);
            app_ = app;
            return true;
        }
        if (err) {
            log::printf("[desktop] single instance on the session bus: {}", err->message);
            g_clear_error(&err);
        }
        g_object_unref(app);
        // No session bus: the same through a locked socket.
        if (fallbackDir.empty()) return Error("single instance: no session bus and no folder for the lock");
        // The callback is sent through onMain, so the second-launch code runs on the main loop
        // here as it does with the bus.
        auto lock = SocketLock::Acquire(fallbackDir, id, [fn = std::move(onSecondLaunch)] { onMain([fn] { fn(); }); });
        if (!lock) return lock.error();
        // An empty lock without an error means that another process holds it, and this one is the
        // second launch.
        if (!*lock) return false;
        socketLock_ = std::move(*lock);
        return true;
    }

private:
    // Runs for each page that reports ready, so the handler hears of a window again after a
    // reload.
    void runtimeReady(const std::string& window) {
        std::function<void(const std::string&)> h;
        {
            std::lock_guard lk(suiteMu_);
            h = readyHandler_;
        }
        if (h) h(window);
    }

    static void onActivate(GApplication*, gpointer self) {
        auto* s = static_cast<GtkShell*>(self);
        if (s->secondLaunch_) s->secondLaunch_();
    }

    void releaseSingleInstance() {
        // Whichever of the two is held is given up; the other is empty, and calling this again
        // does nothing.
        socketLock_.reset();
        if (app_) {
            g_object_unref(app_);
            app_ = nullptr;
        }
    }

    void applyIcon(GtkWidget* window) {
        // Main thread, after GTK has started, as list() needs. With no icon the window keeps the
        // system's default.
        if (GList* list = icons_->list()) gtk_window_set_icon_list(GTK_WINDOW(window), list);
    }

    std::mutex suiteMu_;  // guards readyHandler_
    std::function<void(const std::string&)> readyHandler_;
    GApplication* app_ = nullptr;             // main thread; the bus name while held
    std::function<void()> secondLaunch_;      // main thread
    std::unique_ptr<SocketLock> socketLock_;  // the lock without a bus
    std::unique_ptr<WindowIcons> icons_;      // main thread
};

}  // namespace

Result<std::unique_ptr<WindowShell>> NewGtkShell(ShellOptions opts, DriverStarter driver) {
    // The constructor copies the bytes, so opts can still be moved into the shell below while the
    // decode is running.
    auto icons = std::make_unique<WindowIcons>(opts.iconPNG);  // read while GTK starts
    startMark("shell: gtk initialising");
    gtkStartPhase.store(1);
    const bool started = gtk_init_check(nullptr, nullptr);
    // Stored before the result is looked at: on failure icons is destroyed on the way out and
    // waits for its task, which may be looping until the phase is 2.
    gtkStartPhase.store(2);
    if (!started) return Error("cannot open display");
    startMark("shell: gtk initialised");
    return std::unique_ptr<WindowShell>(std::make_unique<GtkShell>(std::move(opts), std::move(icons), driver));
}

// Has to be called before NewGtkShell, because the decode task reads the flag once, when it
// starts.
void RaceIconDecodeWithGtkStartForTests() { raceIconDecode.store(true); }

}  // namespace qv::desktop::shell
