/*
 * Runs posted jobs on threads started by the constructor: post() queues under the mutex, a thread
 * in run() takes the oldest job, and stop() lets the queue drain before joining.
 */
#include "http/worker_pool.hpp"

namespace qv::http {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued ? maxQueued : 1) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
    bool wake;
    {
        std::lock_guard lk(mu_);
        if (stopping_ || jobs_.size() >= maxQueued_) return false;
        jobs_.push_back(std::move(job));
        // Read under the lock: with no thread waiting, a busy one finds the job when it next tests
        // the queue, so no notification is needed.
        wake = idle_ > 0;
    }
    if (wake) cv_.notify_one();
    return true;
}

void WorkerPool::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void WorkerPool::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lk(mu_);
            ++idle_;
            cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping and drained
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run outside the lock, so other threads can post and take jobs meanwhile.
        job();
    }
}

}  // namespace qv::http
