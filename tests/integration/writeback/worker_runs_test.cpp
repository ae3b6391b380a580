// The running worker against Dovecot with several accounts at once: each account's jobs keep
// their order and run once, one login carries an account's consecutive jobs, and a process
// killed in the middle of a run loses no job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "integration/writeback/writeback_fixture.hpp"
#include "mail/imap/connect.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/handle.hpp"
#include "store/mail/imap_outbox.hpp"
#include "support/log_capture.hpp"
#include "support/mail_config.hpp"
#include "support/wait.hpp"
#include "util/task_group.hpp"

namespace qv::writebacktest::worker_runs_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using namespace qv::mail::writeback;

constexpr char kKeyFill = 'w';

struct Account {
    testing::MailUser user;
    int64_t message = 0;  // the one stored message, delivered to its INBOX
};

// Accounts on the Dovecot fixture, each with one message on the server and in a shared store.
class WorkerRuns : public ::testing::Test {
protected:
    void SetUp() override {
        server = testing::imapServer();
        cfg = testing::imapServerConfig(server, kKeyFill);
    }

    std::unique_ptr<mail::imap::Session> open(const testing::MailUser& u) {
        mail::imap::Options o = mail::imap::serverOptions(server.host, server.port, false);
        auto s = mail::imap::connectIMAP(u.address, u.password, o);
        EXPECT_TRUE(s.ok()) << (s ? "" : s.error().message);
        return s ? std::move(*s) : nullptr;
    }

    Account addAccount(const std::string& prefix) {
        Account a{testing::freshMailUser(prefix), 0};
        auto sealed = cfg->EncryptPassword(a.user.password);
        EXPECT_TRUE(sealed.ok());
        EXPECT_TRUE(store::CreateUser(*db.pool(), a.user.address, "Ann", *sealed, false).ok());
        const std::string subject = "m-" + a.user.address;
        testing::deliverMessage(a.user.address, "From: bob@example.org\r\nTo: " + a.user.address + "\r\nSubject: " +
                                                    subject + "\r\nMessage-ID: <" + subject + ">\r\n\r\nBody\r\n");
        auto s = open(a.user);
        EXPECT_TRUE(s->examine("INBOX").ok());
        auto uids = s->uidSearch({1, 0});
        (void)s->logout();
        EXPECT_TRUE(uids && uids->size() == 1);
        auto id = store::InsertMessage(*db.pool(), a.user.address, "<" + subject + ">", "", "", subject,
                                       "bob@example.org", "", "[]", "[]", "", std::nullopt, 100, std::nullopt);
        EXPECT_TRUE(id.ok());
        a.message = *id;
        EXPECT_TRUE(
            store::InsertMessageFlags(*db.pool(), a.user.address, a.message, false, false, false, false, false).ok());
        EXPECT_TRUE(store::InsertMessageMailbox(*db.pool(), a.user.address, a.message, "INBOX", uids->front()).ok());
        return a;
    }

    int64_t enqueue(const Account& a, std::string_view op, bool value) {
        const int64_t ids[] = {a.message};
        EXPECT_TRUE(store::EnqueueOutbox(*db.pool(), a.user.address, op, std::span<const int64_t>(ids), value).ok());
        auto row = db.pool()->queryRow("SELECT MAX(id) FROM imap_outbox");
        return row ? row->int64(0).value_or(0) : 0;
    }

    int64_t countJobs(const std::string& where) {
        auto row = db.pool()->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE " + where);
        return row ? row->int64(0).value_or(-1) : -1;
    }

    bool waitAllDone(std::chrono::seconds limit) {
        return static_cast<bool>(waitUntil([&] { return countJobs("status <> 'done'") == 0; }, limit));
    }

    // Mailbox name to the flags of each message in it, for the mailboxes that hold any.
    std::map<std::string, std::vector<std::vector<std::string>>> serverState(const testing::MailUser& u) {
        std::map<std::string, std::vector<std::vector<std::string>>> out;
        auto s = open(u);
        for (const char* mb : {"INBOX", "Archive", "Trash"}) {
            if (!s->examine(mb)) continue;
            (void)s->uidFetch(mail::imap::Range{1, 0}, mail::imap::FetchFlags, [&](mail::imap::FetchedMessage&& m) {
                std::vector<std::string> flags;
                for (const std::string& f : m.flags)
                    if (f == "\\Seen" || f == "\\Flagged") flags.push_back(f);
                std::sort(flags.begin(), flags.end());
                out[mb].push_back(flags);
            });
        }
        (void)s->logout();
        return out;
    }

    testing::StoreDB db;
    testing::ImapServer server;
    std::shared_ptr<config::Config> cfg;
};

// Logs in through the configured server and counts the logins of each account.
struct CountingConnector {
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::map<std::string, int>> logins = std::make_shared<std::map<std::string, int>>();

    mail::imap::Connector connector() const {
        return mail::imap::Connector([c = *this](
                                         std::string_view email,
                                         std::string_view password) -> Result<std::unique_ptr<mail::imap::Session>> {
            {
                std::lock_guard lk(*c.mu);
                ++(*c.logins)[std::string(email)];
            }
            const auto ms = c.cfg->MailServer();
            return mail::imap::connectIMAP(email, password, mail::imap::serverOptions(ms.IMAPHost, ms.IMAPPort, false));
        });
    }
};

