/*
 * Checks the scheduler worker's turns against a real store, with the SMTP send and the Sent append
 * replaced by recorders. Most tests call processDue() or send() directly, so the work runs on the
 * test's own thread and can be checked step by step; the maintenance test starts the real loop.
 * Rows go in through schedule(), outcomes are read back through statusOf(), and the recorders fill
 * lists shared under one mutex. The last test covers the separate loop that deletes old rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "mail/scheduler/worker.hpp"
#include "sql/pool.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "support/log_capture.hpp"
#include "support/store_db.hpp"
#include "support/wait.hpp"
#include "util/task_group.hpp"

namespace scheduler_turns_test {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using namespace qv::mail;
using qv::store::RecipientList;

class SchedulerTurns : public ::testing::Test {
protected:
    // The key must be set before the users are added, because addUser encrypts with it, and the
    // worker later decrypts with the same config.
    SchedulerTurns() : cfg_(std::make_shared<qv::config::Config>()) {
        cfg_->EncryptionKey = std::string(32, 'k');
        addUser("ann@example.org", "ann-secret");
        addUser("bob@example.org", "bob-secret");
    }
    void addUser(const char* email, const char* password) {
        auto sealed = cfg_->EncryptPassword(password);
        ASSERT_TRUE(sealed.ok());
        ASSERT_TRUE(db().exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)", email, *sealed).ok());
    }
    qv::sql::Pool& db() { return *store_.pool(); }
    // A negative offset makes the row overdue at once. Cc is filled and Bcc left unset, so a test
    // can tell the two apart in the message the sender receives.
    int64_t schedule(const char* email, std::chrono::seconds fromNow, std::string subject,
                     std::string attachments = "") {
        auto id = qv::store::CreateScheduledEmail(db(), email, std::vector<std::string>{"to@example.net"},
                                                  std::vector<std::string>{"cc@example.net"}, std::nullopt, subject,
                                                  "text", "", qv::SystemClock::instance().now() + fromNow, attachments);
        EXPECT_TRUE(id.ok());
        return *id;
    }
    // A missing row and a failed query both read as "gone", and a NULL error reads as an empty
    // string.
    std::pair<std::string, std::string> statusOf(int64_t id) {
        auto row = db().queryRow("SELECT status, error FROM scheduled_emails WHERE id = ?", id);
        if (!row.ok()) return {"gone", ""};
        return {*row->text(0), row->isNull(1) ? "" : *row->text(1)};
    }

    // A sender that records what it was given and fails for subjects starting with "fail".
    scheduler::SendFn recorder() {
        // The message is recorded before the failure is decided, so failed sends show up in sent_
        // too. The returned text is built from the subject: "later" gives "raw:later", which ties
        // a Sent copy to its send.
        return [this](const outbox::OutgoingMessage& m) -> qv::Result<std::string> {
            std::lock_guard lk(mu_);
            sent_.push_back(m);
            if (m.Subject.rfind("fail", 0) == 0) return qv::Error("smtp write failed: 554 5.7.1 no");
            return std::string("raw:" + m.Subject);
        };
    }
    // No task group is set here; a test that wants one adds it to the returned options.
    scheduler::WorkerOptions options() {
        scheduler::WorkerOptions o;
        // The copy and the thread it was made on are stored under one lock, so the same index in
        // both lists describes the same copy.
        o.appendToSent = [this](std::string_view email, std::string_view password, std::string_view raw) {
            std::lock_guard lk(mu_);
            appended_.push_back(std::string(email) + "|" + std::string(password) + "|" + std::string(raw));
            appendedOn_.push_back(std::this_thread::get_id());
            return qv::Status::Ok();
        };
        return o;
    }

    qv::testing::StoreDB store_;
    std::shared_ptr<qv::config::Config> cfg_;
    // Guards the three lists below, which the worker's loop or a task group thread may fill while
    // the test reads them.
    std::mutex mu_;
    std::vector<outbox::OutgoingMessage> sent_;
    std::vector<std::string> appended_;
    std::vector<std::thread::id> appendedOn_;
};

// The rows are created in a different order from their due times: 1, 60 and 30 seconds overdue,
// then one an hour ahead. The turn must take them as "failing", "bad", "later" and leave the last
// alone, and a failed row must not stop those after it.
TEST_F(SchedulerTurns, OneTurnSendsEveryDueRowInDueOrderAndRecordsOutcomes) {
    qv::testing::LogCapture log;
    const int64_t later = schedule("ann@example.org", -1s, "later",
                                   R"([{"filename":"a.txt","contentType":"text/plain","dataB64":"aGk="}])");
    const int64_t earlier = schedule("bob@example.org", -60s, "failing");
    const int64_t badAttachment =
        schedule("ann@example.org", -30s, "bad", R"([{"filename":"x.bin","contentType":"","dataB64":"@@@="}])");
    const int64_t future = schedule("ann@example.org", 3600s, "future");

    scheduler::Worker w(store_.handle(), cfg_, recorder(), options());
    // The turn runs on this thread, without Start. waitAppends then makes sure no Sent copy is
    // still under way when the lists are read.
    w.processDue();
    w.waitAppends();

    EXPECT_EQ(statusOf(earlier), std::make_pair(std::string("failed"), std::string("smtp write failed: 554 5.7.1 no")));
    EXPECT_EQ(statusOf(badAttachment),
              std::make_pair(std::string("failed"),
                             std::string("decode attachment x.bin: illegal base64 data at input byte 0")));
    EXPECT_EQ(statusOf(later).first, "sent");
    EXPECT_EQ(statusOf(future).first, "pending");

    std::lock_guard lk(mu_);
    // Three rows were due but two reached the sender: the one with the undecodable attachment
    // failed before that.
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].Subject, "failing");
    EXPECT_EQ(sent_[0].From, "bob@example.org");
    EXPECT_EQ(sent_[0].Password, "bob-secret");
    EXPECT_EQ(sent_[1].Username, "ann@example.org");
    EXPECT_EQ(sent_[1].Cc, std::vector<std::string>{"cc@example.net"});
    EXPECT_TRUE(sent_[1].Bcc.empty());
    ASSERT_EQ(sent_[1].Attachments.size(), 1u);
    EXPECT_EQ(*outbox::readContent(sent_[1].Attachments[0].Content), "hi");
    // One copy for two sends, as a failed send gets none.
    EXPECT_EQ(appended_, std::vector<std::string>{"ann@example.org|ann-secret|raw:later"});

    EXPECT_TRUE(log.has("[scheduler] processing scheduled email #" + std::to_string(earlier) +
                        ": to=[to@example.net] subject=\"failing\""));
    EXPECT_TRUE(log.has("[scheduler] email #" + std::to_string(earlier) + " failed: smtp write failed: 554 5.7.1 no"));
    EXPECT_TRUE(log.has("[scheduler] email #" + std::to_string(later) + " sent successfully"));
    // Both users' passwords contain "secret", so this one search would find either of them in the
    // log.
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// The Sent copy runs on the task group; a refusal makes it on the worker's thread before the
// next send (full) or logs it as not made (stopping). The row is sent either way.
TEST_F(SchedulerTurns, SentCopiesGoToTheTaskGroupAndARefusalIsNeverSilent) {
    enum class Group { None, Free, Full, Stopping };
    enum class Where { WorkerThread, GroupThread, NotMade };
    const struct Case {
        const char* name;
        Group group;
        Where where;
    } cases[] = {
        {"no group", Group::None, Where::WorkerThread},
        {"free group", Group::Free, Where::GroupThread},
        {"full group", Group::Full, Where::WorkerThread},
        {"stopping group", Group::Stopping, Where::NotMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // All cases share one fixture, so the copies of the case before must go first.
            std::lock_guard lk(mu_);
            appended_.clear();
            appendedOn_.clear();
        }
        auto opts = options();
        if (c.group != Group::None)
            opts.tasks = std::make_shared<qv::util::TaskGroup>(qv::util::TaskGroupOptions{1, 1, "t"});
        std::mutex gateMu;
        std::condition_variable gateCv;
        bool open = false;
        if (c.group == Group::Full) {
            // The group holds one running and one waiting task. The flag shows that the first task
            // has really started; without that wait it might still be queued and the second submit
            // would be refused. The task writes the flag once and from then on uses only the gate
            // variables, which outlive this block.
            std::atomic<bool> holding{false};
            ASSERT_TRUE(opts.tasks->trySubmit([&](std::stop_token) {
                holding = true;
                std::unique_lock lk(gateMu);
                gateCv.wait(lk, [&] { return open; });
            }));
            while (!holding) std::this_thread::yield();
            ASSERT_TRUE(opts.tasks->trySubmit([](std::stop_token) {}));
        }
        // The group is stopped before the turn, so the copy meets a group that takes nothing new.
        if (c.group == Group::Stopping) opts.tasks->stop();
        const int64_t id = schedule("ann@example.org", -1s, std::string("copy ") + c.name);
        qv::testing::LogCapture log;
        {
            scheduler::Worker w(store_.handle(), cfg_, recorder(), opts);
            w.processDue();
            // This looks before waitAppends, as a copy made on the worker's thread must be
            // finished when the turn returns.
            if (c.where == Where::WorkerThread) {
                std::lock_guard lk(mu_);
                EXPECT_EQ(appended_.size(), 1u) << "made before the turn returned";
            }
            // With the full group this must return while the gate is still closed, since the copy
            // is not among the group's tasks.
            w.waitAppends();
        }
        EXPECT_EQ(statusOf(id).first, "sent");
        {
            std::lock_guard lk(mu_);
            if (c.where == Where::NotMade) {
                EXPECT_TRUE(appended_.empty());
            } else {
                ASSERT_EQ(appended_.size(), 1u);
                EXPECT_EQ(appended_[0], std::string("ann@example.org|ann-secret|raw:copy ") + c.name);
                // processDue was called here, so the worker's thread is the test's own. The two
                // sides must agree, which checks the group case as well.
                EXPECT_EQ(appendedOn_[0] == std::this_thread::get_id(), c.where == Where::WorkerThread);
            }
        }
        // Compared both ways: the line must be there for the stopping group and absent in the
        // other cases.
        EXPECT_EQ(log.has("[scheduler] email #" + std::to_string(id) + ": failed to append to Sent: server stopping"),
                  c.where == Where::NotMade)
            << log.text();
        if (opts.tasks) {
            {
                // The flag changes under the mutex, so the held task cannot miss the wake-up
                // between its check and its wait. The join must follow, because the task refers to
                // variables local to this round.
                std::lock_guard lk(gateMu);
                open = true;
            }
            gateCv.notify_all();
            opts.tasks->join();
        }
    }
}

// send() is called directly and hands its error back, so no scheduled row is needed.
TEST_F(SchedulerTurns, MissingAccountAndUndecodableAttachmentsFailTheRow) {
    scheduler::Worker w(store_.handle(), cfg_, recorder(), options());
    qv::store::ScheduledEmail ghost;
    ghost.ID = 1;
    ghost.Email = "ghost@example.org";
    EXPECT_EQ(w.send(ghost).error().message, "user not found: ghost@example.org");

    qv::store::ScheduledEmail notJSON;
    notJSON.Email = "ann@example.org";
    notJSON.AttachmentsJSON = "{oops";
    // Only the prefix is compared, because the rest is the JSON parser's own wording.
    EXPECT_EQ(w.send(notJSON).error().message.rfind("decode scheduled attachments: ", 0), 0u);

    // The attachments are still broken, yet the error is now about the password, so the password
    // is decrypted before the attachments are decoded.
    ASSERT_TRUE(db().exec("UPDATE users SET encrypted_password = 'zz:zz' WHERE email = 'ann@example.org'").ok());
    EXPECT_EQ(w.send(notJSON).error().message, "decrypt password: invalid encrypted password format");
}

TEST_F(SchedulerTurns, MaintenanceSkipsTurnsAndStartRequeuesClaimedRows) {
    const int64_t due = schedule("ann@example.org", -5s, "due");
    // Due in an hour, so once requeued it stays pending and is not sent during the test. The
    // update below puts it in the state of a row that was claimed but never finished.
    const int64_t stale = schedule("ann@example.org", 3600s, "stale");
    ASSERT_TRUE(db().exec("UPDATE scheduled_emails SET status = 'sending' WHERE id = ?", stale).ok());

    // Both are atomic because the worker's thread uses them while the test changes or reads them.
    std::atomic<bool> maintenance{true};
    std::atomic<int> asked{0};  // each turn asks first
    auto opts = options();
    opts.inMaintenance = [&maintenance, &asked] {
        ++asked;
        return maintenance.load();
    };
    opts.tick = 100ms;
    qv::testing::LogCapture log;
    scheduler::Worker w(store_.handle(), cfg_, recorder(), opts);
    std::stop_source server;
    w.Start(server.get_token());
    // Checked with no wait, so the requeue has to happen inside Start and not in the first turn.
    EXPECT_TRUE(log.has("[scheduler] requeued 1 stale scheduled emails"));
    EXPECT_EQ(statusOf(stale).first, "pending");

    // The count goes up at the start of a turn, so a fourth question means three turns have passed
    // without touching the due row.
    ASSERT_TRUE(waitUntil([&] { return asked.load() >= 4; }, 5s, "four turns in maintenance"));
    EXPECT_EQ(statusOf(due).first, "pending");
    maintenance = false;
    (void)waitUntil([&] { return statusOf(due).first == "sent"; }, {.limit = 2500ms, .every = 50ms});
    EXPECT_EQ(statusOf(due).first, "sent");

    server.request_stop();  // the server's signal ends the worker's loop
    EXPECT_TRUE(w.WaitDone(2s));
    EXPECT_TRUE(log.has("[scheduler] worker shutting down"));
    // The loop has already ended, and Stop must still return and report a clean end.
    w.Stop(1s);
    EXPECT_TRUE(log.has("[scheduler] worker stopped gracefully"));
}

// The cleanup loop blocks until its token is stopped, so it gets a thread of its own and a short
// period.
TEST(SchedulerCleanup, RunsOncePerPeriodUntilStopped) {
    qv::testing::StoreDB store;
    auto& db = *store.pool();
    ASSERT_TRUE(db.exec("INSERT INTO users (email) VALUES ('ann@example.org')").ok());
    auto id = qv::store::CreateScheduledEmail(db, "ann@example.org", std::vector<std::string>{"x@y"}, std::nullopt,
                                              std::nullopt, "s", "", "", qv::SystemClock::instance().now(), "");
    ASSERT_TRUE(id.ok());
    // The row is marked sent and dated 31 days back, just past the 30 passed to the loop.
    ASSERT_TRUE(db.exec("UPDATE scheduled_emails SET status = 'sent', created_at = ? WHERE id = ?",
                        qv::SystemClock::instance().now() - std::chrono::hours(24 * 31), *id)
                    .ok());
    qv::testing::LogCapture log;
    std::stop_source stop;
    std::thread t([&] { scheduler::RunSchedulerCleanupLoop(*store.handle(), stop.get_token(), 30, 100ms); });
    (void)waitUntil([&] { return log.has("[scheduler] cleaned up 1 old scheduled emails"); },
                    {.limit = 2s, .every = 50ms});
    // The stop must come before the join, or the join would never return.
    stop.request_stop();
    t.join();
    // The wait's result was dropped, so this is the check that fails if the line never came.
    EXPECT_TRUE(log.has("[scheduler] cleaned up 1 old scheduled emails"));
}

}  // namespace scheduler_turns_test
