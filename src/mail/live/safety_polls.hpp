// Private to mail/live: the safety polls of every loop of one manager. One timer thread hands
// each due poll to that loop's task group, so an idle account costs its IDLE thread and nothing
// more; a wake of the timer costs the polls it starts, not the number of loops (end() pays a
// walk of the waiting polls instead).
//
// Rhythm per loop, as a poll thread beside the loop would have it: the first poll `every`
// after add(), each next one `every` after the previous one ended; polls of one loop never
// overlap. A poll the group refuses stays due and is tried again after `retry` (logged once per
// run of refusals: "[sync] <account>: safety poll deferred (background tasks full|stopping)").
// A poll's task skips the poll when its loop has ended or the group is stopping by the time it
// starts. Thread-safe; the timer starts with the first add().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qv::util {
class TaskGroup;
}

namespace qv::mail::live {

class SafetyPolls {
public:
    struct Entry;
    struct Core;
    using Poll = std::function<void()>;

    SafetyPolls();
    // shutdown().
    ~SafetyPolls();
    SafetyPolls(const SafetyPolls&) = delete;
    SafetyPolls& operator=(const SafetyPolls&) = delete;

    // Registers one loop's poll.
    std::shared_ptr<Entry> add(std::string email, std::shared_ptr<util::TaskGroup> group,
                               std::chrono::milliseconds every, std::chrono::milliseconds retry, Poll poll);
    // No poll of the entry starts after this; returns at once.
    void end(const std::shared_ptr<Entry>& entry);
    // Waits until the entry's poll in flight, if any, has ended. After end().
    void waitIdle(const std::shared_ptr<Entry>& entry);
    // Ends the timer thread and joins it; polls already handed over run on their groups.
    void shutdown();

    // Loops registered and not ended.
    size_t size() const;

private:
    std::shared_ptr<Core> core_;
    std::jthread timer_;  // guarded by core_'s lock until shutdown
};

}  // namespace qv::mail::live
