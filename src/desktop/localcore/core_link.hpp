// A suite window's hold on the local core. It is the window's keep-alive (a ping every 20 s, so
// the core's idle stop waits for the last window), and it outlives the core: when a ping fails,
// or a request or the event stream could not reach the core (Suspect), it checks the core and,
// when that one is gone (a crash, or a resume from sleep past the idle stop), starts or finds a
// new one (EnsureRunning) and hands its record to onReplaced. The session stays valid: the new
// core signs with the same secret and reads the same store.
//
// Threads: one of its own, which calls ensure, alive and onReplaced; Suspect and current may be
// called from any thread. The destructor stops and joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "desktop/localcore/localcore.hpp"
#include "util/result.hpp"

namespace qv::desktop {

class CoreLink {
public:
    struct Options {
        std::chrono::milliseconds pingEvery = std::chrono::seconds(20);
        // The seams of the core: a live core's record, and whether a record answers.
        std::function<Result<localcore::Info>()> ensure = [] { return localcore::EnsureRunning(); };
        std::function<bool(const localcore::Info&)> alive = [](const localcore::Info& i) {
            return localcore::Alive(i);
        };
    };

    CoreLink(localcore::Info current, std::function<void(const localcore::Info&)> onReplaced, Options opts);
    CoreLink(localcore::Info current, std::function<void(const localcore::Info&)> onReplaced)
        : CoreLink(std::move(current), std::move(onReplaced), Options{}) {}
    ~CoreLink();
    CoreLink(const CoreLink&) = delete;
    CoreLink& operator=(const CoreLink&) = delete;

    // Something failed to reach the core: check it now. Returns at once; suspicions that arrive
    // while one is being handled are folded into one more check.
    void Suspect();
    localcore::Info current();

private:
    void loop();
    void check();

    const Options opts_;
    const std::function<void(const localcore::Info&)> onReplaced_;
    std::mutex mu_;  // guards current_, suspect_, stop_
    std::condition_variable wake_;
    localcore::Info current_;
    bool suspect_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qv::desktop