// Each account's steps, in queue order, and what they leave on the server when they run in
// that order: a swap of any two shows in the end state (a read mark after the unread one, the
// message left in the archive, or both).
struct Step {
    std::string_view op;
    bool value;
};
const Step kSteps[] = {
    {store::kOpSetSeen, true},  {store::kOpMoveToArchive, false}, {store::kOpSetFlagged, true},
    {store::kOpSetSeen, false}, {store::kOpMoveToTrash, false},
};
const std::map<std::string, std::vector<std::vector<std::string>>> kEndState = {{"Trash", {{"\\Flagged"}}}};

TEST_F(WorkerRuns, AccountsRunSideBySideEachInOrderOnceOnOneLogin) {
    constexpr int kAccounts = 6;
    std::vector<Account> accounts;
    for (int i = 0; i < kAccounts; ++i) accounts.push_back(addAccount("wbrun"));
    // Interleaved across accounts, the way many people acting at once fill the queue.
    std::map<std::string, std::vector<int64_t>> queued;
    for (const Step& step : kSteps)
        for (const Account& a : accounts) queued[a.user.address].push_back(enqueue(a, step.op, step.value));

    CountingConnector counting{cfg};
    WorkerOptions opts;
    opts.tick = 20ms;
    opts.connect = counting.connector();
    opts.tasks = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{.threads = 4, .capacity = 64, .name = "wbt"});
    opts.parallelAccounts = 4;
    testing::LogCapture logs;
    {
        Worker worker(db.handle(), cfg, opts);
        std::stop_source stop;
        worker.Start(stop.get_token());
        ASSERT_TRUE(waitAllDone(60s)) << logs.text();
        worker.Stop(10s);
    }
    opts.tasks->join();

    for (const Account& a : accounts) {
        const std::string& who = a.user.address;
        // Once each, in queue order.
        std::vector<int64_t> ran;
        for (const std::string& line : logs.matching("[outbox] processing job #")) {
            if (line.find(" for " + who + " ") == std::string::npos) continue;
            const size_t at = line.find('#') + 1;
            ran.push_back(std::stoll(line.substr(at, line.find(':', at) - at)));
        }
        EXPECT_EQ(ran, queued[who]) << who;
        EXPECT_EQ(serverState(a.user), kEndState) << who;
        EXPECT_EQ((*counting.logins)[who], 1) << who;
    }
    EXPECT_EQ(logs.matching("failed").size(), 0u) << logs.text();
}

// The second half of the crash test, run as a process of its own: the worker on the store and
// server the parent names, until the parent kills it.
TEST(WorkerRunsChild, RunsTheWorkerUntilKilled) {
    const char* path = std::getenv("QV_WB_CHILD_STORE");
    if (!path) GTEST_SKIP() << "run by CrashInTheMiddleOfARunLosesNoJob";
    auto opened = testing::openSQLiteStore(path);
    auto handle = std::make_shared<store::Handle>(opened.pool, opened.target);
    testing::ImapServer server;
    server.host = std::getenv("QV_WB_CHILD_HOST");
    server.port = std::atoi(std::getenv("QV_WB_CHILD_PORT"));
    auto cfg = testing::imapServerConfig(server, kKeyFill);
    WorkerOptions opts;
    opts.tick = 20ms;
    opts.tasks = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{.threads = 2, .capacity = 64, .name = "wbt"});
    opts.parallelAccounts = 2;
    Worker worker(handle, cfg, opts);
    worker.Start(std::stop_token{});
    std::this_thread::sleep_for(300s);
    _exit(3);  // never reached in the test: the parent kills the process first
}

TEST_F(WorkerRuns, CrashInTheMiddleOfARunLosesNoJob) {
    constexpr int kAccounts = 3;
    constexpr int kToggles = 30;  // read marks per account before the last steps
    std::vector<Account> accounts;
    for (int i = 0; i < kAccounts; ++i) accounts.push_back(addAccount("wbcrash"));
    for (int t = 0; t < kToggles; ++t)
        for (const Account& a : accounts) enqueue(a, store::kOpSetSeen, t % 2 == 0);
    for (const Step& step : kSteps)
        for (const Account& a : accounts) enqueue(a, step.op, step.value);
    const int64_t total = countJobs("1 = 1");

    const pid_t child = fork();
    if (child == 0) {
        setenv("QV_WB_CHILD_STORE", db.path().c_str(), 1);
        setenv("QV_WB_CHILD_HOST", server.host.c_str(), 1);
        setenv("QV_WB_CHILD_PORT", std::to_string(server.port).c_str(), 1);
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) dup2(null, 1);
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=WorkerRunsChild.RunsTheWorkerUntilKilled",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Killed once a third of the jobs are done: every account is in the middle of its run.
    (void)waitUntil([&] { return countJobs("status = 'done'") >= total / 3; }, {.limit = 60s, .every = 5ms});
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
    const int64_t doneAtCrash = countJobs("status = 'done'");
    ASSERT_GE(doneAtCrash, total / 3);
    ASSERT_LT(doneAtCrash, total) << "the kill came after the last job";

    // A new start takes up what the killed process left, the job it held included.
    testing::LogCapture logs;
    {
        WorkerOptions options;
        options.tick = 20ms;
        Worker worker(db.handle(), cfg, options);
        worker.Start(std::stop_token{});
        ASSERT_TRUE(waitAllDone(60s)) << logs.text();
        worker.Stop(10s);
    }
    EXPECT_EQ(countJobs("status = 'done'"), total);
    for (const Account& a : accounts) EXPECT_EQ(serverState(a.user), kEndState) << a.user.address;
}

}  // namespace
}  // namespace qv::writebacktest::worker_runs_test
