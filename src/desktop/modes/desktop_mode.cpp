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
#include "desktop/data/datadir.hpp"
#include "desktop/data/files.hpp"
#include "desktop/data/mailconfig.hpp"
#include "desktop/data/session.hpp"
#include "desktop/front/front.hpp"
#include "desktop/icons/app_icon.hpp"
#include "desktop/localcore/localcore.hpp"
#include "desktop/modes/suite_runner.hpp"
#include "desktop/notify/bridge.hpp"
#include "desktop/notify/notify.hpp"
#include "desktop/process/start_trace.hpp"
#include "desktop/uploads/chat_drop.hpp"
#include "desktop/uploads/upload_service.hpp"
#include "desktop/window/window_service.hpp"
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

void fatal(const std::string& line) {
    log::write(line);
    std::exit(1);
}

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

namespace {

// One run of the single-process desktop, in the order runDesktop takes its steps. Members are
// declared in the order they are made.
class DesktopRun {
public:
    explicit DesktopRun(const DesktopRunOptions& opts)
        : opts_(opts), dataDir_(opts.dataDir.empty() ? DataDir() : opts.dataDir) {}

    // The data folder, the log in it, the store's secret and the configuration.
    void prepare() {
        if (Status st = makeDataDir(dataDir_); !st)
            fatal("[desktop] cannot create data dir " + dataDir_ + ": " + st.error().message);
        setupDesktopLogging(dataDir_, opts_.app);
        if (opts_.launched != std::chrono::system_clock::time_point{}) startMark("launcher: entered", opts_.launched);
        auto secret = loadOrCreateSecret((std::filesystem::path(dataDir_) / "secret.key").string());
        if (!secret) fatal("[desktop] could not persist secret: " + secret.error().message);
        setStoreEnvironment(dataDir_, *secret);
        startMark("desktop: secret read");

        cfg_ = config::Load();
        settleWorkingFolder();
        startMark("desktop: configured");
    }

    // The window's session, the suite's when this chat window runs beside the core.
    void openSession() {
        session_ = std::make_shared<DesktopSession>(dataDir_);
        if (opts_.besideCore) {
            auto suiteSession = suite::LoadSession();
            if (adoptSuiteSession(*session_, suiteSession ? *suiteSession : std::nullopt))
                log::write("[desktop] signed in with the suite's session at the local core");
        }
        appOpts_.store = std::make_shared<store::Handle>();
        store_ = appOpts_.store;
    }

    // The server is assembled on a thread of its own once the window exists: while the web
    // view's processes start, the longest wait before the window's first request. Beside the
    // toolkit's loading and GTK's start it took about five times as long and slowed them. The
    // window's first requests wait at the gate until the front exists.
    void startAssembly() {
        assembly_ = std::thread([this, shellReady = shellMade_.get_future()]() mutable {
            WindowShell* made = shellReady.get();
            if (!made) return;
            assemble(*made);
        });
    }

    // The shell and its main window; a failure ends the process once the server thread is done.
    void openWindow() {
        ShellOptions shellOpts;
        shellOpts.appName = "Quorvane";
        shellOpts.iconPNG = std::string(AppIconPNG("mail"));
        shellOpts.assets = [gate = gate_](http::Request& r, http::ResponseWriter& w) { gate->serve(r, w); };
        shellOpts.runtimeScript = runtimeScript();
        shellOpts.driverSocket = driverSocketFor(opts_.hooks, suite::identity(opts_.app).Slug);
        auto shell = opts_.shells(std::move(shellOpts));
        if (!shell) windowFailed("[desktop] window shell: " + shell.error().message);
        shell_ = std::move(*shell);
        const std::string startPath = desktopStartPath(opts_.app, session_->Token());
        if (Status st = shell_->createWindow(mainWindowOptions(startPath)); !st)
            windowFailed("[desktop] window: " + st.error().message);
        if (!session_->Token().empty()) warmPath_ = startPath;
        shellMade_.set_value(shell_.get());
    }

    // The window loop; a window closed at once still waits for the server it started.
    void runWindow() {
        Status loop = shell_->run();
        pageReady_->set(PageReady::Closing);
        assembly_.join();
        if (!loop) fatal("[desktop] " + std::string(shell_->shortName()) + ": " + loop.error().message);
    }

    void shutDown() {
        bridge_->detach();
        shell_->onFilesDropped(nullptr);
        chatDrop_.reset();
        gate_->close();
        server_->hub().SetTap(nullptr);
        listener_->stop();
        server_->Stop();
        shell_.reset();  // joins the service calls that may still use NotifyService
        notify_.reset();
        uploads_.reset();
        windows_.reset();
        server_.reset();
        store_->reset()->close();
        log::write("[desktop] exited");
    }

private:
    // On the assembly thread: the server behind its listener, the page services, the front, then
    // the mail loops once the page is ready.
    void assemble(WindowShell& sh) {
        startMark("desktop: server assembling");
        buildServer();
        const uint16_t port = listen();
        startMark("desktop: server assembled");
        startServices(sh, port);
        sh.onRuntimeReady([pageReady = pageReady_](const std::string& window) {
            if (window == "main") pageReady->set(PageReady::Ready);
        });
        gate_->open(std::make_shared<front::Front>(front::loopbackUpstream(port, token_), session_));
        startMark("desktop: server ready");
        if (!warmPath_.empty()) warmStartPage(*gate_, warmPath_);
        if (startLoops_ && pageReady_->wait(kLoopsAtTheLatest) != PageReady::Closing) {
            startMark("desktop: mail loops starting");
            startLoops_();
        }
    }

