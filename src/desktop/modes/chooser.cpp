/*
 * Runs a window whose page asks for a mode, blocking the calling thread in the window loop until
 * that ends. The page's callback puts the answer in a slot shared with a waiter thread, which
 * wakes, tries to start the successor process, waits for its signal or for a short pause, and then
 * asks the shell to quit. When the loop ends first, closing the slot and the write end of a pipe
 * releases the waiter, so it can be joined before the shell is destroyed.
 */
#include "desktop/modes/chooser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/env.hpp"
#include "desktop/hosted/firstrun.hpp"
#include "desktop/icons/app_icon.hpp"
#include "desktop/process/start_trace.hpp"
#include "util/log.hpp"

namespace qv::desktop {

namespace {

// One slot: the first choice stays, later ones are dropped; close() ends the wait without one.
class ChoiceSlot {
public:
    void put(const std::string& mode) {
        std::lock_guard lk(mu_);
        if (!mode_) mode_ = mode;
        cv_.notify_all();
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    std::optional<std::string> wait() {
        std::unique_lock lk(mu_);
        // The predicate is tested before sleeping, so a put() or close() that ran before the
        // waiter got here is not missed.
        cv_.wait(lk, [&] { return mode_.has_value() || closed_; });
        return mode_;
    }
    std::optional<std::string> taken() {
        std::lock_guard lk(mu_);
        return mode_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> mode_;
    bool closed_ = false;
};

// Until the successor writes to its end of the pipe or closes it (it ended), the window loop
// has ended (`stop` readable), or `limit` passes.
void awaitHandoff(int fd, int stop, std::chrono::milliseconds limit) {
    // POLLHUP is reported without being requested, so a closed write end wakes the poll just as a
    // written byte does. This function owns `fd` and closes it; `stop` stays the caller's.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Recomputed on each pass so that a signal does not restart the limit: interrupted 5,000
        // ms into 20,000, the next poll gets about 15,000.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int n = ::poll(p, 2, static_cast<int>(left.count()));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
}

}  // namespace

WindowOptions chooserWindowOptions(suite::App app) {
    WindowOptions w;
    w.name = "firstrun";
    w.title = std::string(suite::identity(app).Name) + " — Get Started";
    w.width = 560;
    w.height = 640;
    w.resizable = false;
    w.fileDrops = false;
    w.startPath = "/";
    return w;
}

Result<std::optional<std::string>> runFirstRunChooser(const ChooserRunOptions& opts) {
    auto slot = std::make_shared<ChoiceSlot>();
    hosted::FirstRunOptions handlerOpts;
    handlerOpts.env = opts.env;
    handlerOpts.prefill = opts.prefill;
    ShellOptions shellOpts;
    shellOpts.appName = std::string(suite::identity(opts.app).Name);
    shellOpts.iconPNG = std::string(AppIconPNG(suite::identity(opts.app).Slug));
    shellOpts.assets = hosted::FirstRunHandler([slot](const std::string& mode, const std::string&) { slot->put(mode); },
                                               std::move(handlerOpts));
    shellOpts.driverSocket = driverSocketFor(opts.hooks, suite::identity(opts.app).Slug);
    auto shell = opts.shells(std::move(shellOpts));
    if (!shell) return shell.error().wrap("window shell");
    if (Status st = (*shell)->createWindow(chooserWindowOptions(opts.app)); !st) return st.error().wrap("window");

    WindowShell* sh = shell->get();
    int loopEnded[2] = {-1, -1};
    // Nothing is written to this pipe; closing its write end is the signal. Close-on-exec keeps a
    // successor from holding a copy of that end, which would suppress the hangup.
    if (::pipe2(loopEnded, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    std::thread waiter([slot, sh, settle = opts.settle, startChosen = opts.startChosen, limit = opts.handoffLimit,
                        stop = loopEnded[0]] {
        auto mode = slot->wait();
        if (!mode) return;
        log::write("[suite] first-run choice: " + *mode + " — exiting for restart");
        startMark("chooser: choice made");
        Result<int> next = startChosen ? startChosen() : Result<int>(Error("no successor"));
        if (next) {
            awaitHandoff(*next, stop, limit);
            startMark("chooser: handed over");
        } else {
            if (startChosen) log::write("[suite] could not start the chosen mode: " + next.error().message);
            std::this_thread::sleep_for(settle);
        }
        sh->quit();
    });
    if (Status loop = (*shell)->run(); !loop) log::write("[suite] first-run: " + loop.error().message);
    startMark("chooser: window gone");
    slot->close();
    ::close(loopEnded[1]);  // a wait for the successor ends with the window
    waiter.join();
    ::close(loopEnded[0]);
    shell->reset();  // the window and its request threads end before the caller moves on
    // put() ignores closed_, so a choice that arrives after close() is still returned, although
    // the waiter may have ended without starting a successor.
    return slot->taken();
}

}  // namespace qv::desktop
