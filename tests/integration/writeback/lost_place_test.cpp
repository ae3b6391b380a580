// Write-back jobs whose message is no longer where the store says: a move whose store update
// was lost to a crash right after the server's MOVE, and messages another client moved or
// removed. A job finds the message again or fails with the reason; it never ends done with no
// effect on the server.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "integration/writeback/capability_proxy.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/imap/connect.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/actions.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/connect.hpp"
#include "store/handle.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/imap_outbox.hpp"
#include "support/log_capture.hpp"
#include "support/mail_config.hpp"
#include "support/wait.hpp"

namespace qv::writebacktest::lost_place_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using namespace qv::mail::writeback;

class LostPlace : public WritebackDovecot {
protected:
    // A stored message with the Message-ID of the delivered one, current at (mailbox, uid).
    int64_t storeDelivered(const std::string& subject, const std::string& mailbox, uint32_t uid) {
        auto id = store::InsertMessage(*db.pool(), user.address, "<" + subject + "@example.org>", "", "", subject,
                                       "bob@example.org", "", "[]", "[]", "", std::nullopt, 100, std::nullopt);
        EXPECT_TRUE(id.ok());
        if (!id) return 0;
        EXPECT_TRUE(store::InsertMessageFlags(*db.pool(), user.address, *id, false, false, false, false, false).ok());
        EXPECT_TRUE(store::InsertMessageMailbox(*db.pool(), user.address, *id, mailbox, uid).ok());
        return *id;
    }

    int64_t enqueue(std::string_view op, int64_t id, bool value) {
        const int64_t ids[] = {id};
        EXPECT_TRUE(store::EnqueueOutbox(*db.pool(), user.address, op, std::span<const int64_t>(ids), value).ok());
        auto row = db.pool()->queryRow("SELECT MAX(id) FROM imap_outbox");
        return row ? row->int64(0).value_or(0) : 0;
    }

    std::string jobStatus(int64_t job) {
        auto row = db.pool()->queryRow("SELECT status FROM imap_outbox WHERE id = ?", job);
        return row ? row->text(0).value_or("") : "";
    }

    // What another mail client does to the message at INBOX `uid`.
    void moveElsewhere(uint32_t uid, const std::string& dest) {
        auto other = open();
        ASSERT_TRUE(other->select("INBOX").ok());
        ASSERT_TRUE(other->uidMove({uid}, dest).ok());
        (void)other->logout();
    }
    void expungeElsewhere(uint32_t uid) {
        auto other = open();
        ASSERT_TRUE(other->select("INBOX").ok());
        ASSERT_TRUE(other->uidStore({uid}, mail::imap::Session::FlagMode::Add, {"\\Deleted"}).ok());
        ASSERT_TRUE(other->uidExpunge({uid}).ok());
        (void)other->logout();
    }
};

