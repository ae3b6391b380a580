// What WebKitGTK itself costs on this machine, with nothing of ours in the way: the floor under
// the desktop's start and upload figures. A plain program (run it under a display and a session
// bus, e.g. `xvfb-run -a dbus-run-session -- build/bench/bench/desktop/webkit_floor [runs] [page]`):
//   start:   a process that makes a window with a web view and loads "<p>hi</p>", from its
//            spawn until the load has finished and until its first contentful paint (the process
//            is spawned afresh each time);
//   shell:   the same, loading a saved inbox page (the HTML the inbox serves, its style sheet
//            inline, its scripts taken out, the interface font the window names to it set:
//            `suite_figures shell` saves one, by default where this program looks for it),
//            alternated with the start above: the floor that WebKitGTK sets under any first
//            paint of the inbox;
//   read:    a page reading a 25 MiB File into memory and encoding it as base64;
//   message: a page posting a 35 MB text (25 MiB as base64, in JSON) to a script message
//            handler, until the handler runs, and then reading the text out of the value.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

double monotonicMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// As the desktop's shell makes it: without a GPU render node, no GL compositing emulated on the
// CPU (set before anything loads).
WebKitWebView* newView(WebKitUserContentManager* ucm) {
    WebKitWebView* view =
        WEBKIT_WEB_VIEW(ucm ? webkit_web_view_new_with_user_content_manager(ucm) : webkit_web_view_new());
    if (!g_file_test("/dev/dri/renderD128", G_FILE_TEST_EXISTS))
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return view;
}

GtkWidget* windowWith(WebKitWebView* view) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 800, 600);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
    gtk_widget_show_all(w);
    return w;
}

// The page's first contentful paint, then its navigation's start and the end of its parse, in ms
// since the epoch, once the page has painted. A page given as text has no navigation entry: the
// older timing object has both moments, to the millisecond.
constexpr const char* kFirstPaint = R"(return await new Promise(done => {
  const poll = () => {
    const p = performance.getEntriesByName('first-contentful-paint')[0];
    const t = performance.timing;
    if (p) done([performance.timeOrigin + p.startTime, t.navigationStart, t.domInteractive].join(' '));
    else setTimeout(poll, 2);
  };
  poll();
});)";

// The child of `start`: loads `page` and prints the monotonic time at which it finished
// loading, then the ones at which main was entered, GTK was initialised, the web view was made,
// its window was shown, the page first painted, its navigation started and its parse ended, on
// one line.
int startChild(double entered, const std::string& page) {
    static double marks[8];
    marks[1] = entered;
    gtk_init(nullptr, nullptr);
    marks[2] = monotonicMs();
    WebKitWebView* view = newView(nullptr);
    marks[3] = monotonicMs();
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
                         if (ev != WEBKIT_LOAD_FINISHED) return;
                         marks[0] = monotonicMs();
                         // Asked once loaded, from outside the page: nothing runs in it before.
                         webkit_web_view_call_async_javascript_function(
                             v, kFirstPaint, -1, nullptr, nullptr, nullptr, nullptr,
                             +[](GObject* o, GAsyncResult* r, gpointer) {
                                 GError* err = nullptr;
                                 JSCValue* painted = webkit_web_view_call_async_javascript_function_finish(
                                     WEBKIT_WEB_VIEW(o), r, &err);
                                 if (err) std::fprintf(stderr, "webkit_floor: no first paint: %s\n", err->message);
                                 g_clear_error(&err);
                                 const double wallToMonotonic = g_get_real_time() / 1000.0 - monotonicMs();
                                 if (painted) {
                                     char* text = jsc_value_to_string(painted);
                                     char* rest = text;
                                     for (int i = 5; i < 8; ++i) marks[i] = std::strtod(rest, &rest) - wallToMonotonic;
                                     g_free(text);
                                     g_object_unref(painted);
                                 }
                                 for (double m : marks) std::printf("%.3f ", m);
                                 std::printf("\n");
                                 std::fflush(stdout);
                                 gtk_main_quit();
                             },
                             nullptr);
                     }),
                     nullptr);
    webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
    windowWith(view);
    marks[4] = monotonicMs();
    gtk_main();
    return 0;
}

struct Start {
    std::vector<double> loaded, painted;  // ms from the spawn
};

