/*
 * Runs callbacks at a fixed interval on one thread, from two indexes under one mutex: beats_ holds
 * the callbacks by key, due_ orders their next ticks. add fills both and wakes the thread, and run
 * takes the earliest entry and calls its beat with the mutex released. cancel erases only the
 * callback, so run discards the leftover due_ entry when its time comes.
 */
#include "events/heartbeats.hpp"

#include <algorithm>

namespace qv::events {

Heartbeats::Heartbeats(std::chrono::milliseconds every)
    : every_(std::max(every, std::chrono::milliseconds(1))), thread_([this](std::stop_token st) { run(st); }) {}

Heartbeats::~Heartbeats() { stop(); }

void Heartbeats::stop() {
    thread_.request_stop();
    if (!thread_.joinable()) return;
    // The last owner let go inside a beat: the loop ends on its own once that beat returns.
    if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
    else thread_.join();
}

uint64_t Heartbeats::add(std::function<bool()> beat) {
    uint64_t key;
    {
        std::lock_guard lk(mu_);
        // Keys start at 1, which leaves 0 free for running_ to mean that no beat runs.
        key = ++lastKey_;
        beats_.emplace(key, std::make_shared<std::function<bool()>>(std::move(beat)));
        due_.emplace(std::chrono::steady_clock::now() + every_, key);
    }
    wake_.notify_all();
    return key;
}

void Heartbeats::cancel(uint64_t key) {
    std::unique_lock lk(mu_);
    beats_.erase(key);
    // A beat that cancels its own key would otherwise wait for itself forever.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    ranOut_.wait(lk, [&] { return running_ != key; });
}

size_t Heartbeats::registered() const {
    std::lock_guard lk(mu_);
    return beats_.size();
}

void Heartbeats::run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
        if (due_.empty()) {
            wake_.wait(lk, st, [this] { return !due_.empty(); });
            continue;
        }
        const auto [at, key] = *due_.begin();
        if (at > std::chrono::steady_clock::now()) {
            // Also woken when an earlier deadline is added.
            wake_.wait_until(lk, st, at, [this, at = at] { return !due_.empty() && due_.begin()->first < at; });
            continue;
        }
        due_.erase(due_.begin());
        auto it = beats_.find(key);
        if (it == beats_.end()) continue;
        // This shared_ptr keeps the function alive if cancel erases its map entry during the call.
        auto beat = it->second;
        running_ = key;
        lk.unlock();
        const bool alive = (*beat)();
        lk.lock();
        running_ = 0;
        ranOut_.notify_all();
        if (!alive) {
            beats_.erase(key);
        } else if (beats_.count(key)) {
            // Counting from the deadline keeps the rhythm: with a 100 ms interval, a beat due at
            // 1000 that ends at 1030 is next due at 1100, while one that ends at 1250 is due at
            // once.
            due_.emplace(std::max(at + every_, std::chrono::steady_clock::now()), key);
        }
    }
}

}  // namespace qv::events
