#include "mail/live/safety_polls.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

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
    bool running = false;   // handed to the group and not yet ended
    bool ended = false;     // the loop went: no poll starts any more
    bool deferred = false;  // the last hand-over was refused
};

struct SafetyPolls::Core {
    struct Slot {
        PollClock::time_point due;
        std::shared_ptr<Entry> entry;
    };
    std::mutex mu;                   // guards queues, live, changed, shut and every entry's state
    std::condition_variable_any cv;  // the timer's: an earlier poll is due, or shut
    std::condition_variable idle;    // a poll ended
    // One queue per delay: a slot is always scheduled `delay` after now, so each queue is in due
    // order as it stands and the timer looks at its fronts only. A pass costs the polls it
    // starts, not the loops registered.
    std::map<std::chrono::milliseconds, std::deque<Slot>> queues;
    size_t live = 0;
    bool changed = false;
    bool shut = false;

    // With mu held.
    void schedule(const std::shared_ptr<Entry>& e, std::chrono::milliseconds delay, PollClock::time_point now) {
        auto& q = queues[delay];
        q.push_back({now + delay, e});
        // Only a new front can bring the timer's next wake forward.
        if (q.size() == 1) {
            changed = true;
            cv.notify_all();
        }
    }
};

namespace {

// Marks the poll ended and schedules the next one, however the poll left.
struct PollDone {
    SafetyPolls::Core& core;
    const std::shared_ptr<SafetyPolls::Entry>& e;
    ~PollDone() {
        std::lock_guard lk(core.mu);
        e->running = false;
        if (!e->ended) core.schedule(e, e->every, PollClock::now());
        core.idle.notify_all();
    }
};

// With core.mu held.
void handOver(const std::shared_ptr<SafetyPolls::Core>& core, const std::shared_ptr<SafetyPolls::Entry>& e,
              PollClock::time_point now) {
    e->running = true;
    const bool taken = e->group->trySubmit([core, e](std::stop_token st) {
        PollDone done{*core, e};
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
    core->schedule(e, e->retry, now);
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
        for (auto& [delay, q] : core->queues) {
            while (!q.empty() && q.front().due <= now) {
                std::shared_ptr<SafetyPolls::Entry> e = std::move(q.front().entry);
                q.pop_front();
                handOver(core, e, now);
            }
            if (!q.empty()) next = std::min(next, q.front().due);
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
    auto e = std::shared_ptr<Entry>(new Entry{std::move(email), std::move(group), every, retry, std::move(poll)});
    std::lock_guard lk(core_->mu);
    ++core_->live;
    core_->schedule(e, every, PollClock::now());
    if (!core_->shut && !timer_.joinable())
        timer_ = std::jthread([core = core_](std::stop_token st) { runTimer(core, st); });
    return e;
}

void SafetyPolls::end(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lk(core_->mu);
    if (entry->ended) return;
    entry->ended = true;
    --core_->live;
    // A loop's end is rare beside its polls: the walk is paid here, not by the timer.
    for (auto& [delay, q] : core_->queues) std::erase_if(q, [&](const Core::Slot& s) { return s.entry == entry; });
}

void SafetyPolls::waitIdle(const std::shared_ptr<Entry>& entry) {
    std::unique_lock lk(core_->mu);
    core_->idle.wait(lk, [&] { return !entry->running; });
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
    return core_->live;
}

}  // namespace qv::mail::live
