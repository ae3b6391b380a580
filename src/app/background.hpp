// Threads that belong to one owner and end with it: every function spawned here is joined
// by join() or the destructor, so no loop outlives the store it works on.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace qv::app {

// Sleeps for `d` or until `st` fires; true when the whole time passed, false when it fired.
bool sleepFor(std::stop_token st, std::chrono::milliseconds d);

class Background {
public:
    Background() = default;
    ~Background() { join(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Runs fn on a new thread. The function must end on its own signal; join() only waits.
    void spawn(std::function<void()> fn);
    // Waits for every spawned thread. Safe to call twice; not from a spawned thread.
    void join();

private:
    std::mutex mu_;  // guards threads_
    std::vector<std::thread> threads_;
};

}  // namespace qv::app
