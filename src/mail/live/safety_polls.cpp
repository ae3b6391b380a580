#include "mail/live/safety_polls.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/log.hpp"
#include "util/task_group.hpp"

namespace qv::mail::live {

using PollClock = std::chrono::steady_clock;

struct SafetyPolls::Entry {
    const std::string email;
    const std::shared_ptr<util::TaskGroup> group;
    const std::chrono::milliseconds every, retry;
    const Poll poll;
    // Guarded by Core::mu.
    PollClock::time_point due;
    bool running = false;   // handed to the group and not yet ended
    bool ended = false;     // the loop went: no poll starts any more
    bool deferred = false;  // the last hand-over was refused
};

struct SafetyPolls::Core {
    std::mutex mu;                   // guards entries, changed, shut and every entry's state
    std::condition_variable_any cv;  // a poll ended, or the set of entries changed
    std::vector<std::shared_ptr<Entry>> entries;
    bool changed = false;
    bool shut = false;
};

namespace {

// Marks the poll ended and schedules the next one, however the poll left.
struct PollDone {
    SafetyPolls::Core& core;
    SafetyPolls::Entry& e;
    ~PollDone() {
        std::lock_guard lk(core.mu);
        e.running = false;
        e.due = PollClock::now() + e.every;
        core.changed = true;
        core.cv.notify_all();
    }
};

// With core.mu held.
void handOver(const std::shared_ptr<SafetyPolls::Core>& core, const std::shared_ptr<SafetyPolls::Entry>& e,
              PollClock::time_point now) {
    e->running = true;
    const bool taken = e->group->trySubmit([core, e](std::stop_token st) {
        PollDone done{*core, *e};
        bool ended = false;
        {
            std::lock_guard lk(core->mu);
            ended = e->ended;
        }
        if (!ended && !st.stop_requested()) e->poll();
    });
    if (taken) {
        e->deferred = false;
        return;
    }
    e->running = false;
    e->due = now + e->retry;
    if (!e->deferred)
        log::printf("[sync] {}: safety poll deferred (background tasks {})", e->email,
                    e->group->stopping() ? "stopping" : "full");
    e->deferred = true;
}

void runTimer(const std::shared_ptr<SafetyPolls::Core>& core, std::stop_token st) {
    std::unique_lock lk(core->mu);
    while (!st.stop_requested()) {
        const auto now = PollClock::now();
        auto next = now + std::chrono::hours(1);
        for (const auto& e : core->entries) {
            if (!e->running && e->due <= now) handOver(core, e, now);
            if (!e->running) next = std::min(next, e->due);
        }
        core->changed = false;
        core->cv.wait_until(lk, st, next, [&] { return core->changed; });
    }
}

}  // namespace

SafetyPolls::SafetyPolls() : core_(std::make_shared<Core>()) {}

SafetyPolls::~SafetyPolls() { shutdown(); }

std::shared_ptr<SafetyPolls::Entry> SafetyPolls::add(std::string email, std::shared_ptr<util::TaskGroup> group,
                                                     std::chrono::milliseconds every, std::chrono::milliseconds retry,
                                                     Poll poll) {
    auto e = std::shared_ptr<Entry>(new Entry{std::move(email), std::move(group), every, retry, std::move(poll), {}});
    std::lock_guard lk(core_->mu);
    e->due = PollClock::now() + every;
    core_->entries.push_back(e);
    core_->changed = true;
    if (!core_->shut && !timer_.joinable())
        timer_ = std::jthread([core = core_](std::stop_token st) { runTimer(core, st); });
    core_->cv.notify_all();
    return e;
}

void SafetyPolls::end(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lk(core_->mu);
    entry->ended = true;
    std::erase(core_->entries, entry);
    core_->changed = true;
    core_->cv.notify_all();
}

void SafetyPolls::waitIdle(const std::shared_ptr<Entry>& entry) {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return !entry->running; });
}

void SafetyPolls::shutdown() {
    {
        std::lock_guard lk(core_->mu);
        if (core_->shut) return;
        core_->shut = true;
    }
    if (timer_.joinable()) {
        timer_.request_stop();
        timer_.join();
    }
}

size_t SafetyPolls::size() const {
    std::lock_guard lk(core_->mu);
    return core_->entries.size();
}

}  // namespace qv::mail::live