// One start of a child loading the page in `pageFile` ("<p>hi</p>" when empty), into `out`.
void startOnce(const char* self, const std::string& pageFile, Start& out) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--start-child"),
                    pageFile.empty() ? nullptr : const_cast<char*>(pageFile.c_str()), nullptr};
    pid_t pid = 0;
    const double spawned = monotonicMs();
    const bool ok = posix_spawn(&pid, self, &fa, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[256] = {};
    const ssize_t n = ok ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    if (ok) waitpid(pid, nullptr, 0);
    if (n <= 0) return;
    char* rest = nullptr;
    out.loaded.push_back(std::strtod(buf, &rest) - spawned);
    for (int i = 0; i < 4; ++i) std::strtod(rest, &rest);
    const double painted = std::strtod(rest, &rest);
    if (painted > 0) out.painted.push_back(painted - spawned);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page of `read` and `message`: it reports through the "floor" handler.
constexpr const char* kPage = R"(<script>
const bytes = new Uint8Array(25 * 1024 * 1024);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
const post = v => window.webkit.messageHandlers.floor.postMessage(v);
async function round(k) {
  const file = new File([bytes], 'f.bin');
  const t0 = performance.now();
  const data = new Uint8Array(await file.arrayBuffer()).toBase64();
  post({ read: performance.now() - t0 });
  const text = JSON.stringify({ name: 'f.bin', type: 'application/octet-stream', data });
  post({ before: Date.now() });
  post(text);
  if (k > 1) setTimeout(() => round(k - 1), 300);
}
setTimeout(() => round(RUNS), 300);
</script>)";

struct PageRun {
    int left = 0;
    double before = 0;
    std::vector<double> read, handover, extract;
};

void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* run = static_cast<PageRun*>(data);
    const double arrived = g_get_real_time() / 1000.0;
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_object(v)) {
        if (jsc_value_object_has_property(v, "read")) {
            JSCValue* r = jsc_value_object_get_property(v, "read");
            run->read.push_back(jsc_value_to_double(r));
            g_object_unref(r);
        } else {
            JSCValue* b = jsc_value_object_get_property(v, "before");
            run->before = jsc_value_to_double(b);
            g_object_unref(b);
        }
        return;
    }
    const double t = monotonicMs();
    char* text = jsc_value_to_string(v);
    run->extract.push_back(monotonicMs() - t);
    run->handover.push_back(arrived - run->before);
    g_free(text);
    if (--run->left == 0) gtk_main_quit();
}

PageRun pageFigures(int runs) {
    PageRun run;
    run.left = runs;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(ucm, "floor");
    g_signal_connect(ucm, "script-message-received::floor", G_CALLBACK(onMessage), &run);
    WebKitWebView* view = newView(ucm);
    std::string page = kPage;
    page.replace(page.find("RUNS"), 4, std::to_string(runs));
    webkit_web_view_load_html(view, page.c_str(), "http://localhost/");
    windowWith(view);
    gtk_main();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const double entered = monotonicMs();
    if (argc > 1 && std::strcmp(argv[1], "--start-child") == 0) {
        if (argc < 3) return startChild(entered, "<p>hi</p>");
        const std::string page = readFile(argv[2]);
        if (page.empty()) {
            std::fprintf(stderr, "webkit_floor: cannot read the page %s\n", argv[2]);
            return 1;
        }
        return startChild(entered, page);
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string shell = argc > 2 ? argv[2] : QV_INBOX_SHELL;
    const bool haveShell = !readFile(shell).empty();
    gtk_init(&argc, &argv);
    Start ignored, hi, inbox;
    startOnce(argv[0], "", ignored);  // the session's accessibility bus comes up once, as on a desktop
    for (int i = 0; i < runs; ++i) {  // alternated, so that the machine's load falls on both
        startOnce(argv[0], "", hi);
        if (haveShell) startOnce(argv[0], shell, inbox);
    }
    const PageRun page = pageFigures(runs);
    const double base = median(hi.loaded);
    std::printf("| WebKitGTK alone, %d runs | median | ratio to \"<p>hi</p>\" loaded |\n|---|---|---|\n", runs);
    auto row = [base](const char* what, const std::vector<double>& v) {
        if (!v.empty()) std::printf("| %s | %.0f ms | %.2f |\n", what, median(v), median(v) / base);
    };
    row("spawn to \"<p>hi</p>\" loaded", hi.loaded);
    row("spawn to \"<p>hi</p>\" first painted", hi.painted);
    row("spawn to the saved inbox page first painted", inbox.painted);
    row("spawn to the saved inbox page loaded", inbox.loaded);
    std::printf("| page reads a 25 MiB File and encodes it as base64 | %.0f ms | |\n", median(page.read));
    std::printf("| 35 MB script message, post to handler | %.0f ms | |\n", median(page.handover));
    std::printf("| its text read out of the value (jsc_value_to_string) | %.0f ms | |\n", median(page.extract));
    if (!haveShell) std::printf("no saved inbox page at %s: `suite_figures shell` saves one\n", shell.c_str());
    return 0;
}
