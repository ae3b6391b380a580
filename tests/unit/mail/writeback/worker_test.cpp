/*
 * Drives the worker that carries out queued mailbox changes, using a test database, a clock moved
 * by hand and an IMAP address where nothing listens. The tests queue rows in imap_outbox, run
 * turns directly with processOne, through the Start loop or through takeOver, and then read the
 * rows and the captured log lines. Rows of a crashed or foreign node are made by writing status,
 * claimed_by and lease_until with SQL. The cleanup of old finished jobs runs as a separate loop on
 * its own thread.
 */
#include "mail/writeback/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/imap_outbox.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"
#include "support/wait.hpp"
#include "unit/store/mail_seed.hpp"

namespace qv::mail::writeback::worker_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

const std::string kAnn = "ann@example.org";

Time t0() { return unixSeconds(1768039200); }  // 2026-01-10T10:00:00Z

// Gives each test its own database with one user, Ann, whose password is sealed under the same
// config the worker gets. The clock stands still unless a test sets it, so leases and back-off
// delays do not run out by themselves.
class WritebackWorker : public ::testing::Test {
protected:
    void SetUp() override {
        cfg = std::make_shared<config::Config>();
        // The key has to be in place before EncryptPassword below, because Ann's stored password
        // is sealed with it.
        cfg->EncryptionKey = std::string(32, 'k');
        // Nothing listens here: a job that reached IMAP would fail with "imap connect".
        config::MailServerSettings ms;
        ms.IMAPHost = "127.0.0.1";
        ms.IMAPPort = 1;
        ms.IMAPTLS = false;
        cfg->SetMailServer(ms);
        auto sealed = cfg->EncryptPassword("secret");
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(store::CreateUser(*db.pool(), kAnn, "Ann", *sealed, false).ok());
    }

    // Returns the highest id in the table, which is the new job's as long as nothing else inserts
    // rows at the same time. An empty ids list is allowed and makes a job without messages.
    int64_t enqueue(std::string_view op, std::vector<int64_t> ids, const std::string& email = kAnn) {
        EXPECT_TRUE(store::EnqueueOutbox(*db.pool(), email, op, std::span<const int64_t>(ids), false).ok());
        auto row = db.pool()->queryRow("SELECT MAX(id) FROM imap_outbox");
        return row ? row->int64(0).value_or(0) : 0;
    }
    // The column name is spliced into the SQL, so pass a literal name; the id is bound. A missing
    // row and a column without text both come back as "", which the cleanup test uses to see that
    // a row was deleted.
    std::string column(const std::string& col, int64_t id) {
        auto row = db.pool()->queryRow("SELECT " + col + " FROM imap_outbox WHERE id = ?", id);
        if (!row) return "";
        auto v = row->text(0);
        return v ? *v : "";
    }

    WorkerOptions options() {
        WorkerOptions o;
        // The worker holds a pointer to the fixture's clock, so a later clock.set is seen by a
        // worker that already exists.
        o.clock = &clock;
        o.tick = 20ms;
        return o;
    }

    testing::StoreDB db;
    std::shared_ptr<config::Config> cfg;
    FakeClock clock{t0()};
};

// A job that fails every time is attempted at 0, 10, 30, 70 and 150 seconds, then never again.
TEST_F(WritebackWorker, AlwaysFailingJobRunsFiveTimesOnTheBackOffSchedule) {
    // The op name is unknown to the worker, so the job fails without needing a user's mailbox or a
    // server.
    const int64_t id = enqueue("rename_everything", {1});
    Worker w(db.handle(), cfg, options());
    testing::LogCapture logs;
    std::vector<int64_t> attempts;
    // One turn per simulated second. The waits double: 10, 20, 40 and 80 seconds. A sixth attempt
    // on that pattern would come at 150 + 160 = 310, so running on to 600 would reveal it.
    for (int s = 0; s <= 600; ++s) {
        clock.set(t0() + std::chrono::seconds(s));
        // Attempts are recognised by a new failure line in the log: if the count grew during this
        // turn, second s was an attempt.
        const size_t before = logs.count("failed: unknown op: rename_everything");
        w.processOne();
        if (logs.count("failed: unknown op: rename_everything") > before) attempts.push_back(s);
    }
    EXPECT_EQ(attempts, (std::vector<int64_t>{0, 10, 30, 70, 150}));
    EXPECT_EQ(column("status", id), "failed");
    EXPECT_EQ(column("retries", id), "5");
    EXPECT_EQ(column("error", id), "unknown op: rename_everything");
    EXPECT_TRUE(logs.has("[outbox] processing job #" + std::to_string(id) +
                         ": rename_everything for ann@example.org (1 messages, bool=false)"));
    EXPECT_TRUE(logs.has("[outbox] job #" + std::to_string(id) + " failed: unknown op: rename_everything"));
}

