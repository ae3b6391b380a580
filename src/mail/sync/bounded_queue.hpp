// A closable first-in first-out queue with a fixed capacity, between one producer and one
// consumer thread (module-internal).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qv::mail::sync::detail {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Waits for room; false (item dropped) once the queue is closed.
    bool push(T item) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    // Waits for an item; none once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    // Items already queued can still be popped; later pushes are dropped.
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

private:
    const size_t capacity_;
    std::mutex mu_;  // guards items_ and closed_
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace qv::mail::sync::detail
