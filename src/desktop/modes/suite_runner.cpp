#include "desktop/modes/suite_runner.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.hpp"
#include "desktop/app_icon.hpp"
#include "desktop/badges/engine.hpp"
#include "desktop/core_link.hpp"
#include "desktop/hosted/handler.hpp"
#include "desktop/hosted/sse_client.hpp"
#include "desktop/modes/desktop_mode.hpp"
#include "desktop/notify.hpp"
#include "desktop/spawn.hpp"
#include "desktop/start_trace.hpp"
#include "desktop/updater/update_service.hpp"
#include "desktop/upload_service.hpp"
#include "desktop/window_service.hpp"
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

Status runSuiteHosted(const SuiteRunOptions& opts) {
    const suite::App app = opts.app;
    const auto& id = suite::identity(app);
    std::string instanceURL = opts.instanceURL;
    std::optional<localcore::Info> core = opts.core;
    const bool coreStarting = static_cast<bool>(opts.awaitCore);

    // The proxy, with the core token only for the core itself: exactly http://127.0.0.1:<its port>.
    std::shared_ptr<hosted::Handler> proxy;
    std::string coreToken;
    auto makeProxy = [&]() -> Status {
        log::printf("[suite] {} (hosted mode → {}) starting", id.Name, instanceURL);
        if (core) {
            coreToken = hosted::CoreTokenFor(instanceURL, *core);
        } else if (auto info = localcore::LoadInfo(); info && *info) {
            coreToken = hosted::CoreTokenFor(instanceURL, **info);
        }
        auto made = hosted::Handler::NewHandlerWithCoreToken(instanceURL, id.Slug, coreToken);
        if (!made) return Error("hosted handler: " + made.error().message);
        proxy = std::move(*made);
        return Status::Ok();
    };
    if (!coreStarting)
        if (Status st = makeProxy(); !st) return st;

    // The window's requests reach the proxy once the window loop runs, by which time it is set.
    auto proxySlot = std::make_shared<std::shared_ptr<hosted::Handler>>(proxy);

    // The shell first: the services below hold on to it.
    ShellOptions shellOpts;
    shellOpts.appName = std::string(id.Name);
    shellOpts.iconPNG = std::string(AppIconPNG(id.Slug));
    shellOpts.assets = [proxySlot](http::Request& r, http::ResponseWriter& w) {
        if (*proxySlot) (*proxySlot)->ServeHTTP(r, w);
        else w.writeHeader(503);
    };
    shellOpts.runtimeScript = suiteRuntimeScript();
    shellOpts.driverSocket = driverSocketFor(opts.hooks, id.Slug);
    startMark("suite: shell creating");
    auto shellMade = opts.shells(std::move(shellOpts));
    startMark("suite: shell created");
    if (!shellMade) {
        if (coreStarting) (void)opts.awaitCore();  // the core started for this window is left running
        return Error("window shell: " + shellMade.error().message);
    }
    std::unique_ptr<WindowShell> shell = std::move(*shellMade);

    // One window per application: a second launch brings the first to the front and ends.
    {
        auto dir = suite::SuiteDir();
        WindowShell* s = shell.get();
        auto held = shell->holdSingleInstance(std::string(id.SingleID), dir ? *dir : std::string(), [s] {
            log::write("[suite] second instance launch — focusing");
            focusMainWindow(*s);
        });
        if (!held) {
            log::printf("[suite] single-instance lock: {} — running without it", held.error().message);
        } else if (!*held) {
            log::printf("[suite] {} is already running — brought it to the front", id.Name);
            if (coreStarting) (void)opts.awaitCore();
            return Status::Ok();
        }
    }
    startMark("suite: single instance held");

    std::string startPath = "/";
    if (auto session = suite::LoadSession(); session) startPath = suiteStartPath(app, *session);

    // Local mode with the core still starting: the window (and with it the web view's processes)
    // comes up meanwhile; its first request waits for the main loop, which runs after this.
    std::optional<Status> created;
    if (coreStarting) {
        startMark("suite: window creating");
        created = shell->createWindow(suiteWindowOptions(app, startPath));
        startMark("suite: window created");
        auto ready = opts.awaitCore();
        startMark("suite: core ready");
        if (!ready) return Error("local core: " + ready.error().message);
        core = *ready;
        instanceURL = localcore::Addr(*core);
        if (Status st = makeProxy(); !st) return st;
        *proxySlot = proxy;
    }

    auto sse = std::make_shared<hosted::SSEClient>(
        proxy->BaseURL(), [proxy] { return proxy->Token(); }, coreToken);

    auto suiteService = std::make_unique<SuiteService>(app, *shell);
    auto windows = std::make_unique<WindowService>(*shell);
    UploadOptions uploadOpts;
    uploadOpts.baseURL = proxy->BaseURL();
    uploadOpts.session = [proxy] { return proxy->Token(); };
    uploadOpts.coreToken = coreToken;
    auto uploads = std::make_unique<UploadService>(std::move(uploadOpts));
    auto updates = makeUpdateService(opts.hooks);
    if (!updates) return updates.error();
    shell->registerService(suiteService->service());
    shell->registerService(windows->service());
    shell->registerService(uploads->service());
    shell->registerService((*updates)->service());

    auto notify = std::make_unique<NotifyService>(*shell, SystemClock::instance());
    shell->registerService(notify->service());
    SetProcessNotifyService(notify.get());

    (*updates)->SetEmitter(shell.get());

    auto engines = std::make_shared<EngineSlot>();
    engines->set(badges::newBadgeEngine(app, *proxy));
    // Set on the main thread at the first runtime-ready event; a replaced engine starts at once
    // when the window already shows a page.
    auto pageLoaded = std::make_shared<std::atomic<bool>>(false);

    // The window moves to another server (a new core, or the address the person chose): the
    // proxy, the event stream, the uploads and a new badge engine follow.
    auto moveTo = [proxy, sse, engines, pageLoaded, app, s = shell.get(), up = uploads.get()](
                      const std::string& addr, const std::string& token) {
        if (Status st = proxy->Retarget(addr, token); !st) log::printf("[suite] new address: {}", st.error().message);
        sse->Retarget(addr, token);
        up->SetBaseURL(addr);
        up->SetCoreToken(token);
        if (auto old = engines->get()) old->Stop();
        auto engine = badges::newBadgeEngine(app, *proxy);
        engines->set(engine);
        if (pageLoaded->load()) badges::startBadgeEngine(engine, app, s, *proxy);
    };

    // Local mode: the window's keep-alive, and its way to a new core when this one is gone.
    std::unique_ptr<CoreLink> coreLink;
    if (core) {
        CoreLink::Options linkOpts;
        linkOpts.pingEvery = opts.corePingEvery;
        coreLink = std::make_unique<CoreLink>(
            *core, [moveTo](const localcore::Info& next) { moveTo(localcore::Addr(next), next.token); }, linkOpts);
        CoreLink* link = coreLink.get();
        proxy->onUnreachable([link] { link->Suspect(); });
        sse->onStreamError([link](const Error&) { link->Suspect(); });
    } else {
        // A hosted window whose instance cannot be shown offers another address.
        proxy->onAddressChange([moveTo](const std::string& addr) {
            std::string token;
            if (auto info = localcore::LoadInfo(); info && *info) token = hosted::CoreTokenFor(addr, **info);
            moveTo(addr, token);
        });
    }

    std::thread events([sse, engines, s = shell.get()] {
        sse->Run([&](const std::string& type, const std::string& data) {
            if (auto payload = hosted::ParseEventPayload(data))
                if (auto engine = engines->get()) engine->HandleSSE(type, *payload);
            s->emit("qv:sse:" + type, hosted::BridgePayload(type, data));
        });
    });

    shell->onRuntimeReady([engines, pageLoaded, app, proxy, s = shell.get()](const std::string& window) {
        if (window != "main") return;
        startMark("suite: runtime ready");
        pageLoaded->store(true);
        badges::startBadgeEngine(engines->get(), app, s, *proxy);
    });
    if (!created) {
        startMark("suite: window creating");
        created = shell->createWindow(suiteWindowOptions(app, startPath));
        startMark("suite: window created");
    }

    Status loop = *created ? shell->run() : *created;

    // Teardown: the event stream, then the badge engine, then the update checker.
    sse->Stop();
    events.join();
    coreLink.reset();
    proxy->onAddressChange(nullptr);  // its hook holds the proxy
    if (auto engine = engines->get()) engine->Stop();
    (*updates)->Stop();
    shell->onRuntimeReady(nullptr);
    SetProcessNotifyService(nullptr);
    shell.reset();  // joins the service calls that may still use the services
    notify.reset();
    uploads.reset();
    windows.reset();
    suiteService.reset();
    if (!*created) return Error("window: " + created->error().message);
    return loop;
}

}  // namespace qv::desktop
