/*
 * Runs a worker's turns on a thread of its own until a stop signal fires. The loop sleeps on the
 * stop token, so a stop cuts the wait short, and at its end it sets the done flag that WaitDone
 * watches.
 */
#include "util/periodic.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace qv {

bool sleepUntil(std::stop_token st, std::chrono::steady_clock::time_point deadline) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is never true, so a spurious wake-up goes back to sleep; only the deadline or
    // the stop ends the wait.
    cv.wait_until(lk, st, deadline, [] { return false; });
    return !st.stop_requested();
}

void PeriodicWorker::Follow(std::stop_token parent) {
    // If parent has already been stopped, the callback runs right here.
    follow_.emplace(parent, std::function<void()>([this] { own_.request_stop(); }));
}

void PeriodicWorker::Launch(std::chrono::milliseconds tick, std::function<void()> turn, std::function<void()> drain) {
    {
        std::lock_guard lk(doneMu_);
        // Set before the thread starts, or a WaitDone right after Launch could still see the old
        // true.
        done_ = false;
    }
    thread_ = std::jthread([this, tick, turn = std::move(turn), drain = std::move(drain), st = own_.get_token()] {
        auto next = std::chrono::steady_clock::now() + tick;
        while (sleepUntil(st, next)) {
            turn();
            next += tick;
            // With a 100 ms tick and a first turn ending at 450 ms, next would be 200; it becomes
            // 450, so one turn follows at once instead of three.
            if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
        }
        log::printf("[{}] worker shutting down", tag_);
        if (drain) drain();
        {
            std::lock_guard lk(doneMu_);
            done_ = true;
        }
        doneCv_.notify_all();
    });
}

bool PeriodicWorker::WaitDone(std::chrono::milliseconds limit) {
    std::unique_lock lk(doneMu_);
    return doneCv_.wait_for(lk, limit, [this] { return done_; });
}

void PeriodicWorker::Stop(std::chrono::milliseconds limit) {
    Cancel();
    if (WaitDone(limit)) {
        log::printf("[{}] worker stopped gracefully", tag_);
    } else {
        // The thread is still running after a time-out; Shutdown is what joins it, without a
        // limit.
        log::printf("[{}] worker stop timed out after {}", tag_, text::formatDuration(limit));
    }
}

void PeriodicWorker::Shutdown() {
    Cancel();
    if (thread_.joinable()) thread_.join();
    follow_.reset();
}

}  // namespace qv
