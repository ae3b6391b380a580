#include "util/task_group.hpp"

#include <exception>

#include "util/log.hpp"

namespace qv::util {

TaskGroup::TaskGroup(TaskGroupOptions opts)
    : threadCount_(opts.threads ? opts.threads : 1),
      capacity_(opts.capacity ? opts.capacity : 1),
      name_(std::move(opts.name)) {
    workers_.reserve(threadCount_);
}

TaskGroup::~TaskGroup() { join(); }

bool TaskGroup::trySubmit(Task task) {
    if (!task) return false;
    {
        std::lock_guard lk(mu_);
        if (stopping_ || queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(task));
        if (queue_.size() > idle_ && workers_.size() < threadCount_ && !addWorker()) {
            queue_.pop_back();
            return false;
        }
    }
    wake_.notify_one();
    return true;
}

// Under mu_. Workers start as tasks come and no idle one can take them: a group that is
// never given work, or only a little, holds no threads it does not use. False when no worker
// could be started and none exists to run the task.
bool TaskGroup::addWorker() {
    try {
        workers_.emplace_back([this, token = stop_.get_token()] { work(token); });
        return true;
    } catch (const std::exception& e) {
        log::printf("[{}] worker not started: {}", name_, e.what());
        return !workers_.empty();
    }
}

void TaskGroup::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    stop_.request_stop();
    wake_.notify_all();
}

void TaskGroup::join() {
    stop();
    std::lock_guard lk(joinMu_);
    for (auto& t : workers_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            // A misuse, not a reason to end the process: this worker returns on its own.
            log::printf("[{}] joined from its own task", name_);
            t.detach();
            continue;
        }
        t.join();
    }
    workers_.clear();
}

bool TaskGroup::stopping() const {
    std::lock_guard lk(mu_);
    return stopping_;
}

size_t TaskGroup::pending() const {
    std::lock_guard lk(mu_);
    return queue_.size() + running_;
}

void TaskGroup::work(std::stop_token token) {
    // Idle from the moment a task ends, under the same lock: a submit then finds this worker.
    std::unique_lock lk(mu_);
    ++idle_;
    for (;;) {
        wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {  // stopping and drained
            --idle_;
            return;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        ++running_;
        lk.unlock();
        try {
            task(token);
        } catch (const std::exception& e) {
            log::printf("[{}] task failed: {}", name_, e.what());
        } catch (...) {
            log::printf("[{}] task failed: unknown exception", name_);
        }
        // What the task captured goes before it counts as ended: a waiter may free what it holds.
        task = nullptr;
        lk.lock();
        --running_;
        ++idle_;
    }
}

void PendingTasks::started() {
    std::lock_guard lk(mu_);
    ++count_;
}

void PendingTasks::ended() {
    std::lock_guard lk(mu_);
    if (count_ > 0 && --count_ == 0) none_.notify_all();
}

void PendingTasks::waitNone() const {
    std::unique_lock lk(mu_);
    none_.wait(lk, [&] { return count_ == 0; });
}

size_t PendingTasks::count() const {
    std::lock_guard lk(mu_);
    return count_;
}

Placed runOnGroupOrHere(TaskGroup* group, const std::shared_ptr<PendingTasks>& pending, std::function<void()> work) {
    if (!group) {
        work();
        return Placed::RanHere;
    }
    // Shared, so that a refused task leaves the work to be done here.
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    pending->started();
    if (group->trySubmit([shared, pending](std::stop_token) {
            (*shared)();
            pending->ended();
        }))
        return Placed::Queued;
    pending->ended();
    if (group->stopping()) return Placed::NotRun;
    (*shared)();
    return Placed::RanHere;
}

}  // namespace qv::util
