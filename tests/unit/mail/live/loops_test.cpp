/*
 * Runs the live-mail loop manager with connection attempts that fail on purpose or reach a
 * scripted server, and watches it from outside. Each test fills a LiveEnv with short timings and a
 * replaced connect step, starts loops, then waits on log lines, broadcast events, recorded
 * attempts or the list of running loops. Between them the tests cover back-off, refused passwords,
 * ownership passes, safety polls, limits on simultaneous connections and prompt stops. The
 * callbacks run on the manager's threads, so what they record is atomic or behind a mutex, and it
 * has to outlive the manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "events/hub.hpp"
#include "mail/imap/connect.hpp"
#include "mail/live/live.hpp"
#include "mail/sync/progress.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/sync_state.hpp"
#include "support/log_capture.hpp"
#include "support/proc_stats.hpp"
#include "support/store_db.hpp"
#include "support/wait.hpp"
#include "unit/mail/live/fake_imap.hpp"
#include "util/task_group.hpp"

using qv::testing::waitUntil;

namespace loops_test {

using namespace std::chrono_literals;
using namespace qv::mail::live;
using qv::Error;
using qv::Status;
using qv::testing::LogCapture;

// Holds its own copies, because the broadcaster receives string views and a reference that need
// not last beyond the call.
struct Event {
    std::string email, type;
    nlohmann::json data;
};

// Events handed to the hub, collected for the test.
class Events {
public:
    // The returned function keeps a pointer to this object, so the object must outlive each loop
    // manager whose environment holds the function. It is called on loop threads, hence the lock.
    Broadcaster sink() {
        return [this](std::string_view email, std::string_view type, const nlohmann::json& data) {
            std::lock_guard lk(mu_);
            all_.push_back({std::string(email), std::string(type), data});
        };
    }
    // Returns copies in order of arrival, so a test can go through them without the lock while
    // loops keep adding events.
    std::vector<Event> of(const std::string& type) const {
        std::lock_guard lk(mu_);
        std::vector<Event> out;
        for (const auto& e : all_)
            if (e.type == type) out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<Event> all_;
};

class LoopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg = std::make_shared<qv::config::Config>();
        // Stored passwords are sealed with this key by addSyncedUser, and the same config object
        // is handed to the manager, which can therefore open them again.
        cfg->EncryptionKey = std::string(32, 'k');
    }

    // Every connection attempt fails with `err`; attempts are counted.
    LiveEnv envFailing(std::string err, qv::ErrorKind kind = qv::ErrorKind::None) {
        LiveEnv env;
        env.store = db.handle();
        env.ops = qv::mail::live::defaultMailOps(db.handle(), nullptr, nullptr);
        env.broadcast = events.sink();
        env.isMine = [](std::string_view) { return true; };
        // Replaces one step of the default operations. The error text and kind are captured by
        // value because the function lives on in the manager's copy of the environment, while
        // `this` must stay valid until the manager is gone.
        env.ops.connect = [this, err, kind](
                              std::string_view, std::string_view password, const qv::config::Config&,
                              const qv::mail::imap::Cancel&) -> qv::Result<std::unique_ptr<qv::mail::imap::Session>> {
            ++attempts;
            {
                std::lock_guard lk(mu);
                passwords.emplace_back(password);
            }
            return Error(err, kind);
        };
        // The delays run 10, 20, 40, 40 ms and so on. The safety poll is put an hour away because
        // it connects through the same function and would add to the attempt count.
        env.timings.backoffFirst = 10ms;
        env.timings.backoffMax = 40ms;
        env.timings.safetyPoll = 1h;
        return env;
    }

    // A failed ASSERT returns from this helper and not from the test that called it, though the
    // test is still marked as failed. With `synced` false the account exists but has no sync
    // position.
    void addSyncedUser(const std::string& email, const std::string& password, bool synced = true) {
        auto sealed = cfg->EncryptPassword(password);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(qv::store::CreateUser(*db.pool(), email, "U", *sealed, false).ok());
        if (synced) {
            ASSERT_TRUE(qv::store::UpsertSyncState(*db.pool(), email, "INBOX", 3, 1).ok());
        }
    }

    // The tests create their LoopManager as a local of the test body, so it is destroyed before
    // these members, which its callbacks use.
    qv::testing::StoreDB db;
    std::shared_ptr<qv::config::Config> cfg;
    Events events;
    std::atomic<int> attempts{0};
    std::mutex mu;
    // One entry per attempt, in order, so back() is the password tried last. Guarded by `mu`.
    std::vector<std::string> passwords;
};

// The refusal is recognised by its error kind, which has to survive wrap(): the loop sees the
// error with the "imap connect" prefix already added.
TEST(IsAuthError, RecognisesTheTypedRefusalOnly) {
    // The server's NO to LOGIN, whatever its words (the IMAP layer types it).
    EXPECT_TRUE(isAuthError(Error("Authentication failed.", kLoginRefused).wrap("imap connect")));
    // Words alone are not read here; which phrases count is the IMAP layer's table.
    EXPECT_FALSE(isAuthError(Error("imap connect: [AUTHENTICATIONFAILED] Authentication failed.")));
    EXPECT_FALSE(isAuthError(Error("imap connect: dial tcp 127.0.0.1:1: connection refused")));
}

TEST_F(LoopsTest, ConnectionFailuresBackOffDoublingToTheCap) {
    LogCapture log;
    LoopManager loops(envFailing("dial tcp 127.0.0.1:1: connection refused"));
    loops.spawnPollingLoop("ann@example.org", "pw", cfg);
    // The fifth line appears after waits of 10 + 20 + 40 + 40 ms, about 110 ms in, so the default
    // wait is ample.
    ASSERT_TRUE(waitUntil([&] { return log.count("IDLE error:") >= 5; }));
    EXPECT_TRUE(loops.stopIdleLoop("ann@example.org", 2s));
    // More than five lines may have been written before the stop took effect; the first five are
    // compared.
    const auto lines = log.matching("IDLE error:");
    const char* waits[] = {"10ms", "20ms", "40ms", "40ms", "40ms"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i], std::string("[sync] ann@example.org: IDLE error: imap connect: dial tcp 127.0.0.1:1: "
                                        "connection refused (reconnecting in ") +
                                waits[i] + ")");
    EXPECT_TRUE(log.has("[sync] ann@example.org: IDLE loop started"));
    EXPECT_TRUE(log.has("[sync] ann@example.org: IDLE loop stopped"));
    // A connection that fails without the refusal kind is not reported to the user as a bad
    // password, however often it repeats.
    EXPECT_TRUE(events.of("imap_auth_failed").empty());
}

TEST_F(LoopsTest, RejectedPasswordEndsTheLoopOnceAndTheReconcilerWaitsForANewOne) {
    addSyncedUser("ann@example.org", "old-secret");
    LogCapture log;
    LoopManager loops(envFailing("[AUTHENTICATIONFAILED] Authentication failed.", kLoginRefused));
    loops.spawnPollingLoop("ann@example.org", "old-secret", cfg);
    // Waits for both signs, so the checks below do not depend on whether the event or the end of
    // the loop comes first.
    ASSERT_TRUE(
        waitUntil([&] { return !events.of("imap_auth_failed").empty() && !loops.IsIdleRunning("ann@example.org"); }));
    // A single attempt shows that the refusal was not fed into the back-off, which with its 10 ms
    // start would soon have tried again.
    EXPECT_EQ(attempts.load(), 1);
    auto failed = events.of("imap_auth_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].data,
              (nlohmann::json{{"email", "ann@example.org"},
                              {"error", "Mail server rejected the saved password. Please re-enter it."}}));
    EXPECT_EQ(log.count("IDLE auth failed, stopping loop (stored credentials stale)"), 1u);
    EXPECT_EQ(log.count("password"), 0u) << "no password in the log";

    // The same stored password: no new loop, no repeated event.
    // The pass decides on the caller's thread and logs each loop it starts.
    loops.reconcileOwnership(cfg);
    EXPECT_FALSE(log.has("[sync] reconciler: started IDLE for ann@example.org"));
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_FALSE(loops.IsIdleRunning("ann@example.org"));

    // Password re-entered: the next pass tries again.
    auto sealed = cfg->EncryptPassword("new-secret");
    // Changes the stored password, which is what the next pass goes by. The manager is the same
    // one and has not been told of the change directly.
    ASSERT_TRUE(qv::store::UpdateUserPassword(*db.pool(), "ann@example.org", *sealed, nullptr).ok());
    loops.reconcileOwnership(cfg);
    ASSERT_TRUE(waitUntil([&] { return attempts.load() == 2; }));
    std::lock_guard lk(mu);
    EXPECT_EQ(passwords.back(), "new-secret");
}

TEST_F(LoopsTest, OneLoopPerAccountAndStopsReportWhetherTheLoopWent) {
    LoopManager loops(envFailing("connection refused"));
    EXPECT_FALSE(loops.stopIdleLoop("nobody@example.org", 5s)) << "no loop: false at once";
    const auto t0 = std::chrono::steady_clock::now();
    // With nothing to stop, the count is zero and the five seconds are not waited out, as the time
    // check below shows.
    EXPECT_EQ(loops.StopAllIdleLoops(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);

    for (const char* a : {"a@example.org", "b@example.org", "c@example.org"}) loops.spawnPollingLoop(a, "pw", cfg);
    ASSERT_TRUE(waitUntil([&] { return loops.RunningIdleUsers().size() == 3; }));
    // A second start for a registered account returns at once on the caller's thread.
    const auto t1 = std::chrono::steady_clock::now();
    loops.StartPollingLoop("a@example.org", "pw", cfg);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
    EXPECT_EQ(loops.RunningIdleUsers().size(), 3u);

    // The result counts the loops told to stop. Here they also have time to go, so the list is
    // empty straight afterwards.
    EXPECT_EQ(loops.StopAllIdleLoops(5s), 3);
    EXPECT_TRUE(loops.RunningIdleUsers().empty());
    EXPECT_FALSE(loops.IsIdleRunning("a@example.org"));
}

TEST_F(LoopsTest, StartUpStartsEveryOwnedAccountWithAReadablePasswordSyncedOrNot) {
    addSyncedUser("synced@example.org", "pw");
    // Signed in with nothing in any mailbox: no sync position, and still live.
    addSyncedUser("never@example.org", "pw", false);
    addSyncedUser("elsewhere@example.org", "pw");
    // This text was not made by EncryptPassword, so opening it fails. The account is given a sync
    // position too, which leaves the password as the one thing that keeps it from starting.
    ASSERT_TRUE(qv::store::CreateUser(*db.pool(), "sealed@example.org", "U", "not:a:sealed-text", false).ok());
    ASSERT_TRUE(qv::store::UpsertSyncState(*db.pool(), "sealed@example.org", "INBOX", 1, 1).ok());

    LogCapture log;
    LiveEnv env = envFailing("connection refused");
    // Ownership is decided by this function, so one of the four accounts can be made to belong
    // elsewhere without setting up a cluster.
    env.isMine = [](std::string_view e) { return e != "elsewhere@example.org"; };
    LoopManager loops(env);
    loops.StartIdleLoopsForAllUsers(cfg);
    EXPECT_EQ(log.count("never synced"), 0u);
    EXPECT_EQ(log.count("startup: failed to decrypt password for sealed@example.org"), 1u);
    EXPECT_EQ(log.count("elsewhere@example.org"), 0u) << "not owned: skipped without a line";
    // Of the four users one is not owned and one has an unreadable password, which leaves 2. The
    // total still counts both.
    EXPECT_TRUE(log.has("[sync] startup: IDLE loops started for 2/4 users"));
    ASSERT_TRUE(waitUntil(
        [&] { return loops.IsIdleRunning("synced@example.org") && loops.IsIdleRunning("never@example.org"); }));
    EXPECT_EQ(loops.RunningIdleUsers().size(), 2u);
    // Reads the flag from the stored INBOX row. It is true when the read succeeds, the row exists
    // and the flag is set; the synced account is used because it was seeded with such a row.
    auto idling = [&] {
        auto state = qv::store::GetSyncStateForMailbox(*db.pool(), "synced@example.org", "INBOX");
        return state.ok() && state->has_value() && (*state)->IsIdling;
    };
    EXPECT_TRUE(waitUntil(idling)) << "marked while the loop runs";
    EXPECT_EQ(loops.StopAllIdleLoops(5s), 2);
    // Checked once, without waiting: StopAllIdleLoops has returned after the loops unregistered,
    // and the flag has to be cleared before that point.
    EXPECT_FALSE(idling()) << "cleared before the loop unregisters";
}

TEST_F(LoopsTest, APassWantsEveryOwnedAccountThatHasSignedInSyncedOrNot) {
    addSyncedUser("synced@example.org", "pw");
    addSyncedUser("empty@example.org", "pw", false);  // every mailbox was empty: no position
    addSyncedUser("elsewhere@example.org", "pw", false);

    LogCapture log;
    LiveEnv env = envFailing("connection refused");
    env.isMine = [](std::string_view e) { return e != "elsewhere@example.org"; };
    LoopManager loops(env);
    // Starting a loop directly does not ask who owns the account, which gives the pass below
    // something to stop as well as two loops to start.
    loops.spawnPollingLoop("elsewhere@example.org", "pw", cfg);  // started here by hand
    ASSERT_TRUE(waitUntil([&] { return loops.IsIdleRunning("elsewhere@example.org"); }));
    loops.reconcileOwnership(cfg);
    const std::set<std::string> wanted = {"synced@example.org", "empty@example.org"};
    // Compared as sets, since the order of the running accounts does not matter. Equality also
    // requires the unowned account to have left the list.
    ASSERT_TRUE(waitUntil([&] {
        auto v = loops.RunningIdleUsers();
        return std::set<std::string>(v.begin(), v.end()) == wanted;
    })) << log.text();
    EXPECT_TRUE(log.has("[sync] reconciler: started IDLE for empty@example.org (effectively owned)"));
    EXPECT_TRUE(log.has("[sync] reconciler: stopped IDLE for elsewhere@example.org (no longer owned here)"));
    EXPECT_EQ(loops.StopAllIdleLoops(5s), 2);
}

// Both conditions are needed. A node with role "all" but one shard has nobody to share with, and a
// "web" node stays out even with three shards; "all" with 2 and "worker" with 3 are active.
TEST_F(LoopsTest, ReconcilerRunsOnlyOnClusteredWorkerNodes) {
    struct Case {
        const char* role;
        int64_t shards;
        bool active;
    };
    const Case cases[] = {{"all", 1, false}, {"web", 3, false}, {"all", 2, true}, {"worker", 3, true}};
    for (const auto& c : cases) {
        LogCapture log;
        LiveEnv env = envFailing("connection refused");
        env.cluster = {c.role, 1, c.shards};
        // An hour keeps the periodic passes that follow out of the test.
        env.timings.reconcileEvery = 1h;
        LoopManager loops(env);
        std::stop_source cancel;
        loops.StartOwnershipReconciler(cancel.get_token(), cfg);
        EXPECT_EQ(log.count("cluster ownership reconciler active"), c.active ? 1u : 0u) << c.role << c.shards;
        if (c.active) {
            EXPECT_TRUE(
                log.has("[sync] cluster ownership reconciler active (shard 1/" + std::to_string(c.shards) + ")"));
        }
        // Destroying a stop_source does not request a stop, so it is requested here, before the
        // manager is destroyed at the end of this round.
        cancel.request_stop();
    }
}

TEST_F(LoopsTest, AStopThatOutlastsItsWaitReportsFalseAndTheLoopStillEnds) {
    LiveEnv env = envFailing("connection refused");
    // A copy of the failing step, taken before the member is overwritten below; the slow version
    // ends by calling it.
    auto refuse = env.ops.connect;
    // A connection attempt that takes a while, like a long catch-up: the stop waits for it.
    auto entered = std::make_shared<std::atomic<int>>(0);
    env.ops.connect = [refuse, entered](std::string_view e, std::string_view p, const qv::config::Config& c,
                                        const qv::mail::imap::Cancel& stop) {
        ++*entered;
        // The sleep ignores the cancel handle on purpose, so a stop cannot cut the attempt short.
        std::this_thread::sleep_for(400ms);
        return refuse(e, p, c, stop);
    };
    LoopManager loops(env);
    loops.spawnPollingLoop("busy@example.org", "pw", cfg);
    loops.spawnPollingLoop("other@example.org", "pw", cfg);
    // Both loops must be inside their 400 ms attempt before the stops are timed, or a stop might
    // find a loop that can leave at once.
    ASSERT_TRUE(waitUntil([&] { return entered->load() == 2; }));
    // The two stops wait at most 50 ms each, about 100 ms together, which is well inside the 400
    // ms that the attempts take.
    EXPECT_FALSE(loops.stopIdleLoop("busy@example.org", 50ms));
    EXPECT_EQ(loops.StopAllIdleLoops(50ms), 2) << "counted whether or not they have gone";
    // The stop requests stay in force after their callers gave up waiting: with no further call,
    // both loops leave once their attempts return.
    EXPECT_TRUE(waitUntil([&] { return loops.RunningIdleUsers().empty(); }));
}

// Connection attempts by account: the first of each account is its loop's, the rest are its
// safety polls'. Every attempt fails; a poll attempt may be made to take a while.
class PollRecorder {
public:
    using Steady = std::chrono::steady_clock;
    // The thread shows how many threads the polls share, and the time shows the spacing between
    // polls.
    struct Attempt {
        std::thread::id thread;
        Steady::time_point at;
    };

    // Polls come at intervals of `every`. With `pollTakes` left at zero a poll fails at once and
    // pollsFinished stays at 0. The recorder must outlive the manager, since the connect function
    // points back to it.
    LiveEnv env(std::chrono::milliseconds every, std::chrono::milliseconds pollTakes = {}) {
        LiveEnv env;
        env.isMine = [](std::string_view) { return true; };
        env.timings.safetyPoll = every;
        env.timings.safetyPollRetry = 100ms;
        env.timings.backoffFirst = 1h;  // the loop waits for its stop after its first failure
        env.ops.connect = [this, pollTakes](
                              std::string_view email, std::string_view, const qv::config::Config&,
                              const qv::mail::imap::Cancel&) -> qv::Result<std::unique_ptr<qv::mail::imap::Session>> {
            bool poll = false;
            {
                std::lock_guard lk(mu_);
                auto& list = attempts_[std::string(email)];
                // An empty list means this is the account's first attempt, made by its loop. The
                // one-hour back-off keeps the loop from making a second, so later entries can be
                // counted as polls.
                poll = !list.empty();
                list.push_back({std::this_thread::get_id(), Steady::now()});
            }
            // The sleep comes after the lock is released, so other accounts' attempts and the
            // readers below are not held up by a slow poll.
            if (poll && pollTakes.count() > 0) {
                std::this_thread::sleep_for(pollTakes);
                ++pollsFinished;
            }
            return Error("connection refused");
        };
        return env;
    }
    // The safety polls' attempts of one account, in order.
    std::vector<Attempt> polls(const std::string& email) const {
        std::lock_guard lk(mu_);
        auto it = attempts_.find(email);
        // Fewer than two attempts means no poll yet. Otherwise the first is skipped: four attempts
        // give three polls.
        if (it == attempts_.end() || it->second.size() < 2) return {};
        return {it->second.begin() + 1, it->second.end()};
    }
    // Gathers the distinct threads over all accounts, starting at index 1 to leave out each loop's
    // own attempt.
    std::set<std::thread::id> pollThreads() const {
        std::lock_guard lk(mu_);
        std::set<std::thread::id> out;
        for (const auto& [email, list] : attempts_)
            for (size_t i = 1; i < list.size(); ++i) out.insert(list[i].thread);
        return out;
    }
    std::atomic<int> pollsFinished{0};

private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<Attempt>> attempts_;
};

TEST_F(LoopsTest, TheSafetyPollsOfAllLoopsRunFromOneTimerOntoAFewThreads) {
    PollRecorder rec;
    // Counted before the manager exists, so that the difference later is the manager's doing. The
    // inner block destroys the manager before the count is taken again.
    const size_t before = qv::testing::threadCount();
    {
        LoopManager loops(rec.env(100ms));
        constexpr int kLoops = 20;
        std::vector<std::string> accounts;
        for (int i = 0; i < kLoops; ++i) accounts.push_back("user" + std::to_string(i) + "@example.org");
        for (const auto& a : accounts) loops.spawnPollingLoop(a, "pw", cfg);
        // Three polls mean at least four recorded attempts per account. Requiring this for all
        // twenty makes the thread counts below cover steady running and not just the start.
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& a : accounts)
                if (rec.polls(a).size() < 3) return false;
            return true;
        })) << "every loop polled three times";
        // One thread per loop, the timer and the manager's own two pool threads; no poll thread.
        EXPECT_LE(qv::testing::threadCount(), before + kLoops + 1 + 2);
        // Twenty accounts, yet their polls come from no more threads than the manager's pool has.
        EXPECT_LE(rec.pollThreads().size(), 2u);
        for (const auto& a : accounts) {
            const auto polls = rec.polls(a);
            // Compares the start of each poll with the one before it. The limit is 95 ms for a 100
            // ms interval, leaving 5 ms for timing jitter.
            for (size_t i = 1; i < polls.size(); ++i)
                EXPECT_GE(polls[i].at - polls[i - 1].at, 95ms) << a << ": the next poll waits a whole interval";
        }
        EXPECT_EQ(loops.StopAllIdleLoops(5s), kLoops);
    }
    EXPECT_EQ(qv::testing::threadCount(), before) << "the manager joined every thread it started";
}

TEST_F(LoopsTest, APollTheGroupRefusesIsDeferredWithOneLineAndTriedAgain) {
    PollRecorder rec;
    auto group = std::make_shared<qv::util::TaskGroup>(qv::util::TaskGroupOptions{1, 1, "t"});
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool open = false;
    std::atomic<bool> holding{false};
    // Occupies the group's one worker until the gate opens, so a poll handed to the group can
    // neither run nor find a place.
    ASSERT_TRUE(group->trySubmit([&](std::stop_token) {
        holding = true;
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return open; });
    }));
    // The first task must have left the queue for the worker; otherwise it would still hold the
    // waiting place and the next submission could be refused.
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    ASSERT_TRUE(group->trySubmit([](std::stop_token) {}));  // the one waiting place taken

    LogCapture log;
    LiveEnv env = rec.env(50ms);
    // The manager is given this full group for its background tasks, so the test controls when
    // polls are accepted.
    env.tasks = group;
    LoopManager loops(env);
    loops.spawnPollingLoop("ann@example.org", "pw", cfg);
    // Due after 50 ms, refused about four times since: the refused retries leave no trace to wait on.
    std::this_thread::sleep_for(450ms);
    EXPECT_TRUE(rec.polls("ann@example.org").empty());
    // The retries come 100 ms apart, at about 50, 150, 250 and 350 ms, but the repeated refusals
    // add no further lines.
    EXPECT_EQ(log.count("safety poll deferred"), 1u) << log.text();
    EXPECT_TRUE(log.has("[sync] ann@example.org: safety poll deferred (background tasks full)"));

    {
        // The flag is changed under the mutex so that the waiting task cannot check it, miss the
        // change and then sleep through the notification.
        std::lock_guard lk(gateMu);
        open = true;
    }
    gateCv.notify_all();
    // Once the gate opens the worker finishes the first task and the empty one, which frees a
    // place for the next retry.
    EXPECT_TRUE(waitUntil([&] { return !rec.polls("ann@example.org").empty(); })) << "tried again";
    EXPECT_EQ(loops.StopAllIdleLoops(5s), 1);
    // Joined here while the mutex, the condition variable and the flag used by the first task
    // still exist: they are declared after the group and so are destroyed before it.
    group->join();
}

TEST_F(LoopsTest, NoPollStartsAfterItsLoopStoppedAndOneInFlightIsWaitedFor) {
    PollRecorder rec;
    {
        // A poll is due after 50 ms and takes 300 ms, which leaves a wide window to stop the loop
        // while the poll is under way.
        LoopManager loops(rec.env(50ms, 300ms));
        loops.spawnPollingLoop("ann@example.org", "pw", cfg);
        ASSERT_TRUE(waitUntil([&] { return rec.polls("ann@example.org").size() == 1; })) << "a poll under way";
        EXPECT_TRUE(loops.stopIdleLoop("ann@example.org", 5s));
    }
    // The end of the block above destroyed the manager. The count is raised after the poll's
    // sleep, so 1 here means the destructor did not return ahead of it.
    EXPECT_EQ(rec.pollsFinished.load(), 1) << "the manager went only after the poll in flight ended";
    // The manager joined its timers and tasks on the way out: nothing is left to start a poll.
    EXPECT_EQ(rec.polls("ann@example.org").size(), 1u);
}

// The hub's observer: every event broadcast on the node.
class TapEvents final : public qv::events::Tap {
public:
    // Flattens an event into one string, "email type json", so that a whole sequence can be
    // compared at once. The object's keys are dumped in sorted order, which keeps the text stable.
    void Event(std::string_view email, std::string_view type, const nlohmann::json& data) override {
        std::lock_guard lk(mu_);
        seen_.push_back(std::string(email) + " " + std::string(type) + " " + data.dump());
    }
    std::vector<std::string> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
};

// Two events go through the same environment, one before and one after the release. The recorded
// list must hold the first alone.
TEST_F(LoopsTest, ProcessLoopsWriteToTheBoundHubUntilItIsReleased) {
    qv::events::Hub hub(qv::events::HubOptions{{"all", 1, 3}, {}});
    auto tap = std::make_shared<TapEvents>();
    hub.SetTap(tap);
    LoopManager loops;
    auto release = BindLoops(loops, hub, db.handle(), cfg, nullptr, nullptr, qv::SystemClock::instance());
    // This environment is kept across release(), so the test also covers code that obtained it
    // earlier and emits late.
    const auto env = loops.env();
    EXPECT_EQ(env->cluster.ShardCount, 3) << "the node's placement comes from the hub";
    EXPECT_EQ(env->cfg, cfg);
    env->emit("ann@example.org", "labels_changed", {{"email", "ann@example.org"}});
    release();
    env->emit("ann@example.org", "labels_changed", {{"email", "late"}});
    EXPECT_EQ(tap->seen(), std::vector<std::string>{R"(ann@example.org labels_changed {"email":"ann@example.org"})"});
}

// Plain IMAP to the scripted server on loopback, cancelled with the loop.
qv::mail::imap::Connector plainConnector(int port) {
    return [port](std::string_view email, std::string_view password, const qv::mail::imap::Cancel& cancel) {
        qv::mail::imap::Options o = qv::mail::imap::serverOptions("127.0.0.1", port, false);
        // Ties the connection to the loop's own cancel handle; without it, a stop could not
        // interrupt a read on a silent server.
        o.cancel = cancel;
        return qv::mail::imap::connectIMAP(email, password, std::move(o));
    };
}

// A loop stopped while it waits on a server that does not answer ends at once, not after the
// connection's 30-second time-out: the stop cancels its connection too. It also ends while its
// first new-mail check waits for the account's full synchronisation.
// Loops started together set up a bounded number of connections at once; the rest wait their
// turn instead of reaching the server in the same second.
TEST_F(LoopsTest, LoopsStartedTogetherSetUpABoundedNumberOfConnectionsAtOnce) {
    struct Case {
        size_t limit;  // 0: no bound
        int most;      // connections at once: at most this many (bounded) or more than this (not)
    };
    // With limits 1 and 4 the peak may not exceed the limit. With 0, the peak of forty loops has
    // to go above 4, which shows that the bound and not chance keeps the other cases low.
    const Case cases[] = {{1, 1}, {4, 4}, {0, 4}};
    constexpr int kLoops = 40;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.limit);
        // Captured by reference in the connect function, and declared before the manager so that
        // they outlive its threads.
        std::atomic<int> inFlight{0}, most{0}, attempted{0};
        LiveEnv env;
        env.isMine = [](std::string_view) { return true; };
        env.timings.safetyPoll = 1h;
        env.timings.backoffFirst = 1h;  // one attempt per loop
        env.timings.connectingAtOnce = tc.limit;
        env.ops.connect = [&](std::string_view, std::string_view, const qv::config::Config&,
                              const qv::mail::imap::Cancel&) -> qv::Result<std::unique_ptr<qv::mail::imap::Session>> {
            const int now = ++inFlight;
            // Raises the recorded peak to `now` without a lock. When another thread changes the
            // value first, the failed exchange reloads `seen`: with now = 3 and a peak that has
            // just become 5, the loop ends and 5 stays.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            // Holding the place this long makes attempts overlap when they are allowed to. With a
            // limit of 1, forty attempts need at least 40 x 20 = 800 ms, hence the longer wait
            // below.
            std::this_thread::sleep_for(20ms);  // dial, handshake and login
            --inFlight;
            ++attempted;
            return Error("connection refused");
        };
        LoopManager loops(env);
        for (int i = 0; i < kLoops; ++i) loops.spawnPollingLoop("u" + std::to_string(i) + "@example.org", "pw", cfg);
        ASSERT_TRUE(waitUntil([&] { return attempted.load() == kLoops; }, 10s)) << attempted.load();
        if (tc.limit > 0) {
            EXPECT_LE(most.load(), tc.most);
        } else {
            EXPECT_GT(most.load(), tc.most);
        }
        // After their failed attempt the loops sit in the one-hour back-off, still registered, so
        // the stop finds all forty and must be able to end that wait.
        EXPECT_EQ(loops.StopAllIdleLoops(5s), kLoops);
    }
}

// A loop waiting for its turn to connect ends at its stop without connecting, while the loop
// ahead of it still holds the place.
TEST_F(LoopsTest, ALoopWaitingForItsTurnToConnectEndsAtItsStop) {
    std::atomic<bool> firstIn{false};
    std::mutex seenMu;
    std::vector<std::string> connected;
    LiveEnv env;
    env.isMine = [](std::string_view) { return true; };
    env.timings.safetyPoll = 1h;
    env.timings.backoffFirst = 1h;
    env.timings.connectingAtOnce = 1;
    env.ops.connect = [&](std::string_view email, std::string_view, const qv::config::Config&,
                          const qv::mail::imap::Cancel& stop) -> qv::Result<std::unique_ptr<qv::mail::imap::Session>> {
        {
            // Called from several loop threads. An account is listed as soon as its connect step
            // is entered, so a loop that never got its turn leaves no entry.
            std::lock_guard lk(seenMu);
            connected.emplace_back(email);
        }
        firstIn = true;
        stop->waitFor(20s);  // a server that never answers, until the loop's stop
        return Error("stopped");
    };
    LoopManager loops(env);
    loops.spawnPollingLoop("ahead@example.org", "pw", cfg);
    // The first loop must hold the single place before the second is started, or the second might
    // take it.
    ASSERT_TRUE(waitUntil([&] { return firstIn.load(); }));
    loops.spawnPollingLoop("behind@example.org", "pw", cfg);
    ASSERT_TRUE(waitUntil([&] { return loops.IsIdleRunning("behind@example.org"); }));
    std::this_thread::sleep_for(100ms);  // waiting for the place (a wait with no outside sign)
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(loops.stopIdleLoop("behind@example.org", 3s));
    // Well below the 20 s for which the first loop may hold the place, so the stop itself must
    // have ended the wait for a turn.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // Still running, so the place had not become free by the first loop leaving.
    EXPECT_TRUE(loops.IsIdleRunning("ahead@example.org"));
    EXPECT_TRUE(loops.stopIdleLoop("ahead@example.org", 3s));
    std::lock_guard lk(seenMu);
    EXPECT_EQ(connected, std::vector<std::string>{"ahead@example.org"});
}

TEST_F(LoopsTest, AStopEndsALoopWhereverItWaits) {
    using qv::livetest::FakeConn;
    struct Case {
        const char* name;
        std::function<void(FakeConn&)> upTo;  // the server's part until it stops answering
        bool fullSyncRunning;
    };
    const auto greet = [](FakeConn& c) { c.send("* OK [CAPABILITY IMAP4rev1 IDLE] fake ready\r\n"); };
    // Each case lets the exchange get one step further before the server goes silent: greeting,
    // LOGIN, SELECT. In the last one the server answers everything and the wait is on the client's
    // side.
    const Case cases[] = {
        {"before the greeting", [](FakeConn&) {}, false},
        {"for the LOGIN answer",
         [&](FakeConn& c) {
             greet(c);
             c.expect("LOGIN");
         },
         false},
        {"for the SELECT answer",
         [&](FakeConn& c) {
             greet(c);
             c.send(c.expect("LOGIN") + " OK logged in\r\n");
             c.expect("SELECT");
         },
         false},
        {"for the account's full synchronisation", [](FakeConn& c) { c.open(); }, true},
    };
    // Gives each case an account of its own, so nothing stored or logged for one case can affect
    // the next.
    int n = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::atomic<bool> reached{false};
        qv::livetest::FakeImapServer server([&](FakeConn& c) {
            tc.upTo(c);
            reached = true;
            try {
                // Keeps the connection open without answering; returning would close it and end
                // the client's wait by itself. line() throws when the client goes, which is the
                // normal end here. Its 20 s are far longer than the stop may take.
                for (;;) c.line(20s);  // whatever the client sends until it goes
            } catch (const std::exception&) {}
        });
        auto progress = std::make_shared<qv::mail::sync::ProgressTracker>(qv::SystemClock::instance());
        LiveEnv env;
        env.store = db.handle();
        env.isMine = [](std::string_view) { return true; };
        env.timings.safetyPoll = 1h;
        env.progress = progress;
        // The mail operations share the tracker with the environment, so the synchronisation
        // marked as running below is the one that the loop's check waits for.
        env.ops = defaultMailOps(db.handle(), plainConnector(server.port()), progress);
        const std::string email = "waits-" + std::to_string(n++) + "@example.org";
        // Marks a full synchronisation that nobody carries out, so it lasts until Finish is called
        // after the stop.
        if (tc.fullSyncRunning) progress->Start(email);
        // Declared after the server and so destroyed before it. That closes the client's
        // connection, which lets the script end and the server's destructor join its thread.
        LoopManager loops(env);
        loops.spawnPollingLoop(email, "pw", cfg);
        ASSERT_TRUE(waitUntil([&] { return reached.load(); }));
        std::this_thread::sleep_for(200ms);  // the loop is in its wait (blocked on a read, with no outside sign)
        EXPECT_TRUE(loops.IsIdleRunning(email));
        EXPECT_TRUE(loops.stopIdleLoop(email, 3s));
        if (tc.fullSyncRunning) progress->Finish(email, std::nullopt);
    }
}

// A loop whose password the server accepted takes a later refusal for a busy server: it tries
// again after a doubling delay and comes back by itself once logins are accepted, with no new
// sign-in; refused on and on, it gives up after a wait of the cap. A password never accepted
// ends the loop at the first refusal.
TEST_F(LoopsTest, ARefusalAfterAnAcceptedLoginIsRetriedWithAGrowingDelay) {
    using qv::livetest::FakeConn;
    struct Case {
        const char* name;
        bool firstAccepted;  // the loop's first LOGIN is accepted, then the server says BYE in IDLE
        int refusals;        // LOGINs refused after that
        bool acceptedAfter;  // the next LOGIN is accepted again
        std::vector<std::string> waits;
        bool givesUp;
    };
    // The first case is refused three times, waiting 50, 100 and 200 ms, and the next login works.
    // In the second, a fourth refusal arrives after the 200 ms cap has been waited, so the loop
    // gives up. In the third, no login was ever accepted, so a single refusal ends it with no
    // wait.
    const Case cases[] = {
        {"busy for a while", true, 3, true, {"50ms", "100ms", "200ms"}, false},
        {"refused on and on", true, 4, false, {"50ms", "100ms", "200ms"}, true},
        {"never accepted", false, 1, false, {}, true},
    };
    // Answers whatever the client asks of an empty INBOX; in IDLE, says BYE (`bye`) or waits
    // for DONE. Ends when the client goes.
    const auto mailbox = [](FakeConn& c, bool bye, std::atomic<int>& idling) {
        for (;;) {
            const std::string l = c.line(20s);
            // Splits at the first space and keeps the whole command in upper case: "a3 select
            // INBOX" gives tag "a3" and "SELECT INBOX". The branches below therefore compare the
            // beginning of the text.
            const std::string tag = l.substr(0, l.find(' '));
            std::string verb = l.substr(tag.size() + 1);
            for (auto& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            if (verb.rfind("SELECT", 0) == 0 || verb.rfind("EXAMINE", 0) == 0) {
                c.send("* 0 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 1] ok\r\n" + tag +
                       " OK [READ-WRITE] selected\r\n");
            } else if (verb.rfind("UID SEARCH", 0) == 0 || verb.rfind("SEARCH", 0) == 0) {
                // A SEARCH answer without numbers means that nothing matched, in keeping with the
                // zero messages announced on SELECT.
                c.send("* SEARCH\r\n" + tag + " OK done\r\n");
            } else if (verb.rfind("IDLE", 0) == 0) {
                c.send("+ idling\r\n");
                // Counted as soon as the client is idling, before the BYE or the wait for DONE, so
                // a value of 2 means that the loop has returned to IDLE after the interruption.
                ++idling;
                if (bye) {
                    c.send("* BYE too many connections\r\n");
                    // Returning ends the script for this connection, and the server then closes
                    // it.
                    return;
                }
                c.expectDone();
                c.send(tag + " OK idle done\r\n");
            } else if (verb.rfind("LOGOUT", 0) == 0) {
                c.send("* BYE bye\r\n" + tag + " OK done\r\n");
                return;
            } else {
                c.send(tag + " OK done\r\n");
            }
        }
    };
    int n = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string email = "busy-" + std::to_string(n++) + "@example.org";
        addSyncedUser(email, "pw");
        std::atomic<int> connection{0}, refused{0}, idling{0};
        // The server stops after this many connections: 1 + 3 + 1 = 5 in the first case, 1 + 4 + 0
        // = 5 in the second and 0 + 1 + 0 = 1 in the third.
        const int total = (tc.firstAccepted ? 1 : 0) + tc.refusals + (tc.acceptedAfter ? 1 : 0);
        qv::livetest::FakeImapServer server(
            [&](FakeConn& c) {
                const int i = connection++;
                c.send("* OK [CAPABILITY IMAP4rev1 IDLE] fake ready\r\n");
                const std::string tag = c.expect("LOGIN");
                const bool first = tc.firstAccepted && i == 0;
                // In the first case connection 0 is accepted, 1 to 3 are refused and 4 is accepted
                // because the quota is used up.
                if (!first && refused.load() < tc.refusals) {
                    // Raised before the answer is sent, so the count already includes a refusal by
                    // the time the client can react to it.
                    ++refused;
                    c.send(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
                    try {
                        // The connection stays usable after the refusal, so that the client can
                        // still send LOGOUT or simply leave; either one ends the script.
                        mailbox(c, false, idling);
                    } catch (const std::exception&) {}
                    return;
                }
                c.send(tag + " OK logged in\r\n");
                try {
                    // The BYE in IDLE is sent on the first accepted connection alone. A later one
                    // stays in IDLE until the client sends DONE or goes.
                    mailbox(c, first, idling);
                } catch (const std::exception&) {}
            },
            total);
        LogCapture log;
        LiveEnv env;
        env.store = db.handle();
        env.broadcast = events.sink();
        env.isMine = [](std::string_view) { return true; };
        env.timings.safetyPoll = 1h;
        // Applies to the reconnect after the BYE, which is a lost connection and not a refusal.
        // The two settings below govern refused logins, with a delay of their own.
        env.timings.backoffFirst = 10ms;
        env.timings.authRetryFirst = 50ms;
        env.timings.authRetryMax = 200ms;
        env.ops = defaultMailOps(db.handle(), plainConnector(server.port()), nullptr);
        LoopManager loops(env);
        loops.spawnPollingLoop(email, "pw", cfg);
        // Checked while the refusals are still going on: the waits of 50, 100 and 200 ms leave
        // about 350 ms in which the retrying state can be seen. The loop counts as running
        // throughout.
        if (tc.refusals > 0 && tc.firstAccepted) {
            EXPECT_TRUE(waitUntil([&] { return loops.IsRetrying(email); })) << "the status says it retries";
            EXPECT_TRUE(loops.IsIdleRunning(email));
        }
        if (tc.givesUp) {
            ASSERT_TRUE(waitUntil([&] {
                // The event list belongs to the fixture and is shared by the cases, so the last
                // event is matched by account and not by the number of events.
                const auto failed = events.of("imap_auth_failed");
                return !failed.empty() && failed.back().email == email && !loops.IsIdleRunning(email);
            }));
            EXPECT_EQ(log.count(email + ": IDLE auth failed, stopping loop (stored credentials stale)"), 1u);
        } else {
            // The first IDLE ended with the BYE, so the second one can only follow an accepted
            // login after the refusals. No new loop was started in between.
            ASSERT_TRUE(waitUntil([&] { return idling.load() == 2; })) << "back in IDLE on the same loop";
            EXPECT_TRUE(loops.IsIdleRunning(email));
            EXPECT_FALSE(loops.IsRetrying(email));
            EXPECT_EQ(log.count(email + ": IDLE auth failed"), 0u);
            EXPECT_TRUE(events.of("imap_auth_failed").empty() || events.of("imap_auth_failed").back().email != email);
        }
        // The retrying state must be cleared on both ways out, after an accepted login and after
        // giving up.
        EXPECT_FALSE(loops.IsRetrying(email));
        EXPECT_EQ(refused.load(), tc.refusals);
        const auto lines = log.matching(email + ": IDLE login refused, retrying in ");
        // An ASSERT, because the loop below uses one index for both lists. It also proves that the
        // final refusal, which ends the loop, is not logged as another retry.
        ASSERT_EQ(lines.size(), tc.waits.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find("retrying in " + tc.waits[i] + " (its logins worked before)"), std::string::npos)
                << lines[i];
        loops.StopAllIdleLoops(3s);
        EXPECT_EQ(connection.load(), total) << "no extra connection";
    }
}

}  // namespace loops_test