bool hasFlag(const std::vector<std::string>& flags, const std::string& f) {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// The job runs on a message another client already handled: moved to Archive (the job reaches
// the copy there and the store learns its place) or removed (the job fails with the reason).
struct ElsewhereCase {
    const char* name;
    std::string_view op;
    bool removed;  // expunged elsewhere instead of moved to Archive
};

void PrintTo(const ElsewhereCase& c, std::ostream* os) { *os << c.name; }

class LostPlaceCases : public LostPlace, public ::testing::WithParamInterface<ElsewhereCase> {};

TEST_P(LostPlaceCases, AJobOnAMessageAnotherClientHandledReachesItOrFailsWithTheReason) {
    const ElsewhereCase& c = GetParam();
    const uint32_t uid = deliver(c.name);
    const int64_t id = storeDelivered(c.name, "INBOX", uid);
    if (c.removed) expungeElsewhere(uid);
    else moveElsewhere(uid, "Archive");
    const auto archived = uidsIn("Archive");
    ASSERT_TRUE(archived);

    const int64_t ids[] = {id};
    const auto connect = mail::sync::configuredConnector(cfg);
    const Status st = c.op == store::kOpSetFlagged
                          ? IMAPSetFlaggedFlag(*db.pool(), user.address, user.password, connect, ids, true)
                          : IMAPMoveToArchive(*db.pool(), user.address, user.password, connect, ids);
    if (c.removed) {
        ASSERT_FALSE(st.ok()) << "done with no effect on the server";
        EXPECT_NE(st.error().message.find("not found on the server"), std::string::npos) << st.error().message;
        EXPECT_TRUE(current(id, "INBOX")) << "nothing learnt, nothing changed";
        return;
    }
    ASSERT_TRUE(st.ok()) << st.error().message;
    ASSERT_EQ(archived->size(), 1u);
    EXPECT_TRUE(current(id, "Archive"));
    EXPECT_FALSE(current(id, "INBOX"));
    if (c.op == store::kOpSetFlagged) {
        EXPECT_TRUE(hasFlag(flagsOf("Archive", archived->front()), "\\Flagged"));
    }
}

INSTANTIATE_TEST_SUITE_P(Elsewhere, LostPlaceCases,
                         ::testing::Values(ElsewhereCase{"star-moved", store::kOpSetFlagged, false},
                                           ElsewhereCase{"star-removed", store::kOpSetFlagged, true},
                                           ElsewhereCase{"archive-moved", store::kOpMoveToArchive, false},
                                           ElsewhereCase{"archive-removed", store::kOpMoveToArchive, true}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Another client moved the message and reconciliation demoted its INBOX place before anything
// learnt the new one: a delete here still moves it, from where it is, to Trash.
TEST_F(LostPlace, AMoveOfAMessageWhosePlaceWasDemotedMovesItFromWhereItIs) {
    const uint32_t uid = deliver("demoted");
    const int64_t id = storeDelivered("demoted", "INBOX", uid);
    moveElsewhere(uid, "Archive");
    const int64_t stale[] = {uid};
    ASSERT_TRUE(store::DemoteMailboxMappings(*db.pool(), user.address, "INBOX", stale).ok());

    const int64_t ids[] = {id};
    const Status st =
        IMAPMoveToTrash(*db.pool(), user.address, user.password, mail::sync::configuredConnector(cfg), ids);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE(uidsIn("Archive")->empty());
    EXPECT_EQ(uidsIn("Trash")->size(), 1u);
    EXPECT_TRUE(current(id, "Trash"));
    EXPECT_FALSE(current(id, "Archive"));
}

// A job that cannot find its message ends "failed" with the reason after its attempts, never
// "done".
TEST_F(LostPlace, AStarOnAMessageGoneEverywhereEndsFailedWithTheReason) {
    const uint32_t uid = deliver("gone-everywhere");
    const int64_t id = storeDelivered("gone-everywhere", "INBOX", uid);
    expungeElsewhere(uid);
    const int64_t job = enqueue(store::kOpSetFlagged, id, true);

    // Each attempt claimed at once: the clock says the back-off has passed.
    struct LateClock : Clock {
        Time now() const override { return SystemClock::instance().now() + std::chrono::hours(1) * calls++; }
        mutable int calls = 0;
    } late;
    testing::LogCapture logs;
    {
        WorkerOptions opts;
        opts.tick = 20ms;
        opts.clock = &late;
        Worker worker(db.handle(), cfg, opts);
        worker.Start(std::stop_token{});
        (void)waitUntil(
            [&] {
                auto row = db.pool()->queryRow("SELECT retries FROM imap_outbox WHERE id = ?", job);
                return row && row->int64(0).value_or(0) >= store::kOutboxMaxAttempts;
            },
            {.limit = 60s, .every = 20ms});
        worker.Stop(10s);
    }
    EXPECT_EQ(jobStatus(job), "failed");
    auto failed = store::GetFailedOutboxJobs(*db.pool(), user.address, 20);
    ASSERT_TRUE(failed.ok());
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ(failed->front().Op, "set_flagged");
    EXPECT_NE(failed->front().Error.find("not found on the server"), std::string::npos) << failed->front().Error;
    EXPECT_GE(logs.count("[outbox] job #" + std::to_string(job) + " failed: "), 1u) << logs.text();
}

// A star on a message another client expunged everywhere: while it is tried again its reason
// shows among the retrying jobs; once the safety poll has removed the message from the store
// too, the job ends failed for good with that reason, never "done".
TEST_F(LostPlace, AStarOnAMessageRemovedEverywhereNeverEndsDone) {
    const uint32_t uid = deliver("removed-everywhere");
    const int64_t id = storeDelivered("removed-everywhere", "INBOX", uid);
    expungeElsewhere(uid);
    const int64_t job = enqueue(store::kOpSetFlagged, id, true);

    struct LateClock : Clock {
        Time now() const override { return SystemClock::instance().now() + std::chrono::hours(1) * calls++; }
        mutable int calls = 0;
    } late;
    WorkerOptions opts;
    opts.tick = 20ms;
    opts.clock = &late;
    const auto runUntil = [&](const std::function<bool()>& done) {
        Worker worker(db.handle(), cfg, opts);
        worker.Start(std::stop_token{});
        (void)waitUntil(done, {.limit = 60s, .every = 20ms});
        worker.Stop(10s);
    };
    const auto retries = [&] {
        auto row = db.pool()->queryRow("SELECT retries FROM imap_outbox WHERE id = ?", job);
        return row ? row->int64(0).value_or(0) : 0;
    };
    runUntil([&] { return retries() >= 1; });
    ASSERT_EQ(jobStatus(job), "failed");
    auto retrying = store::GetRetryingOutboxJobs(*db.pool(), user.address, 20);
    ASSERT_TRUE(retrying.ok());
    ASSERT_EQ(retrying->size(), 1u);
    EXPECT_NE(retrying->front().Error.find("not found on the server"), std::string::npos) << retrying->front().Error;

    // What the safety poll does once the catch-up found the message nowhere.
    const int64_t gone[] = {id};
    ASSERT_TRUE(store::PurgeMessages(*db.pool(), user.address, gone).ok());
    runUntil([&] { return jobStatus(job) == "done" || retries() >= store::kOutboxMaxAttempts; });
    EXPECT_EQ(jobStatus(job), "failed");
    auto failed = store::GetFailedOutboxJobs(*db.pool(), user.address, 20);
    ASSERT_TRUE(failed.ok());
    ASSERT_EQ(failed->size(), 1u);
    EXPECT_EQ(failed->front().ID, job);
    EXPECT_NE(failed->front().Error.find("no longer exist"), std::string::npos) << failed->front().Error;
    EXPECT_TRUE(store::GetRetryingOutboxJobs(*db.pool(), user.address, 20)->empty());
}

// The second half of the crash test, run as a process of its own: the worker reaches the server
// through a proxy that holds back the answer to UID MOVE, reports on the checkpoint pipe when
// the server has carried the MOVE out, and waits to be killed.
TEST(LostPlaceChild, RunsTheWorkerUntilTheMoveIsDone) {
    const char* path = std::getenv("QV_LOST_CHILD_STORE");
    if (!path) GTEST_SKIP() << "run by AStarQueuedAfterAMoveWhoseStoreUpdateWasLostReachesTheMovedCopy";
    const int checkpoint = std::atoi(std::getenv("QV_LOST_CHILD_FD"));
    auto opened = testing::openSQLiteStore(path);
    auto handle = std::make_shared<store::Handle>(opened.pool, opened.target);
    testing::ImapServer server;
    server.host = std::getenv("QV_LOST_CHILD_HOST");
    server.port = std::atoi(std::getenv("QV_LOST_CHILD_PORT"));
    CapabilityProxy proxy(server.host, server.port, {});
    proxy.holdReplyTo("UID MOVE", [checkpoint] { (void)!::write(checkpoint, "moved\n", 6); });
    auto cfg = testing::imapServerConfig(server, 'w');
    WorkerOptions opts;
    opts.tick = 20ms;
    opts.connect = mail::imap::Connector(
        [port = proxy.port()](std::string_view email,
                              std::string_view password) -> Result<std::unique_ptr<mail::imap::Session>> {
            return mail::imap::connectIMAP(email, password, mail::imap::serverOptions("127.0.0.1", port, false));
        });
    Worker worker(handle, cfg, opts);
    worker.Start(std::stop_token{});
    std::this_thread::sleep_for(300s);
    _exit(3);  // never reached in the test: the parent kills the process first
}

// Killed after the server's MOVE and before the store learnt of it, then started again: the
// move job finds the message in the archive and records its place, and the star queued after
// the move reaches the moved copy.
TEST_F(LostPlace, AStarQueuedAfterAMoveWhoseStoreUpdateWasLostReachesTheMovedCopy) {
    const uint32_t uid = deliver("moved-then-starred");
    const int64_t id = storeDelivered("moved-then-starred", "INBOX", uid);
    const int64_t move = enqueue(store::kOpMoveToArchive, id, false);
    const int64_t star = enqueue(store::kOpSetFlagged, id, true);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        setenv("QV_LOST_CHILD_STORE", db.path().c_str(), 1);
        setenv("QV_LOST_CHILD_HOST", server.host.c_str(), 1);
        setenv("QV_LOST_CHILD_PORT", std::to_string(server.port).c_str(), 1);
        setenv("QV_LOST_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=LostPlaceChild.RunsTheWorkerUntilTheMoveIsDone",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(fds[1]);
    std::string said;
    pollfd p{fds[0], POLLIN, 0};
    while (said.find("moved\n") == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
        char buf[64];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_EQ(said, "moved\n") << "the child never reached the checkpoint";
    ASSERT_TRUE(WIFSIGNALED(status));

    // The server moved the message; the store still has it in INBOX.
    const auto archived = uidsIn("Archive");
    ASSERT_TRUE(archived && archived->size() == 1u);
    EXPECT_TRUE(uidsIn("INBOX")->empty());
    EXPECT_TRUE(current(id, "INBOX"));

    testing::LogCapture logs;
    {
        WorkerOptions opts;
        opts.tick = 20ms;
        Worker worker(db.handle(), cfg, opts);
        worker.Start(std::stop_token{});
        const auto settled = [&] {
            const std::string s = jobStatus(star);
            return jobStatus(move) != "pending" && jobStatus(move) != "processing" && s != "pending" &&
                   s != "processing";
        };
        (void)waitUntil(settled, {.limit = 60s, .every = 20ms});
        worker.Stop(10s);
    }
    EXPECT_EQ(jobStatus(move), "done") << logs.text();
    EXPECT_EQ(jobStatus(star), "done") << logs.text();
    EXPECT_TRUE(current(id, "Archive"));
    EXPECT_FALSE(current(id, "INBOX"));
    EXPECT_TRUE(hasFlag(flagsOf("Archive", archived->front()), "\\Flagged")) << "the star never reached the copy";
}

}  // namespace
}  // namespace qv::writebacktest::lost_place_test
