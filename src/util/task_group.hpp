// A bounded group of background tasks: at most a fixed number of worker threads, started as
// work comes, a queue of at most `capacity` waiting tasks, and one stop token handed to every
// task.
//
// Contract:
// - Threads: at most `threads` workers; a submit starts one only when no idle worker is left
//   for the waiting tasks, and workers live until join(). trySubmit, stop, stopping and the
//   counters are safe from any thread, including from inside a task.
// - Refusal: trySubmit returns false and runs nothing when `capacity` tasks are already
//   waiting or the group is stopping. What a refused piece of work becomes (kept for the next
//   turn, run by the caller, dropped with a log line) is the caller's decision.
// - Failures: a task that throws is logged ("[<name>] task failed: …") and the worker goes on.
// - Stop: stop() refuses new tasks and fires the token; tasks already accepted still run,
//   seeing the token fired, so each decides whether to finish or bail out. Nothing accepted
//   is discarded.
// - Ownership: one owner calls join() (or destroys the group) at shutdown, after which no
//   worker runs; join() stops first. Consumers may hold the group by shared_ptr beyond that:
//   their submits are then refused. Neither join() nor the destructor may run on one of the
//   group's own workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qv::util {

struct TaskGroupOptions {
    size_t threads = 8;          // at least 1
    size_t capacity = 1024;      // waiting tasks; at least 1
    std::string name = "tasks";  // the bracketed log tag, without brackets
};

class TaskGroup {
public:
    using Task = std::function<void(std::stop_token)>;

    explicit TaskGroup(TaskGroupOptions opts = {});
    // stop(), then join().
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues `task` for the next free worker; false (task dropped unrun) when full or stopping.
    bool trySubmit(Task task);
    // Refuses new tasks and fires the stop token; returns at once. A second call does nothing.
    void stop();
    // stop(), then waits until every accepted task has ended and the workers are gone.
    void join();

    bool stopping() const;
    size_t threads() const { return threadCount_; }
    size_t capacity() const { return capacity_; }
    // Tasks accepted and not yet ended (waiting and running).
    size_t pending() const;

private:
    void work(std::stop_token token);
    bool addWorker();

    const size_t threadCount_;
    const size_t capacity_;
    const std::string name_;
    std::stop_source stop_;

    mutable std::mutex mu_;  // guards queue_, running_, idle_, stopping_, and workers_ before the stop
    std::condition_variable wake_;
    std::deque<Task> queue_;
    size_t running_ = 0;
    size_t idle_ = 0;  // workers waiting for a task
    bool stopping_ = false;

    std::mutex joinMu_;                 // one joiner at a time
    std::vector<std::thread> workers_;  // grows only before the stop; join() reads it after
};

// How many of a consumer's tasks in a shared group have not ended yet, so that the consumer
// can wait for its own (a handler's Sent copies, say) without waiting for everyone's.
class PendingTasks {
public:
    void started();
    void ended();
    void waitNone() const;
    size_t count() const;

private:
    mutable std::mutex mu_;  // guards count_
    mutable std::condition_variable none_;
    size_t count_ = 0;
};

// Work that must not be lost to a full group (a Sent copy, say): queued on `group` and counted
// in `pending` until it ends; when the group is full it runs on the calling thread instead,
// which then waits for it; when the group is stopping it does not run at all (the caller says
// so). A null group: it runs on the calling thread.
enum class Placed { Queued, RanHere, NotRun };
Placed runOnGroupOrHere(TaskGroup* group, const std::shared_ptr<PendingTasks>& pending, std::function<void()> work);

}  // namespace qv::util
