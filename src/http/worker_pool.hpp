// A fixed set of threads for handlers that block (store, IMAP). Jobs run in arrival order;
// the queue is bounded so that a flood cannot grow memory without limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::http {

class WorkerPool {
public:
    WorkerPool(size_t threads, size_t maxQueued);
    // Stops taking jobs, runs the ones already queued, joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full or the pool is stopping; the job is then not run.
    bool post(std::function<void()> job);
    void stop();
    size_t threads() const { return threads_.size(); }

private:
    void run();

    const size_t maxQueued_;
    std::mutex mu_;  // guards jobs_, idle_ and stopping_
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;  // threads waiting for a job: only they need a wake-up
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qv::http
