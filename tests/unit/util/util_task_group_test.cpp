/*
 * Checks the bounded worker group: when it accepts or refuses a task, how a stop reaches running
 * and queued tasks, when its threads start and end, and how runOnGroupOrHere falls back to the
 * caller's thread. Tasks report through atomics that the tests poll with waitUntil, and Gate holds
 * workers busy so that a full queue or a thread count can be set up without relying on timing. A
 * gate has to be opened before join, which waits for every accepted task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/log_capture.hpp"
#include "support/proc_stats.hpp"
#include "support/wait.hpp"
#include "util/task_group.hpp"

using qv::testing::waitUntil;

namespace task_group_test {

using namespace std::chrono_literals;
using qv::util::PendingTasks;
using qv::util::TaskGroup;
using qv::util::TaskGroupOptions;

// Holds the tasks that wait on it until opened.
class Gate {
public:
    void wait() {
        std::unique_lock lk(mu_);
        // The predicate is tested under the lock before sleeping, so a gate that is already open
        // lets the task straight through.
        cv_.wait(lk, [&] { return open_; });
    }
    void open() {
        {
            // Set under the mutex: otherwise a task that had just seen false, but was not yet
            // asleep, could miss the notification and wait for ever.
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(TaskGroup, AFullQueueRefusesAndRunsNothingOfTheRefusedTask) {
    TaskGroup group({.threads = 1, .capacity = 2, .name = "t"});
    Gate gate;
    std::atomic<int> ran{0};
    std::atomic<bool> taken{false};
    ASSERT_TRUE(group.trySubmit([&](std::stop_token) {
        taken = true;
        gate.wait();
        ++ran;
    }));
    // Until the worker takes it, the first task fills one of the two queue places and the third
    // submit below would be refused.
    ASSERT_TRUE(waitUntil([&] { return taken.load(); })) << "the worker took the first task";
    EXPECT_TRUE(group.trySubmit([&](std::stop_token) { ++ran; }));
    EXPECT_TRUE(group.trySubmit([&](std::stop_token) { ++ran; }));
    std::atomic<bool> refusedRan{false};
    EXPECT_FALSE(group.trySubmit([&](std::stop_token) { refusedRan = true; })) << "two waiting: full";
    // Running tasks count as pending too: one held at the gate and two queued.
    EXPECT_EQ(group.pending(), 3u);
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return group.pending() == 0; }));
    EXPECT_TRUE(group.trySubmit([&](std::stop_token) { ++ran; })) << "room again once drained";
    group.join();
    // The held task, the two queued ones and the one submitted after the drain.
    EXPECT_EQ(ran.load(), 4);
    EXPECT_FALSE(refusedRan.load());
}

TEST(TaskGroup, StopReachesARunningTaskThroughItsToken) {
    TaskGroup group({.threads = 2, .capacity = 4});
    std::atomic<bool> started{false}, sawStop{false};
    ASSERT_TRUE(group.trySubmit([&](std::stop_token st) {
        started = true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        // The predicate is never true, so this ends only by the stop token or after 30 seconds;
        // the 5 second limit below tells the two apart.
        cv.wait_for(lk, st, 30s, [] { return false; });
        sawStop = st.stop_requested();
    }));
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    const auto t0 = std::chrono::steady_clock::now();
    group.stop();
    EXPECT_TRUE(group.stopping());
    group.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(sawStop.load());
}

TEST(TaskGroup, JoinWaitsForEveryAcceptedTaskAndQueuedOnesSeeTheStop) {
    TaskGroup group({.threads = 1, .capacity = 8});
    std::atomic<int> done{0};
    std::atomic<int> sawStop{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(group.trySubmit([&](std::stop_token st) {
            // Long enough that the first task is normally still running, and the others queued,
            // when join is called.
            std::this_thread::sleep_for(50ms);
            if (st.stop_requested()) ++sawStop;
            ++done;
        }));
    }
    // No stop() comes before this: join itself asks for the stop and then lets the queue run out.
    group.join();
    EXPECT_EQ(done.load(), 3) << "nothing accepted is discarded";
    // At least two and not exactly three, because the first task may pass its check before the
    // stop is asked for.
    EXPECT_GE(sawStop.load(), 2) << "the two still queued at the stop run with the token fired";
    EXPECT_EQ(group.pending(), 0u);
    group.join();  // a second join does nothing
}

TEST(TaskGroup, SubmitsAfterStopAreRefused) {
    TaskGroup group({.threads = 1, .capacity = 8});
    std::atomic<bool> ran{false};
    group.stop();
    EXPECT_FALSE(group.trySubmit([&](std::stop_token) { ran = true; }));
    group.join();
    EXPECT_FALSE(group.trySubmit([&](std::stop_token) { ran = true; }));
    EXPECT_FALSE(group.trySubmit(nullptr));
    EXPECT_FALSE(ran.load());
}

TEST(TaskGroup, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
    // Declared before the group, so it is still capturing when the group is destroyed.
    qv::testing::LogCapture log;
    TaskGroup group({.threads = 1, .capacity = 4, .name = "bg"});
    std::atomic<bool> after{false};
    ASSERT_TRUE(group.trySubmit([](std::stop_token) { throw std::runtime_error("boom"); }));
    // With a single thread this runs only if the worker outlived the exception; one that escaped a
    // thread's function would end the whole process.
    ASSERT_TRUE(group.trySubmit([&](std::stop_token) { after = true; }));
    group.join();
    EXPECT_TRUE(after.load());
    EXPECT_TRUE(log.has("[bg] task failed: boom")) << log.text();
}

TEST(TaskGroup, ABurstOfFiveHundredStartsNoThreadPastTheLimit) {
    // The test process may have threads of its own, so the counts are compared with this baseline.
    const size_t before = qv::testing::threadCount();
    TaskGroup group({.threads = 4, .capacity = 64});
    EXPECT_EQ(qv::testing::threadCount(), before) << "the workers start with the work";
    std::atomic<int> ran{0};
    int accepted = 0, refused = 0;
    size_t most = 0;
    for (int i = 0; i < 500; ++i) {
        if (group.trySubmit([&](std::stop_token) {
                std::this_thread::sleep_for(200us);
                ++ran;
            }))
            ++accepted;
        else ++refused;
        // Sampled on every tenth submit, 50 times in all, while the burst is under way.
        if (i % 10 == 0) most = std::max(most, qv::testing::threadCount());
    }
    group.join();
    EXPECT_LE(most, before + 4);
    EXPECT_EQ(accepted + refused, 500);
    // The queue alone has 64 places, so at least that many are taken however slow the workers are;
    // the rest depends on timing.
    EXPECT_GE(accepted, 64);
    EXPECT_EQ(ran.load(), accepted);
    EXPECT_EQ(qv::testing::threadCount(), before) << "joined: the workers are gone";
}

TEST(TaskGroup, WorkersStartOnlyForTasksNoIdleWorkerCanTake) {
    const size_t before = qv::testing::threadCount();
    TaskGroup group({.threads = 3, .capacity = 16});
    // One task at a time: the one worker takes each in turn.
    for (int i = 0; i < 5; ++i) {
        std::atomic<bool> ran{false};
        ASSERT_TRUE(group.trySubmit([&](std::stop_token) { ran = true; }));
        // ran turns true inside the task, before the worker is free again. Waiting for pending to
        // reach 0 as well keeps the next submit from finding it busy and starting a second worker.
        ASSERT_TRUE(waitUntil([&] { return ran.load() && group.pending() == 0; }));
    }
    EXPECT_EQ(qv::testing::threadCount(), before + 1);
    // Tasks that hold their worker: a worker each, up to the limit; the rest wait their turn.
    Gate gate;
    std::atomic<int> running{0}, ran{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(group.trySubmit([&](std::stop_token) {
            ++running;
            gate.wait();
            ++ran;
        }));
    // Five tasks for three workers: three wait at the gate and two stay queued, so running stops
    // at 3 until the gate opens.
    ASSERT_TRUE(waitUntil([&] { return running.load() == 3; }));
    EXPECT_EQ(qv::testing::threadCount(), before + 3);
    gate.open();
    group.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(qv::testing::threadCount(), before);
}

TEST(RunOnGroupOrHere, FullRunsHereStoppingRunsNothingAndEitherWayTheCallerKnows) {
    enum class Group { None, Free, Full, Stopping };
    const struct Case {
        const char* name;
        Group group;
        qv::util::Placed placed;
    } cases[] = {
        {"no group", Group::None, qv::util::Placed::RanHere},
        {"free group", Group::Free, qv::util::Placed::Queued},
        {"full group", Group::Full, qv::util::Placed::RanHere},
        {"stopping group", Group::Stopping, qv::util::Placed::NotRun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TaskGroup> group;
        Gate gate;
        // One thread and one queue place, so a held task and one waiting behind it are enough to
        // fill the group.
        if (c.group != Group::None) group = std::make_unique<TaskGroup>(TaskGroupOptions{.threads = 1, .capacity = 1});
        if (c.group == Group::Full) {
            std::atomic<bool> holding{false};
            ASSERT_TRUE(group->trySubmit([&](std::stop_token) {
                holding = true;
                gate.wait();
            }));
            // The worker must have taken the holding task first, or the next submit would find the
            // only queue place in use.
            ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
            ASSERT_TRUE(group->trySubmit([](std::stop_token) {}));
        }
        if (c.group == Group::Stopping) group->stop();
        auto pending = std::make_shared<PendingTasks>();
        std::atomic<int> ran{0};
        std::thread::id on;
        const auto placed = qv::util::runOnGroupOrHere(group.get(), pending, [&] {
            on = std::this_thread::get_id();
            ++ran;
        });
        EXPECT_EQ(placed, c.placed);
        // A queued task may still be running on the worker; waiting for it orders its writes to on
        // and ran before the reads below. After NotRun nothing may be left counted, or this would
        // never return.
        pending->waitNone();
        EXPECT_EQ(ran.load(), c.placed == qv::util::Placed::NotRun ? 0 : 1);
        if (ran.load() == 1) {
            // The task must have run on this thread exactly when the result says RanHere, and on a
            // worker when it says Queued.
            EXPECT_EQ(on == std::this_thread::get_id(), c.placed == qv::util::Placed::RanHere);
        }
        gate.open();
        // The gate is declared after the group and so destroyed first; joining here makes sure no
        // task is still using it.
        if (group) group->join();
    }
}

TEST(PendingTasks, WaitsUntilEveryStartedTaskEnded) {
    PendingTasks pending;
    pending.waitNone();  // none: returns at once
    pending.started();
    pending.started();
    EXPECT_EQ(pending.count(), 2u);
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        pending.ended();
        std::this_thread::sleep_for(30ms);
        pending.ended();
    });
    const auto t0 = std::chrono::steady_clock::now();
    pending.waitNone();
    // The second end comes about 60 ms after the thread starts. Returning at the first would take
    // about 30 ms, so 50 tells them apart and leaves room for t0 being taken a little late.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_EQ(pending.count(), 0u);
    t.join();
}

}  // namespace task_group_test
