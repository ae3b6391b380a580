#include "desktop/modes/desktop_mode.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "config/config.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/bridge.hpp"
#include "desktop/chat_drop.hpp"
#include "desktop/datadir.hpp"
#include "desktop/files.hpp"
#include "desktop/front.hpp"
#include "desktop/localcore.hpp"
#include "desktop/mailconfig.hpp"
#include "desktop/modes/suite_runner.hpp"
#include "desktop/notify.hpp"
#include "desktop/session.hpp"
#include "desktop/start_trace.hpp"
#include "desktop/upload_service.hpp"
#include "desktop/window_service.hpp"
#include "http/server.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "store/user_settings.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "web/assets.hpp"

namespace qv::desktop {

namespace {

[[noreturn]] void fatal(const std::string& line) {
    log::write(line);
    std::exit(1);
}

NotifySettings storeSettings(std::shared_ptr<store::Handle> store) {
    NotifySettings s;
    s.notificationsEnabled = [store](std::string_view email) {
        return store::GetUserNotificationsEnabled(*store->pool(), email);
    };
    s.chatNotifiesKind = [store](std::string_view email, std::string_view kind) {
        return store::ChatNotifiesKind(*store->pool(), email, kind);
    };
    return s;
}

// Without a ready page (one that never loads, say) the mail loops still start after this long.
constexpr std::chrono::seconds kLoopsAtTheLatest{5};

// What the assembly thread waits for before it starts the mail loops: the main window's page is
// ready, or the window is closing. The first state set holds.
class PageReady {
public:
    enum State { Waiting, Ready, Closing };
    void set(State s) {
        {
            std::lock_guard lk(mu_);
            if (state_ != Waiting) return;
            state_ = s;
        }
        cv_.notify_all();
    }
    // Ready also when the wait ran out.
    State wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [this] { return state_ != Waiting; });
        return state_ == Closing ? Closing : Ready;
    }

private:
    std::mutex mu_;  // guards state_
    std::condition_variable cv_;
    State state_ = Waiting;
};

// The runtime the shell injects at document start: the embedded copy (a web/static folder
// beside the executable does not replace what the shell trusts).
std::string runtimeScript() {
    const auto* f = web::assets::All().find("js/desktop-runtime.js");
    return f ? std::string(f->data) : std::string();
}

// The window's start page asked for once through the front, the answer dropped, while the web
// view's processes still start (the window asks for it a few hundred milliseconds later): the
// store's first reads and the page's first rendering are then behind it, not in its first
// answer. A plain page load: whatever it does to the session the window's own would do too.
void warmStartPage(front::Gate& gate, const std::string& path) {
    http::Request r = http::Request::make("GET", path);
    http::ResponseWriter w;
    gate.serve(r, w);
    startMark("desktop: start page warmed");
}

}  // namespace

WindowOptions mainWindowOptions(std::string startPath) {
    WindowOptions w;
    w.name = "main";
    w.title = "Quorvane";
    w.width = 1280;
    w.height = 800;
    w.minWidth = 960;
    w.minHeight = 600;
    w.resizable = true;
    w.fileDrops = true;
    w.startPath = std::move(startPath);
    return w;
}

std::string tokenEmail(std::string_view token) {
    const size_t first = token.find('.');
    const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos) return {};
    auto payload = base64::decode(token.substr(first + 1, second - first - 1), {.form = base64::kRawUrl});
    if (!payload) return {};
    auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("email") || !claims["email"].is_string()) return {};
    return claims["email"].get<std::string>();
}

std::string desktopStartPath(suite::App app, const std::string& token) {
    if (token.empty()) return app == suite::App::Chat ? "/chat" : "/";
    return suiteStartPath(app, suite::Session{token, tokenEmail(token), ""});
}

bool adoptSuiteSession(DesktopSession& session, const std::optional<suite::Session>& suiteSession) {
    if (!session.Token().empty() || !suiteSession || suiteSession->token.empty()) return false;
    if (suiteSession->instance_url.rfind("http://127.0.0.1:", 0) != 0) return false;
    session.Set(suiteSession->token);
    return true;
}