TEST_F(WritebackWorker, JobFailuresNameTheirCause) {
    struct Case {
        std::string email, op, error;
    };
    const Case cases[] = {
        {"gone@example.org", "set_seen", "user not found: gone@example.org"},
        {kAnn, "purge_messages", "purge_messages refused: test mode is off"},
        // Emptying the trash always connects; nothing listens there.
        {kAnn, "empty_trash", "imap connect: "},
    };
    // The clock stays at t0 and every case queues a new job, so the id returned by enqueue tells
    // this case's result apart from the rows left by earlier ones.
    for (const Case& c : cases) {
        const int64_t id = enqueue(c.op, {1}, c.email);
        Worker w(db.handle(), cfg, options());
        w.processOne();
        EXPECT_EQ(column("status", id), "failed") << c.op;
        // rfind with position 0 can match at the start alone, so this is a prefix test. The
        // connect error needs it, as the text after "imap connect: " is not fixed here.
        EXPECT_EQ(column("error", id).rfind(c.error, 0), 0u) << column("error", id);
    }
}

TEST_F(WritebackWorker, UnreadablePasswordFailsTheJob) {
    // Writes past the store's functions to plant a value that is not hexadecimal. Ann still
    // exists, so the job gets beyond the user lookup and fails at decryption.
    ASSERT_TRUE(db.pool()->exec("UPDATE users SET encrypted_password = 'nothex' WHERE email = ?", kAnn).ok());
    const int64_t id = enqueue("set_seen", {1});
    Worker(db.handle(), cfg, options()).processOne();
    EXPECT_EQ(column("error", id), "decrypt password: invalid encrypted password format");
}

// No message on the server to act on: nothing to send, so the job is done without a connection
// (an empty list, a message of the store alone such as a seeded one); a message gone from the
// store as well fails at once with its reason.
TEST_F(WritebackWorker, EmptyListsFinishWithoutTheServer) {
    const int64_t storeOnly = storetest::addMessage(*db.pool(), kAnn);
    const int64_t seen = enqueue("set_seen", {});
    const int64_t unmapped = enqueue("move_to_archive", {storeOnly});
    const int64_t gone = enqueue("set_flagged", {12345});
    Worker w(db.handle(), cfg, options());
    testing::LogCapture logs;
    // One turn for each of the three queued jobs; the statuses are read after all of them have
    // run.
    w.processOne();
    w.processOne();
    w.processOne();
    EXPECT_EQ(column("status", seen), "done");
    EXPECT_EQ(column("status", unmapped), "done");
    EXPECT_EQ(column("status", gone), "failed");
    EXPECT_NE(column("error", gone).find("no longer exist"), std::string::npos) << column("error", gone);
    EXPECT_TRUE(logs.has("[outbox] job #" + std::to_string(seen) + " completed"));
}

TEST_F(WritebackWorker, MaintenanceHoldsJobsPendingUntilCleared) {
    const int64_t id = enqueue("set_seen", {});
    std::atomic<bool> maintenance{true};
    WorkerOptions o = options();
    // The worker asks this callback again on later turns, so clearing the flag takes effect
    // without building a new worker. The flag is captured by reference and must outlive the
    // worker.
    o.inMaintenance = [&] { return maintenance.load(); };
    Worker w(db.handle(), cfg, o);
    for (int i = 0; i < 5; ++i) w.processOne();
    EXPECT_EQ(column("status", id), "pending");
    maintenance = false;
    w.processOne();
    EXPECT_EQ(column("status", id), "done");
}

