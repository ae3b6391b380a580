// Delayed callbacks without a waiting worker: one thread of its own sleeps until the earliest
// deadline and runs what is due there (callbacks must be short and must not block). Tests
// inject their own After instead and decide when time passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::chat::bots {

using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

class TimerThread {
public:
    TimerThread();
    // Drops the callbacks not yet due and joins the thread.
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    void after(std::chrono::milliseconds delay, std::function<void()> fn);
    size_t pending() const;

private:
    void run(std::stop_token st);

    mutable std::mutex mu_;  // guards due_
    std::condition_variable_any wake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
    std::jthread thread_;
};

}  // namespace qv::chat::bots