int runDesktop(const DesktopRunOptions& opts) {
    const std::string dataDir = opts.dataDir.empty() ? DataDir() : opts.dataDir;
    if (Status st = makeDataDir(dataDir); !st)
        fatal("[desktop] cannot create data dir " + dataDir + ": " + st.error().message);
    setupDesktopLogging(dataDir, opts.app);
    if (opts.launched != std::chrono::system_clock::time_point{}) startMark("launcher: entered", opts.launched);
    auto secret = loadOrCreateSecret((std::filesystem::path(dataDir) / "secret.key").string());
    if (!secret) fatal("[desktop] could not persist secret: " + secret.error().message);
    setStoreEnvironment(dataDir, *secret);
    startMark("desktop: secret read");

    auto cfg = config::Load();
    settleWorkingFolder();
    startMark("desktop: configured");

    // The server is assembled on a thread of its own once the window exists: while the web
    // view's processes start, the longest wait before the window's first request. Beside the
    // toolkit's loading and GTK's start it took about five times as long and slowed them. The
    // window's first requests wait at the gate until the front exists.
    auto gate = std::make_shared<front::Gate>();
    auto session = std::make_shared<DesktopSession>(dataDir);
    if (opts.besideCore) {
        auto suiteSession = suite::LoadSession();
        if (adoptSuiteSession(*session, suiteSession ? *suiteSession : std::nullopt))
            log::write("[desktop] signed in with the suite's session at the local core");
    }
    app::Options appOpts;
    appOpts.store = std::make_shared<store::Handle>();
    const std::shared_ptr<store::Handle> store = appOpts.store;
    std::unique_ptr<app::App> server;
    std::shared_ptr<SseBridge> bridge;
    // Only the front knows the token: no other local process or page reaches the server.
    const std::string token = crypto::randomHex(24);
    localcore::ActivityStamp stamp{0};
    std::unique_ptr<http::Server> listener;
    std::unique_ptr<WindowService> windows;
    std::unique_ptr<UploadService> uploads;
    std::unique_ptr<ChatDropUploader> chatDrop;
    std::unique_ptr<NotifyService> notify;
    // The shell, once its window exists (nothing when it could not be made: then no server is
    // assembled).
    std::promise<WindowShell*> shellMade;
    // The accounts' IDLE loops connect, check the inbox and write the store: they start once the
    // main window's first page is ready, not while the web view's processes start beside them.
    auto pageReady = std::make_shared<PageReady>();
    std::function<void()> startLoops;
    std::string warmPath;  // the signed-in window's start page; set before the shell is handed over
    std::thread assembly([&, shellReady = shellMade.get_future()]() mutable {
        WindowShell* made = shellReady.get();
        if (!made) return;
        WindowShell& sh = *made;
        startMark("desktop: server assembling");
        app::Services services = opts.services ? opts.services() : app::defaultServices(appOpts.env);
        if (!services.newDesktopConfigHandler) services.newDesktopConfigHandler = newMailConfigHandler;
        if (auto start = services.startIdleLoopsForAllUsers)
            services.startIdleLoopsForAllUsers = [&startLoops, start](const app::Env& env) {
                if (startLoops) start(env);  // only the first call waits
                else startLoops = [start, &env] { start(env); };
            };
        auto built = app::NewDesktop(cfg, dataDir, std::move(services), appOpts);
        if (!built) fatal("[desktop] " + built.error().message);
        server = std::move(*built);

        bridge = std::make_shared<SseBridge>(storeSettings(store));
        server->hub().SetTap(bridge);

        http::ServerOptions serverOpts = server->serverOptions();
        listener = std::make_unique<http::Server>(
            std::move(serverOpts), localcore::gateHandler(token, stamp, SystemClock::instance(), server->Handler));
        auto port = listener->start();
        if (!port) fatal("[desktop] listen: " + port.error().message);
        log::printf("[desktop] server listening on http://127.0.0.1:{}", *port);
        startMark("desktop: server assembled");

        // Page scripts' windows and uploads; the upload service speaks to the listener as the
        // front does, with the per-run token. Registered before the gate opens: a page never
        // calls a service that is not there yet.
        windows = std::make_unique<WindowService>(sh);
        UploadOptions uploadOpts;
        uploadOpts.baseURL = "http://127.0.0.1:" + std::to_string(*port);
        uploadOpts.session = [session] { return session->Token(); };
        uploadOpts.coreToken = token;
        uploads = std::make_unique<UploadService>(std::move(uploadOpts));
        sh.registerService(windows->service());
        sh.registerService(uploads->service());
        chatDrop = startChatFileDrop(sh, ChatDropOptions{"http://127.0.0.1:" + std::to_string(*port),
                                                         [session] { return session->Token(); }, token});
        notify = std::make_unique<NotifyService>(sh, SystemClock::instance());
        sh.registerService(notify->service());
        bridge->attach(&sh, notify.get());

        sh.onRuntimeReady([pageReady](const std::string& window) {
            if (window == "main") pageReady->set(PageReady::Ready);
        });
        gate->open(std::make_shared<front::Front>(front::loopbackUpstream(*port, token), session));
        startMark("desktop: server ready");
        if (!warmPath.empty()) warmStartPage(*gate, warmPath);
        if (startLoops && pageReady->wait(kLoopsAtTheLatest) != PageReady::Closing) {
            startMark("desktop: mail loops starting");
            startLoops();
        }
    });
    // A failure to make the window ends the process once the server thread is done with it.
    auto windowFailed = [&](const std::string& why) {
        pageReady->set(PageReady::Closing);
        shellMade.set_value(nullptr);
        assembly.join();
        fatal(why);
    };

    ShellOptions shellOpts;
    shellOpts.appName = "Quorvane";
    shellOpts.iconPNG = std::string(AppIconPNG("mail"));
    shellOpts.assets = [gate](http::Request& r, http::ResponseWriter& w) { gate->serve(r, w); };
    shellOpts.runtimeScript = runtimeScript();
    shellOpts.driverSocket = driverSocketFor(opts.hooks, suite::identity(opts.app).Slug);
    auto shell = opts.shells(std::move(shellOpts));
    if (!shell) windowFailed("[desktop] window shell: " + shell.error().message);
    const std::string startPath = desktopStartPath(opts.app, session->Token());
    if (Status st = (*shell)->createWindow(mainWindowOptions(startPath)); !st)
        windowFailed("[desktop] window: " + st.error().message);
    if (!session->Token().empty()) warmPath = startPath;
    shellMade.set_value(shell->get());

    Status loop = (*shell)->run();
    pageReady->set(PageReady::Closing);
    assembly.join();  // a window closed at once still waits for the server it started
    if (!loop) fatal("[desktop] " + std::string((*shell)->shortName()) + ": " + loop.error().message);

    bridge->detach();
    (*shell)->onFilesDropped(nullptr);
    chatDrop.reset();
    gate->close();
    server->hub().SetTap(nullptr);
    listener->stop();
    server->Stop();
    shell->reset();  // joins the service calls that may still use NotifyService
    notify.reset();
    uploads.reset();
    windows.reset();
    server.reset();
    store->reset()->close();
    log::write("[desktop] exited");
    return 0;
}

}  // namespace qv::desktop
