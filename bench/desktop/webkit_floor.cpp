// What WebKitGTK itself costs on this machine, with nothing of ours in the way: the floor under
// the desktop's start and upload figures. A plain program (run it under a display and a session
// bus, e.g. `xvfb-run -a dbus-run-session -- build/bench/bench/desktop/webkit_floor`):
//   start:   a process that makes a window with a web view and loads "<p>hi</p>", from its
//            spawn until the load has finished (the process is spawned afresh each time);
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

// The child of `start`: prints the monotonic time at which its page finished loading, then the
// ones at which main was entered, GTK was initialised, the web view was made and its window was
// shown, on one line.
int startChild(double entered) {
    static double marks[5];
    marks[1] = entered;
    gtk_init(nullptr, nullptr);
    marks[2] = monotonicMs();
    WebKitWebView* view = newView(nullptr);
    marks[3] = monotonicMs();
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                         if (ev != WEBKIT_LOAD_FINISHED) return;
                         marks[0] = monotonicMs();
                         for (double m : marks) std::printf("%.3f ", m);
                         std::printf("\n");
                         std::fflush(stdout);
                         gtk_main_quit();
                     }),
                     nullptr);
    webkit_web_view_load_html(view, "<p>hi</p>", "http://localhost/");
    windowWith(view);
    marks[4] = monotonicMs();
    gtk_main();
    return 0;
}

std::vector<double> startFigures(const char* self, int runs) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (pipe(fds) != 0) break;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        char* argv[] = {const_cast<char*>(self), const_cast<char*>("--start-child"), nullptr};
        pid_t pid = 0;
        const double spawned = monotonicMs();
        const bool ok = posix_spawn(&pid, self, &fa, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        char buf[256] = {};
        const ssize_t n = ok ? read(fds[0], buf, sizeof buf - 1) : -1;
        close(fds[0]);
        if (ok) waitpid(pid, nullptr, 0);
        if (n > 0) out.push_back(std::atof(buf) - spawned);
    }
    return out;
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
    if (argc > 1 && std::strcmp(argv[1], "--start-child") == 0) return startChild(entered);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    gtk_init(&argc, &argv);
    (void)startFigures(argv[0], 1);  // the session's accessibility bus comes up once, as on a desktop
    const auto start = startFigures(argv[0], runs);
    const PageRun page = pageFigures(runs);
    std::printf("| WebKitGTK alone, %d runs | median |\n|---|---|\n", runs);
    std::printf("| spawn to \"<p>hi</p>\" loaded | %.0f ms |\n", median(start));
    std::printf("| page reads a 25 MiB File and encodes it as base64 | %.0f ms |\n", median(page.read));
    std::printf("| 35 MB script message, post to handler | %.0f ms |\n", median(page.handover));
    std::printf("| its text read out of the value (jsc_value_to_string) | %.0f ms |\n", median(page.extract));
    return 0;
}