    // The accounts' IDLE loops connect, check the inbox and write the store: they start once the
    // main window's first page is ready, not while the web view's processes start beside them.
    void buildServer() {
        app::Services services = opts_.services ? opts_.services() : app::defaultServices(appOpts_.env);
        if (!services.newDesktopConfigHandler) services.newDesktopConfigHandler = newMailConfigHandler;
        if (auto start = services.startIdleLoopsForAllUsers)
            services.startIdleLoopsForAllUsers = [this, start](const app::Env& env) {
                if (startLoops_) start(env);  // only the first call waits
                else startLoops_ = [start, &env] { start(env); };
            };
        auto built = app::NewDesktop(cfg_, dataDir_, std::move(services), appOpts_);
        if (!built) fatal("[desktop] " + built.error().message);
        server_ = std::move(*built);

        bridge_ = std::make_shared<SseBridge>(storeSettings(store_));
        server_->hub().SetTap(bridge_);
    }

    // The token-gated loopback listener; its port.
    uint16_t listen() {
        http::ServerOptions serverOpts = server_->serverOptions();
        listener_ = std::make_unique<http::Server>(
            std::move(serverOpts), localcore::gateHandler(token_, stamp_, SystemClock::instance(), server_->Handler));
        auto port = listener_->start();
        if (!port) fatal("[desktop] listen: " + port.error().message);
        log::printf("[desktop] server listening on http://127.0.0.1:{}", *port);
        return *port;
    }

    // Page scripts' windows and uploads; the upload service speaks to the listener as the front
    // does, with the per-run token. Registered before the gate opens: a page never calls a
    // service that is not there yet.
    void startServices(WindowShell& sh, uint16_t port) {
        windows_ = std::make_unique<WindowService>(sh);
        UploadOptions uploadOpts;
        uploadOpts.baseURL = "http://127.0.0.1:" + std::to_string(port);
        uploadOpts.session = [session = session_] { return session->Token(); };
        uploadOpts.coreToken = token_;
        uploads_ = std::make_unique<UploadService>(std::move(uploadOpts));
        sh.registerService(windows_->service());
        sh.registerService(uploads_->service());
        chatDrop_ = startChatFileDrop(sh, ChatDropOptions{"http://127.0.0.1:" + std::to_string(port),
                                                          [session = session_] { return session->Token(); }, token_});
        notify_ = std::make_unique<NotifyService>(sh, SystemClock::instance());
        sh.registerService(notify_->service());
        bridge_->attach(&sh, notify_.get());
    }

    [[noreturn]] void windowFailed(const std::string& why) {
        pageReady_->set(PageReady::Closing);
        shellMade_.set_value(nullptr);
        assembly_.join();
        fatal(why);
    }

    const DesktopRunOptions& opts_;
    const std::string dataDir_;
    std::shared_ptr<config::Config> cfg_;
    std::shared_ptr<front::Gate> gate_ = std::make_shared<front::Gate>();
    std::shared_ptr<DesktopSession> session_;
    app::Options appOpts_;
    std::shared_ptr<store::Handle> store_;
    std::unique_ptr<app::App> server_;
    std::shared_ptr<SseBridge> bridge_;
    // Only the front knows the token: no other local process or page reaches the server.
    const std::string token_ = crypto::randomHex(24);
    localcore::ActivityStamp stamp_{0};
    std::unique_ptr<http::Server> listener_;
    std::unique_ptr<WindowService> windows_;
    std::unique_ptr<UploadService> uploads_;
    std::unique_ptr<ChatDropUploader> chatDrop_;
    std::unique_ptr<NotifyService> notify_;
    // The shell, once its window exists (nothing when it could not be made: then no server is
    // assembled).
    std::promise<WindowShell*> shellMade_;
    std::shared_ptr<PageReady> pageReady_ = std::make_shared<PageReady>();
    std::function<void()> startLoops_;
    std::string warmPath_;  // the signed-in window's start page; set before the shell is handed over
    std::thread assembly_;
    std::unique_ptr<WindowShell> shell_;
};

}  // namespace

int runDesktop(const DesktopRunOptions& opts) {
    DesktopRun run(opts);
    run.prepare();
    run.openSession();
    run.startAssembly();
    run.openWindow();
    run.runWindow();
    run.shutDown();
    return 0;
}

}  // namespace qv::desktop
