#include "desktop/modes/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "desktop/data/datadir.hpp"
#include "desktop/data/files.hpp"
#include "desktop/hosted/handler.hpp"
#include "desktop/localcore/localcore.hpp"
#include "desktop/modes/chooser.hpp"
#include "desktop/modes/desktop_mode.hpp"
#include "desktop/modes/suite_runner.hpp"
#include "desktop/process/fd_limit.hpp"
#include "desktop/process/handoff.hpp"
#include "desktop/process/spawn.hpp"
#include "desktop/process/start_trace.hpp"
#include "util/log.hpp"

namespace qv::desktop {

namespace {

int runCore(std::chrono::system_clock::time_point entered) {
    // Blocked before any thread exists so that only the core's own poll receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const std::string dataDir = DataDir();
    if (Status st = makeDataDir(dataDir); !st)
        fatal("[core] cannot create data dir " + dataDir + ": " + st.error().message);
    setupDesktopLogging(dataDir, suite::App::Mail);
    startMark("launcher: entered", entered);
    // A new secret goes to the disk while the store is made: nothing is signed or sealed with it
    // before the core announces itself, which waits for it.
    const std::string secretPath = (std::filesystem::path(dataDir) / "secret.key").string();
    auto secret = loadOrCreateSecret(secretPath, Durability::Unsynced);
    if (!secret) fatal("[desktop] could not persist secret: " + secret.error().message);
    auto secretOnDisk = std::async(std::launch::async, [secretPath] { return syncToDisk(secretPath); });
    localcore::RunOptions opts;
    opts.handleSignals = true;
    opts.beforeAnnounce = [&secretOnDisk]() -> Status {
        if (Status st = secretOnDisk.get(); !st) return Error("could not persist secret: " + st.error().message);
        return Status::Ok();
    };
    if (Status st = localcore::Run(dataDir, *secret, opts); !st) fatal("[core] " + st.error().message);
    return 0;
}

[[noreturn]] void updateRelaunched() {
    log::write("[update] APPLY-TEST RELAUNCH MARKER — full chain OK");
    if (auto dir = suite::SuiteDir()) {
        std::string path = (std::filesystem::path(*dir) / "apply-test-relaunched.txt").string();
        (void)writeFileAtomic(path, "relaunched " + localRFC3339Now(), 0600);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::exit(0);
}

// Window modes this build cannot run say so and end.
int notYetAvailable(const Decision& d) {
    const char* what = "";
    switch (d.mode) {
        case Mode::SuiteHosted:
            what = "[suite] suite applications against a hosted instance are";
            break;
        case Mode::SuiteLocal:
            what = "[suite] suite applications against the local core are";
            break;
        case Mode::Chooser:
            what = "[suite] the first-run chooser is";
            break;
        case Mode::Desktop:
            what = "[desktop] the single-process desktop window is";
            break;
        case Mode::Core:
            break;
    }
    log::printf("{} not available in this build; run `quorvane --core` for the headless local core", what);
    return 2;
}

// The chosen mode opens as the page announces: once the chooser's window is gone, the process
// becomes itself again with its original arguments and decides anew from the suite file.
void restartSelf(char** argv) {
    log::write("[suite] restarting to open the chosen mode");
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);  // the exec'd process keeps the mask
    ::execv("/proc/self/exe", argv);
    const int err = errno;
    log::write(std::string("[suite] restart failed: ") + std::strerror(err) + " — start the app again");
}

// The chooser's window; after a choice the process starts again into the chosen mode.
int chooseAndRestart(suite::App app, ShellFactory shells, char** argv, const TestHooks* hooks,
                     hosted::ChooserPrefill prefill = {}) {
    ChooserRunOptions opts;
    opts.app = app;
    opts.prefill = std::move(prefill);
    // The chosen mode starts beside the chooser, whose window stays until the new one is up.
    auto started = std::make_shared<std::atomic<bool>>(false);
    opts.startChosen = [argv, started]() -> Result<int> {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
        std::vector<std::string> args;
        for (char** a = argv; *a; ++a) args.emplace_back(*a);
        auto pid =
            spawnSuccessor("/proc/self/exe", args, fds[1], {std::string(kHandoffEnv) + "=" + std::to_string(fds[1])});
        ::close(fds[1]);
        if (!pid) {
            ::close(fds[0]);
            return pid.error();
        }
        log::printf("[suite] opening the chosen mode (pid {})", *pid);
        *started = true;
        return fds[0];
    };
    opts.shells = std::move(shells);
    opts.hooks = hooks;
    auto chosen = runFirstRunChooser(opts);
    if (!chosen) fatal("[suite] first-run: " + chosen.error().message);
    if (*chosen && !*started) restartSelf(argv);
    return 0;
}

int runChooser(suite::App app, ShellFactory shells, char** argv, const TestHooks* hooks) {
    setupDesktopLogging(suiteDataDir().value_or(std::string(".")), app);
    return chooseAndRestart(app, std::move(shells), argv, hooks);
}

}  // namespace

Args ParseArgs(const std::vector<std::string>& argv) {
    Args a;
    if (!argv.empty()) a.app = suite::FromExeName(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const bool hasValue = i + 1 < argv.size();
        if (arg == "--app" && hasValue) {
            auto app = suite::ParseApp(argv[++i]);
            if (!app) {
                a.now = Args::Now::BadApp;
                a.badApp = app.error().message;
                return a;
            }
            a.app = *app;
        } else if (arg == "--core") {
            a.core = true;
        } else if (arg == "--suite-hosted" && hasValue) {
            a.hostedURL = argv[++i];
        } else if (arg == "--update-apply-test") {
            a.now = Args::Now::UpdateApplyTest;
            return a;
        } else if (arg == "--update-relaunched") {
            a.now = Args::Now::UpdateRelaunched;
            return a;
        }
    }
    return a;
}

Decision DecideMode(const Args& args, const std::function<std::optional<suite::Config>()>& loadSuite,
                    const std::function<bool()>& hasLocal) {
    if (args.core) return {Mode::Core, {}};
    std::optional<suite::Config> file = loadSuite();
    if (args.hostedURL) return {Mode::SuiteHosted, *args.hostedURL};
    if (file) {
        if (file->connection.mode == "hosted") return {Mode::SuiteHosted, file->connection.instance_url};
        if (file->connection.mode == "local") {
            if (args.app != suite::App::Chat) return {Mode::SuiteLocal, {}};
            return {Mode::Desktop, {}, true};
        }
        return {Mode::Desktop, {}};
    }
    if (hasLocal()) return {Mode::Desktop, {}};
    return {Mode::Chooser, {}};
}

int Launch(int argc, char** argv, ShellFactory shells, const TestHooks* hooks) {
    // Everything before it is the process's own start: the image and its libraries loaded.
    const auto entered = std::chrono::system_clock::now();
    // Each watched account keeps a connection open: the default soft limit (1,024) would end
    // the process's room for sockets at a few hundred accounts.
    if (auto lim = RaiseOpenFileLimit(); !lim) log::write("[core] " + lim.error().message);
    if (size_t n = reapInheritedChildren(); n > 0)
        log::printf("[desktop] {} processes left by the previous start are reaped as they end", n);
    takeHandoff();
    Args args = ParseArgs(std::vector<std::string>(argv, argv + argc));
    switch (args.now) {
        case Args::Now::BadApp:
            fatal("[suite] " + args.badApp);
        case Args::Now::UpdateApplyTest:
            fatal("[update-apply-test] apply path is Windows-only (cmd script)");
        case Args::Now::UpdateRelaunched:
            updateRelaunched();
        case Args::Now::None:
            break;
    }
    Decision d = DecideMode(
        args,
        [] {
            auto file = suite::LoadConfig();
            return file ? *file : std::nullopt;
        },
        [] { return hasLocalData(DataDir()); });
    if (d.mode == Mode::Core) return runCore(entered);
    if (d.mode == Mode::Chooser && shells) return runChooser(args.app, std::move(shells), argv, hooks);
    if (d.mode == Mode::SuiteHosted && shells) {
        setupDesktopLogging(suiteDataDir().value_or(std::string(".")), args.app);
        // A suite file in hosted mode without a usable address (an empty one, say) still opens
        // a window: the chooser's, whose address form saves one and opens it.
        if (Status usable = hosted::CheckInstanceAddress(d.instanceURL); !usable) {
            log::printf("[suite] hosted mode: {} \u2014 asking for the address", usable.error().message);
            std::string why = usable.error().message;
            if (why.rfind("instance address: ", 0) == 0) why.erase(0, 18);
            return chooseAndRestart(args.app, std::move(shells), argv, hooks, {d.instanceURL, why});
        }
        SuiteRunOptions run;
        run.app = args.app;
        run.instanceURL = d.instanceURL;
        run.shells = std::move(shells);
        run.hooks = hooks;
        if (Status st = runSuiteHosted(run); !st) fatal("[suite] hosted mode failed: " + st.error().message);
        return 0;
    }
    if (d.mode == Mode::SuiteLocal && shells) {
        setupDesktopLogging(suiteDataDir().value_or(std::string(".")), args.app);
        startMark("launcher: entered", entered);
        startMark("suite: launcher");
        // The core is found or started while GTK and the web view start up on this thread.
        auto ensured = std::make_shared<std::future<Result<localcore::Info>>>(
            std::async(std::launch::async, [] { return localcore::EnsureRunning(); }));
        SuiteRunOptions run;
        run.app = args.app;
        run.shells = std::move(shells);
        run.hooks = hooks;
        run.awaitCore = [ensured, app = args.app]() -> Result<localcore::Info> {
            auto core = ensured->get();
            if (!core) fatal("[suite] local core: " + core.error().message);
            // The window pings the core every 20 s from here on (and finds a new one when it dies).
            log::printf("[suite] {} (local mode → core {}) starting", suite::identity(app).Name,
                        localcore::Addr(*core));
            return core;
        };
        if (Status st = runSuiteHosted(run); !st) fatal("[suite] local mode failed: " + st.error().message);
        return 0;
    }
    if (d.mode == Mode::Desktop && shells) {
        DesktopRunOptions opts;
        opts.app = args.app;
        opts.shells = std::move(shells);
        opts.hooks = hooks;
        opts.besideCore = d.besideCore;
        opts.launched = entered;
        return runDesktop(opts);
    }
    return notYetAvailable(d);
}

}  // namespace qv::desktop
