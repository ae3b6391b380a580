// Heartbeats: the keep-alive ticks of many long-lived streams served by one thread, in deadline
// order, so an open stream never costs a thread of its own. Each registered beat runs every
// interval on that thread until it answers false or is cancelled; a slow beat (a session check
// on the store) delays the ticks behind it and nothing else.
//
// One scheduler may serve several owners (the event streams and the sheets' relay share the
// server's): an owner cancels its keys before it goes, and cancel() waits for a beat of that key
// that is running on the scheduler's thread, so a beat may use its owner without holding it.
//
// Thread-safe. The destructor stops the thread; beats still registered then never run again.
// A beat may cancel keys (its own included) but must not add any or stop the scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qv::events {

class Heartbeats {
public:
    explicit Heartbeats(std::chrono::milliseconds every);
    ~Heartbeats();
    Heartbeats(const Heartbeats&) = delete;
    Heartbeats& operator=(const Heartbeats&) = delete;

    // The first tick comes one interval from now. Returns the key for cancel().
    uint64_t add(std::function<bool()> beat);
    // No further ticks for the key; a tick of it running on another thread is waited for.
    // Unknown keys are ignored.
    void cancel(uint64_t key);
    size_t registered() const;
    // Stops the thread (the destructor does too); nothing ticks afterwards. Not from a beat.
    void stop();

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    void run(std::stop_token st);

    const std::chrono::milliseconds every_;
    mutable std::mutex mu_;  // guards beats_, due_, lastKey_ and running_
    std::condition_variable_any wake_;
    std::condition_variable_any ranOut_;  // a running beat returned
    uint64_t running_ = 0;                // the key whose beat runs now
    std::map<uint64_t, std::shared_ptr<std::function<bool()>>> beats_;
    std::set<std::pair<SteadyTime, uint64_t>> due_;
    uint64_t lastKey_ = 0;
    std::jthread thread_;  // last: started once the members above exist
};

}  // namespace qv::events
