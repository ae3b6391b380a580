// The core process's body: assembly, the gate, core.json and the idle stop.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "app/background.hpp"
#include "config/config.hpp"
#include "desktop/data/datadir.hpp"
#include "desktop/data/mailconfig.hpp"
#include "desktop/localcore/localcore.hpp"
#include "desktop/process/start_trace.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace qv::desktop::localcore {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHealthBody = R"({"ok":true})";

// The stop request shared by the idle watcher and the signal poll.
class StopLatch {
public:
    void request() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }
    // True when a stop was requested within `d`.
    bool waitFor(std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [&] { return stopped_; });
    }

private:
    std::mutex mu_;  // guards stopped_
    std::condition_variable cv_;
    bool stopped_ = false;
};

// Threads that libraries start while loading (before main can block anything) may take the
// signal instead of the poll below: a handler makes that harmless and is read here too.
std::atomic<int> caughtSignal{0};
void onStopSignal(int sig) { caughtSignal.store(sig); }

void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForStop(StopLatch& latch, bool handleSignals) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    while (!latch.waitFor(std::chrono::milliseconds(200))) {
        if (!handleSignals) continue;
        timespec none{0, 0};
        int sig = ::sigtimedwait(&set, nullptr, &none);
        if (sig <= 0) sig = caughtSignal.exchange(0);
        if (sig > 0) {
            log::printf("core received {} — shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
            latch.request();
        }
    }
}

// core.json goes only while it still names this core: a core started after us owns it now.
void removeOwnInfo(const Info& mine) {
    auto info = LoadInfo();
    if (!info || !*info) return;
    if ((*info)->pid != mine.pid || (*info)->token != mine.token) return;
    if (auto path = Path()) ::unlink(path->c_str());
}

void closeStore(store::Handle& store) { store.reset()->close(); }

}  // namespace

bool idleExpired(Time now, int64_t stampSeconds, std::chrono::seconds limit) {
    return now - unixSeconds(stampSeconds) > limit;
}

http::Handler gateHandler(std::string token, ActivityStamp& stamp, const Clock& clock, http::Handler inner) {
    return [token = std::move(token), &stamp, &clock, inner = std::move(inner)](http::Request& r,
                                                                                http::ResponseWriter& w) {
        if (!crypto::constantTimeEquals(r.headers.get(kTokenHeader), token)) {
            http::writeError(w, 401, "unauthorized");
            return;
        }
        stamp.store(toUnixSeconds(clock.now()));
        if (r.path == "/core/health" || r.path == "/core/ping") {
            w.header().set("Content-Type", "application/json");
            w.writeHeader(200);
            w.write(kHealthBody);
            return;
        }
        inner(r, w);
    };
}

Status Run(const std::string& dataDir, const std::string& secret, const RunOptions& opts) {
    const Clock& clock = opts.clock ? *opts.clock : SystemClock::instance();
    if (opts.handleSignals) installStopHandlers();
    log::setPrefix("[core] ");
    log::printf("core starting (pid {}, data {})", ::getpid(), dataDir);
    startMark("core: starting");

    setStoreEnvironment(dataDir, secret);
    settleWorkingFolder();

    auto cfg = config::Load();
    app::Options appOpts;
    appOpts.store = std::make_shared<store::Handle>();
    const std::shared_ptr<store::Handle> store = appOpts.store;
    app::Services services = opts.services ? opts.services() : app::defaultServices(appOpts.env);
    // The suite's local mode asks for the mail server on the core's sign-in page, as the
    // single-process desktop does on its own; a core whose environment names the IMAP server
    // (a server operator's, the tests') keeps that one and signs in at once.
    const bool mailServerGiven = !config::getEnv(config::processEnv(), "IMAP_HOST", "").empty();
    if (!services.newDesktopConfigHandler && !mailServerGiven) services.newDesktopConfigHandler = newMailConfigHandler;
    auto built = app::NewDesktop(cfg, dataDir, std::move(services), appOpts);
    if (!built) {
        closeStore(*store);
        return built.error().wrap("core app");
    }
    std::unique_ptr<app::App> server = std::move(*built);
    startMark("core: assembled");
    // Every way out from here: the assembled server stops last, then its threads end and the
    // store closes.
    auto finish = [&server, &store](Status outcome) {
        server->Stop();
        server.reset();
        closeStore(*store);
        return outcome;
    };

    Info mine;
    mine.pid = ::getpid();
    mine.token = crypto::randomHex(24);
    ActivityStamp stamp{toUnixSeconds(clock.now())};

    http::ServerOptions serverOpts = server->serverOptions();
    http::Server listener(std::move(serverOpts), gateHandler(mine.token, stamp, clock, server->Handler));
    auto port = listener.start();
    if (!port) return finish(port.error());
    mine.port = *port;
    mine.started = clock.now();
    if (opts.beforeAnnounce) {
        if (Status st = opts.beforeAnnounce(); !st) {
            listener.stop();
            return finish(st);
        }
    }

    if (Status st = writeInfo(mine); !st) {
        listener.stop();
        return finish(st);
    }
    log::printf("core listening on 127.0.0.1:{} (discovery written)", mine.port);
    startMark("core: listening");
    stamp.store(toUnixSeconds(clock.now()));

    StopLatch latch;
    std::stop_source watcherStop;
    app::Background watcher;
    watcher.spawn([&, tok = watcherStop.get_token()] {
        // The stored-password key is derived lazily to keep it off the start; derived here, once
        // the core is announced, the first sign-in or sync does not wait for it.
        (void)cfg->EncryptionKey.value();
        while (app::sleepFor(tok, opts.watchEvery)) {
            if (idleExpired(clock.now(), stamp.load(), opts.idleLimit)) {
                log::printf("core idle {} s — shutting down", opts.idleLimit.count());
                latch.request();
                return;
            }
        }
    });

    waitForStop(latch, opts.handleSignals);
    listener.stop();
    watcherStop.request_stop();
    watcher.join();
    log::printf("core exited");
    removeOwnInfo(mine);
    return finish(Status::Ok());
}

}  // namespace qv::desktop::localcore
