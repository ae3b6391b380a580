/*
 * Runs delayed callbacks one after another on a single thread, from a multimap sorted by deadline,
 * so equal deadlines can coexist.
 */
#include "chat/bots/timer.hpp"

namespace qv::chat::bots {

TimerThread::TimerThread() : thread_([this](std::stop_token st) { run(st); }) {}

// thread_ is declared last and therefore joined first, while the mutex and the map still exist.
TimerThread::~TimerThread() {
    thread_.request_stop();
    wake_.notify_all();
}

void TimerThread::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    }
    wake_.notify_all();
}

size_t TimerThread::pending() const {
    std::lock_guard lk(mu_);
    return due_.size();
}

void TimerThread::run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
        if (due_.empty()) {
            wake_.wait(lk, st, [&] { return !due_.empty(); });
            continue;
        }
        const auto next = due_.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            // Wakes early only for a nearer deadline; the loop then picks the new front.
            wake_.wait_until(lk, st, next, [&] { return !due_.empty() && due_.begin()->first < next; });
            continue;
        }
        auto fn = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        // Unlocked, so a callback may call after() itself.
        lk.unlock();
        fn();
        lk.lock();
    }
}

}  // namespace qv::chat::bots
