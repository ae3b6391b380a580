#include "desktop/modes/suite_runner.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.hpp"
#include "desktop/badges/engine.hpp"
#include "desktop/hosted/handler.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "desktop/icons/app_icon.hpp"
#include "desktop/localcore/core_link.hpp"
#include "desktop/modes/desktop_mode.hpp"
#include "desktop/notify/notify.hpp"
#include "desktop/process/spawn.hpp"
#include "desktop/process/start_trace.hpp"
#include "desktop/updater/update_service.hpp"
#include "desktop/uploads/upload_service.hpp"
#include "desktop/window/window_service.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "web/assets.hpp"

namespace qv::desktop {

namespace fs = std::filesystem;

WindowOptions suiteWindowOptions(suite::App app, std::string startPath) {
    // The single-process desktop's window under the application's own name, without file drops.
    WindowOptions w = mainWindowOptions(std::move(startPath));
    w.title = std::string(suite::identity(app).Name);
    w.fileDrops = false;
    return w;
}

namespace {

// An address that is one path element as it stands: no separator, query, fragment, escape,
// blank or control character, nothing outside ASCII.
bool plainPathElement(std::string_view address) {
    if (address.empty() || address.find('@') == std::string_view::npos) return false;
    for (unsigned char c : address)
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%') return false;
    return true;
}

}  // namespace

std::string suiteStartPath(suite::App app, const std::optional<suite::Session>& session) {
    if (!session || session->token.empty()) return "/";
    if (app != suite::App::Mail) return std::string(hosted::startRouteFor(suite::identity(app).Slug));
    if (!plainPathElement(session->email)) return "/";
    return "/mailbox/" + session->email + "/inbox";
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string siblingAppPath(const std::string& folder, suite::App app) {
    const std::string name(suite::identity(app).Name);
    const fs::path dir(folder);
    for (const fs::path& p : {dir / (name + ".exe"), dir / name,
                              dir.parent_path().parent_path() / (name + ".app") / "Contents" / "MacOS" / name})
        if (fileExists(p.string())) return p.string();
    return {};
}

void focusMainWindow(WindowShell& shell) { shell.focusWindow("main"); }

SuiteService::SuiteService(suite::App app, WindowShell& shell, Options opts)
    : app_(app), shell_(shell), opts_(std::move(opts)) {
    if (!opts_.exePath) opts_.exePath = [] { return ownExecutable(); };
    if (!opts_.spawn)
        opts_.spawn = [](const std::string& exe, const std::vector<std::string>& args) {
            return spawnDetached(exe, args);
        };
}

std::string SuiteService::LaunchApp(const std::string& name) {
    auto app = suite::ParseApp(name);
    if (!app) return "unknown app: " + app.error().message;
    if (*app == app_) {
        focusMainWindow(shell_);
        return "self";
    }
    auto exe = opts_.exePath();
    if (!exe) return "no executable path: " + exe.error().message;
    const std::string sibling = siblingAppPath(fs::path(*exe).parent_path().string(), *app);
    std::lock_guard lk(mu_);  // one launch at a time: two quick clicks start one after the other
    auto pid =
        fileExists(sibling) ? opts_.spawn(sibling, {}) : opts_.spawn(*exe, {"--app", std::string(suite::key(*app))});
    if (!pid) return "launch failed: " + pid.error().message;
    log::printf("[suite] launched {} (pid {})", suite::identity(*app).Name, *pid);
    return "ok";
}

std::string SuiteService::AppInfo() const {
    const auto& id = suite::identity(app_);
    nlohmann::ordered_json j;
    j["app"] = std::string(suite::key(app_));
    j["name"] = std::string(id.Name);
    j["slug"] = std::string(id.Slug);
    return json::encode(j, {.trailingNewline = false});
}

Service SuiteService::service() {
    Service s;
    s.name = "SuiteService";
    s.methods.push_back({"LaunchApp",
                         1,
                         [this](const nlohmann::json& a) -> Result<nlohmann::json> {
                             if (!a[0].is_string()) return Error("LaunchApp takes a text");
                             return nlohmann::json(LaunchApp(a[0].get<std::string>()));
                         },
                         {}});
    s.methods.push_back({"AppInfo",
                         0,
                         [this](const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json(AppInfo()); },
                         {}});
    return s;
}

namespace {

// The runtime the shell injects at document start: the embedded copy.
std::string suiteRuntimeScript() {
    const auto* f = web::assets::All().find("js/desktop-runtime.js");
    return f ? std::string(f->data) : std::string();
}

// The update checker. A build made for the tests may point it at a loopback feed with its own
// key and an earlier first check.
Result<std::unique_ptr<updater::UpdateService>> makeUpdateService(const TestHooks* hooks) {
    updater::UpdateOptions o;
    o.feedURL = updater::defaultFeedURL();
    o.publicKey = updater::embeddedPublicKey();
    o.currentVersion = config::Version;
    o.suiteDir = [] { return suite::SuiteDir(); };
    if (hooks) {
        if (!hooks->updateFeed.empty()) o.feedURL = hooks->updateFeed;
        if (!hooks->updateKey.empty()) o.publicKey = hooks->updateKey;
        if (!hooks->version.empty()) o.currentVersion = hooks->version;
        if (hooks->updateFirstCheck) o.firstCheck = *hooks->updateFirstCheck;
    }
    return updater::UpdateService::create(std::move(o));
}

// The badge engine is rebuilt when the core is replaced, while the event stream and the window
// use it from their threads: every use takes a copy under the lock.
class EngineSlot {
public:
    void set(std::shared_ptr<badges::Engine> e) {
        std::lock_guard lk(mu_);
        engine_ = std::move(e);
    }
    std::shared_ptr<badges::Engine> get() {
        std::lock_guard lk(mu_);
        return engine_;
    }

private:
    std::mutex mu_;  // guards engine_
    std::shared_ptr<badges::Engine> engine_;
};

}  // namespace

namespace {

// One run of a suite window, in the order runSuiteHosted takes its steps. Members are declared in
// the order they are made, so a run that ends early takes down what it made in reverse.
class SuiteRun {
public:
    explicit SuiteRun(const SuiteRunOptions& opts)
        : opts_(opts),
          app_(opts.app),
          id_(suite::identity(opts.app)),
          instanceURL_(opts.instanceURL),
          core_(opts.core),
          coreStarting_(static_cast<bool>(opts.awaitCore)) {}

    // The proxy, with the core token only for the core itself: exactly http://127.0.0.1:<its
    // port>. With the core still starting it is made once the core is there.
    Status makeProxy() {
        log::printf("[suite] {} (hosted mode → {}) starting", id_.Name, instanceURL_);
        if (core_) {
            coreToken_ = hosted::CoreTokenFor(instanceURL_, *core_);
        } else if (auto info = localcore::LoadInfo(); info && *info) {
            coreToken_ = hosted::CoreTokenFor(instanceURL_, **info);
        }
        auto made = hosted::Handler::NewHandlerWithCoreToken(instanceURL_, id_.Slug, coreToken_);
        if (!made) return Error("hosted handler: " + made.error().message);
        proxy_ = std::move(*made);
        return Status::Ok();
    }
    Status makeProxyUnlessTheCoreStarts() { return coreStarting_ ? Status::Ok() : makeProxy(); }

    // The shell first: the services below hold on to it. The window's requests reach the proxy
    // once the window loop runs, by which time it is set.
    Status startShell() {
        proxySlot_ = std::make_shared<std::shared_ptr<hosted::Handler>>(proxy_);
        ShellOptions shellOpts;
        shellOpts.appName = std::string(id_.Name);
        shellOpts.iconPNG = std::string(AppIconPNG(id_.Slug));
        shellOpts.assets = [slot = proxySlot_](http::Request& r, http::ResponseWriter& w) {
            if (*slot) (*slot)->ServeHTTP(r, w);
            else w.writeHeader(503);
        };
        shellOpts.runtimeScript = suiteRuntimeScript();
        shellOpts.driverSocket = driverSocketFor(opts_.hooks, id_.Slug);
        startMark("suite: shell creating");
        auto shellMade = opts_.shells(std::move(shellOpts));
        startMark("suite: shell created");
        if (!shellMade) {
            if (coreStarting_) (void)opts_.awaitCore();  // the core started for this window is left running
            return Error("window shell: " + shellMade.error().message);
        }
        shell_ = std::move(*shellMade);
        return Status::Ok();
    }

    // One window per application: a second launch brings the first to the front and ends. False
    // when this launch is that second one.
    bool holdSingleInstance() {
        auto dir = suite::SuiteDir();
        WindowShell* s = shell_.get();
        auto held = shell_->holdSingleInstance(std::string(id_.SingleID), dir ? *dir : std::string(), [s] {
            log::write("[suite] second instance launch — focusing");
            focusMainWindow(*s);
        });
        if (!held) {
            log::printf("[suite] single-instance lock: {} — running without it", held.error().message);
        } else if (!*held) {
            log::printf("[suite] {} is already running — brought it to the front", id_.Name);
            if (coreStarting_) (void)opts_.awaitCore();
            return false;
        }
        startMark("suite: single instance held");
        return true;
    }

    void chooseStartPath() {
        if (auto session = suite::LoadSession(); session) startPath_ = suiteStartPath(app_, *session);
    }

    // Local mode with the core still starting: the window (and with it the web view's processes)
    // comes up meanwhile; its first request waits for the main loop, which runs after this.
    Status awaitStartingCore() {
        if (!coreStarting_) return Status::Ok();
        createWindow();
        auto ready = opts_.awaitCore();
        startMark("suite: core ready");
        if (!ready) return Error("local core: " + ready.error().message);
        core_ = *ready;
        instanceURL_ = localcore::Addr(*core_);
        if (Status st = makeProxy(); !st) return st;
        *proxySlot_ = proxy_;
        return Status::Ok();
    }

    // The event stream and the page-script services.
    Status startServices() {
        sse_ = std::make_shared<hosted::SSEClient>(
            proxy_->BaseURL(), [proxy = proxy_] { return proxy->Token(); }, coreToken_);
        suiteService_ = std::make_unique<SuiteService>(app_, *shell_);
        windows_ = std::make_unique<WindowService>(*shell_);
        UploadOptions uploadOpts;
        uploadOpts.baseURL = proxy_->BaseURL();
        uploadOpts.session = [proxy = proxy_] { return proxy->Token(); };
        uploadOpts.coreToken = coreToken_;
        uploads_ = std::make_unique<UploadService>(std::move(uploadOpts));
        auto updates = makeUpdateService(opts_.hooks);
        if (!updates) return updates.error();
        updates_ = std::move(*updates);
        shell_->registerService(suiteService_->service());
        shell_->registerService(windows_->service());
        shell_->registerService(uploads_->service());
        shell_->registerService(updates_->service());

        notify_ = std::make_unique<NotifyService>(*shell_, SystemClock::instance());
        shell_->registerService(notify_->service());
        SetProcessNotifyService(notify_.get());

        updates_->SetEmitter(shell_.get());
        return Status::Ok();
    }

    // The badge engine, and the window's moves to another server (a new core, or the address
    // the person chose): the proxy, the event stream, the uploads and a new badge engine follow.
    void followMoves() {
        engines_ = std::make_shared<EngineSlot>();
        engines_->set(badges::newBadgeEngine(app_, *proxy_));
        // Set on the main thread at the first runtime-ready event; a replaced engine starts at
        // once when the window already shows a page.
        pageLoaded_ = std::make_shared<std::atomic<bool>>(false);
        auto moveTo = [proxy = proxy_, sse = sse_, engines = engines_, pageLoaded = pageLoaded_, app = app_,
                       s = shell_.get(), up = uploads_.get()](const std::string& addr, const std::string& token) {
            if (Status st = proxy->Retarget(addr, token); !st)
                log::printf("[suite] new address: {}", st.error().message);
            sse->Retarget(addr, token);
            up->SetBaseURL(addr);
            up->SetCoreToken(token);
            if (auto old = engines->get()) old->Stop();
            auto engine = badges::newBadgeEngine(app, *proxy);
            engines->set(engine);
            if (pageLoaded->load()) badges::startBadgeEngine(engine, app, s, *proxy);
        };
        if (core_) {
            // Local mode: the window's keep-alive, and its way to a new core when this one is gone.
            CoreLink::Options linkOpts;
            linkOpts.pingEvery = opts_.corePingEvery;
            coreLink_ = std::make_unique<CoreLink>(
                *core_, [moveTo](const localcore::Info& next) { moveTo(localcore::Addr(next), next.token); }, linkOpts);
            CoreLink* link = coreLink_.get();
            proxy_->onUnreachable([link] { link->Suspect(); });
            sse_->onStreamError([link, down = streamDown()](const Error& e) {
                link->Suspect();
                down(e);
            });
        } else {
            sse_->onStreamError(streamDown());
            // A hosted window whose instance cannot be shown offers another address.
            proxy_->onAddressChange([moveTo](const std::string& addr) {
                std::string token;
                if (auto info = localcore::LoadInfo(); info && *info) token = hosted::CoreTokenFor(addr, **info);
                moveTo(addr, token);
            });
        }
    }

    // The page's live indicator follows the window's own stream: a failed or ended stream says
    // so at once (the client's next "connected" turns it back on).
    std::function<void(const Error&)> streamDown() {
        return [s = shell_.get()](const Error&) { s->emit("qv:sse:disconnected", hosted::BridgePayload("", "")); };
    }

    // The event stream's thread feeds the badges and the page; the engine starts at the main
    // window's first ready page.
    void startEvents() {
        events_ = std::thread([sse = sse_, engines = engines_, s = shell_.get()] {
            sse->Run([&](const std::string& type, const std::string& data) {
                if (auto payload = hosted::ParseEventPayload(data))
                    if (auto engine = engines->get()) engine->HandleSSE(type, *payload);
                s->emit("qv:sse:" + type, hosted::BridgePayload(type, data));
            });
        });
        shell_->onRuntimeReady([engines = engines_, pageLoaded = pageLoaded_, app = app_, proxy = proxy_,
                                s = shell_.get()](const std::string& window) {
            if (window != "main") return;
            startMark("suite: runtime ready");
            pageLoaded->store(true);
            badges::startBadgeEngine(engines->get(), app, s, *proxy);
        });
    }

    // The window (unless made while the core started) and its loop, until it ends.
    Status runWindow() {
        if (!created_) createWindow();
        return *created_ ? shell_->run() : *created_;
    }

    // The event stream, then the badge engine, then the update checker; the shell before the
    // services its calls may still use.
    void stop() {
        sse_->Stop();
        events_.join();
        coreLink_.reset();
        proxy_->onAddressChange(nullptr);  // its hook holds the proxy
        if (auto engine = engines_->get()) engine->Stop();
        updates_->Stop();
        shell_->onRuntimeReady(nullptr);
        SetProcessNotifyService(nullptr);
        shell_.reset();  // joins the service calls that may still use the services
        notify_.reset();
        uploads_.reset();
        windows_.reset();
        suiteService_.reset();
    }

    // The window's own failure, over the loop's status.
    Status outcome(Status loop) const {
        if (!*created_) return Error("window: " + created_->error().message);
        return loop;
    }

private:
    void createWindow() {
        startMark("suite: window creating");
        created_ = shell_->createWindow(suiteWindowOptions(app_, startPath_));
        startMark("suite: window created");
    }

    const SuiteRunOptions& opts_;
    const suite::App app_;
    const suite::Identity& id_;
    std::string instanceURL_;
    std::optional<localcore::Info> core_;
    const bool coreStarting_;

    std::shared_ptr<hosted::Handler> proxy_;
    std::string coreToken_;
    std::shared_ptr<std::shared_ptr<hosted::Handler>> proxySlot_;
    std::unique_ptr<WindowShell> shell_;
    std::string startPath_ = "/";
    std::optional<Status> created_;
    std::shared_ptr<hosted::SSEClient> sse_;
    std::unique_ptr<SuiteService> suiteService_;
    std::unique_ptr<WindowService> windows_;
    std::unique_ptr<UploadService> uploads_;
    std::unique_ptr<updater::UpdateService> updates_;
    std::unique_ptr<NotifyService> notify_;
    std::shared_ptr<EngineSlot> engines_;
    std::shared_ptr<std::atomic<bool>> pageLoaded_;
    std::unique_ptr<CoreLink> coreLink_;
    std::thread events_;
};

}  // namespace

Status runSuiteHosted(const SuiteRunOptions& opts) {
    SuiteRun run(opts);
    if (Status st = run.makeProxyUnlessTheCoreStarts(); !st) return st;
    if (Status st = run.startShell(); !st) return st;
    if (!run.holdSingleInstance()) return Status::Ok();
    run.chooseStartPath();
    if (Status st = run.awaitStartingCore(); !st) return st;
    if (Status st = run.startServices(); !st) return st;
    run.followMoves();
    run.startEvents();
    Status loop = run.runWindow();
    run.stop();
    return run.outcome(std::move(loop));
}

}  // namespace qv::desktop
