// The running part shared by the background workers: a thread of its own that runs one turn
// per tick until the worker's own stop signal fires, that signal following a parent one, and
// the "done" flag Stop waits on. Log lines: "[<tag>] worker …".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace qv {

// Sleeps until `deadline` or the stop; true when the deadline came.
bool sleepUntil(std::stop_token st, std::chrono::steady_clock::time_point deadline);

class PeriodicWorker {
public:
    // `tag` is the bracketed log tag without brackets ("outbox").
    explicit PeriodicWorker(std::string tag) : tag_(std::move(tag)) {}
    // Cancels and joins the loop.
    ~PeriodicWorker() { Shutdown(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    // Derives the own stop signal from `parent`.
    void Follow(std::stop_token parent);
    // Marks the loop running and starts it: the first turn one tick from now, then one per
    // tick; a turn longer than the tick makes the next one come at once (missed ticks are
    // dropped). The stop is seen between turns only. `drain`, when given, runs after the last
    // turn, before the loop counts as ended (work the turns handed elsewhere, waited for).
    void Launch(std::chrono::milliseconds tick, std::function<void()> turn, std::function<void()> drain = {});
    bool Started() const { return thread_.joinable(); }
    // The own stop signal.
    std::stop_token Token() const { return own_.get_token(); }

    // Fires the own stop signal; returns at once.
    void Cancel() { own_.request_stop(); }
    // Waits until the loop has ended, at most `limit`; true when it ended (or never started).
    bool WaitDone(std::chrono::milliseconds limit);
    // Cancel, then WaitDone with its log line: "[<tag>] worker stopped gracefully" or
    // "[<tag>] worker stop timed out after <limit>".
    void Stop(std::chrono::milliseconds limit);
    // Cancels, joins the loop and stops following the parent.
    void Shutdown();

private:
    std::string tag_;
    std::stop_source own_;
    std::optional<std::stop_callback<std::function<void()>>> follow_;
    std::mutex doneMu_;  // guards done_
    std::condition_variable doneCv_;
    bool done_ = true;
    std::jthread thread_;
};

}  // namespace qv