TEST_F(WritebackWorker, EmptyQueueTurnLogsNothing) {
    Worker w(db.handle(), cfg, options());
    // Capture starts after the worker is built, so the check covers the lines of the empty turn
    // alone.
    testing::LogCapture logs;
    w.processOne();
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// A job this node left "processing" in a crash is put back at start and then carried out by the
// loop; a job another node runs is not.
TEST_F(WritebackWorker, StartRequeuesWhatACrashLeftProcessing) {
    // The empty list lets the requeued job end as "done" without a server, which proves the loop
    // really ran it.
    const int64_t id = enqueue("set_seen", {});
    const int64_t theirs = enqueue("set_seen", {}, "bob@example.org");
    // Both rows get a lease of 60 seconds from t0 and the clock does not move, so neither lease
    // runs out during the test. The rows differ in claimed_by: this node's name on one, another
    // live node's on the other.
    ASSERT_TRUE(db.pool()
                    ->exec("UPDATE imap_outbox SET status = 'processing', claimed_by = 'here:5174', lease_until = ? "
                           "WHERE id = ?",
                           t0() + 60s, id)
                    .ok());
    ASSERT_TRUE(db.pool()
                    ->exec("UPDATE imap_outbox SET status = 'processing', claimed_by = 'there:5174', lease_until = ? "
                           "WHERE id = ?",
                           t0() + 60s, theirs)
                    .ok());
    testing::LogCapture logs;
    std::stop_source server;
    WorkerOptions o = options();
    o.node = "here:5174";
    o.cluster = [] {
        ClusterView v;
        v.liveNodes = std::vector<std::string>{"here:5174", "there:5174"};
        // Every account counts as owned here, so ownership cannot be what protects Bob's job. It
        // stays put because its node is live and its lease still runs.
        v.owns = [](std::string_view) { return true; };
        return v;
    };
    Worker w(db.handle(), cfg, o);
    w.Start(server.get_token());
    // Read straight after Start with no waiting, so the requeue has to be finished before Start
    // returns. The count of 1 also shows that Bob's job was left out.
    EXPECT_TRUE(logs.has("[outbox] requeued 1 orphaned jobs from previous run"));
    (void)waitUntil([&] { return column("status", id) == "done"; }, 2s);
    EXPECT_EQ(column("status", id), "done");
    EXPECT_EQ(column("status", theirs), "processing");
    EXPECT_EQ(column("claimed_by", theirs), "there:5174");

    // The server's signal ends the loop.
    server.request_stop();
    EXPECT_TRUE(w.WaitDone(2s));
    EXPECT_TRUE(logs.has("[outbox] worker shutting down"));
    // Stop is called although the loop has already ended through the token; it still has to report
    // a graceful stop.
    w.Stop(1s);
    EXPECT_TRUE(logs.has("[outbox] worker stopped gracefully"));
}

// The takeover pass: a running job is taken over when its node is gone from the registry or its
// lease ran out, and only for an account this node owns; it then runs here.
TEST_F(WritebackWorker, TakeoverTakesGoneNodesAndRanOutJobsOfOwnedAccounts) {
    const std::string kBob = "bob@example.org", kCy = "cy@example.org", kDee = "dee@example.org";
    struct Case {
        const char* name;
        std::string email;
        const char* node;  // nullptr: claimed before jobs carried their node
        std::chrono::seconds leaseLeft;
        bool taken;
    };
    // Each case has its own account, and the clock is at t0, so a leaseLeft of -1s is already past
    // while 60s is still running. A job without a recorded node is taken even though its lease
    // runs.
    const Case cases[] = {
        {"node gone", kAnn, "gone:1", 60s, true},
        {"lease ran out on a live node", kBob, "live:1", -1s, true},
        {"live node, lease running", kCy, "live:1", 60s, false},
        {"node gone, account owned elsewhere", kDee, "gone:1", 60s, false},
        {"no node recorded", "eve@example.org", nullptr, 60s, true},
    };
    std::vector<int64_t> ids;
    for (const Case& c : cases) {
        const int64_t id = enqueue("set_seen", {}, c.email);
        ASSERT_TRUE(db.pool()
                        ->exec("UPDATE imap_outbox SET status = 'processing', started_at = ?, claimed_by = ?, "
                               "lease_until = ? WHERE id = ?",
                               t0(), c.node ? sql::Value(std::string(c.node)) : sql::Value(), t0() + c.leaseLeft, id)
                        .ok());
        ids.push_back(id);
    }
    WorkerOptions o = options();
    o.node = "here:1";
    // Eight is more than the five accounts in the table, so this limit cannot be what keeps a job
    // from being taken.
    o.parallelAccounts = 8;
    o.cluster = [kDee] {
        ClusterView v;
        v.liveNodes = std::vector<std::string>{"here:1", "live:1"};
        // The address is captured by value at both levels, so the callback does not depend on the
        // lifetime of a local string.
        v.owns = [kDee](std::string_view email) { return email != kDee; };
        return v;
    };
    testing::LogCapture logs;
    Worker w(db.handle(), cfg, o);
    // The three are Ann's (node gone), Bob's (lease ran out) and Eve's (no node recorded). drain
    // has to follow before the rows are read, since the checks below want the jobs finished.
    EXPECT_EQ(w.takeOver(), 3u);
    w.drain();
    for (size_t i = 0; i < ids.size(); ++i) {
        const Case& c = cases[i];
        // Ann has a user row while Bob and Eve have none, so their jobs may end differently. What
        // holds for all three is that they left "processing" and carry this node's name.
        if (c.taken) {
            // Carried out here (the account has no sign-in: the job ran and failed, as a job does).
            EXPECT_NE(column("status", ids[i]), "processing") << c.name;
            EXPECT_EQ(column("claimed_by", ids[i]), "here:1") << c.name;
        } else {
            EXPECT_EQ(column("status", ids[i]), "processing") << c.name;
        }
    }
    EXPECT_TRUE(
        logs.has("[outbox] took over job #" + std::to_string(ids[0]) + " for " + kAnn + " from gone:1 (node gone)"))
        << logs.text();
    EXPECT_NE(logs.text().find("for " + kBob + " from live:1 (lease ran out)"), std::string::npos) << logs.text();
}

TEST_F(WritebackWorker, CleanupLoopDeletesOnlyOldFinishedJobs) {
    const int64_t old = enqueue("set_seen", {});
    const int64_t recent = enqueue("set_seen", {});
    // With the clock at t0 and a limit of 30 days, the finish times of 31 and 29 days ago lie one
    // day on either side of the cut-off.
    ASSERT_TRUE(store::MarkOutboxDone(*db.pool(), old, t0() - 31 * 24h).ok());
    ASSERT_TRUE(store::MarkOutboxDone(*db.pool(), recent, t0() - 29 * 24h).ok());
    testing::LogCapture logs;
    std::stop_source stop;
    // The loop blocks until its token is stopped, hence the thread. It uses locals by reference,
    // and destroying a thread that was not joined ends the process, so nothing may return between
    // here and join.
    std::thread loop([&] { RunOutboxCleanupLoop(*db.handle(), stop.get_token(), 30, clock, 20ms); });
    (void)waitUntil([&] { return logs.has("[outbox] cleaned up 1 old completed jobs"); }, 2s);
    stop.request_stop();
    loop.join();
    EXPECT_TRUE(logs.has("[outbox] cleaned up 1 old completed jobs")) << logs.text();
    // An empty string here means that the row is gone.
    EXPECT_EQ(column("status", old), "");
    EXPECT_EQ(column("status", recent), "done");
}

}  // namespace
}  // namespace qv::mail::writeback::worker_test
