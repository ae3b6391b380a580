// A first synchronisation killed (SIGKILL, as a crash or a power cut) at random moments and
// started again: every run leaves a position that claims only stored messages, and the run
// that finally completes leaves every message stored exactly once.
//
// The parent runs this same binary as a child with the case SyncKillChild.RunsOneFullSync and
// the store, account and server in its environment; the child synchronises into the shared
// SQLite file, reports how many messages it has synchronised on a pipe, and the parent kills it
// once it passes a point drawn at random: the kills land mid-run however loaded the machine is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "integration/sync/sync_fixture.hpp"
#include "mail/sync/full_sync.hpp"
#include "mail/sync/progress.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/sync_state.hpp"

namespace qv::mail::sync::sync_restart_test {
namespace {

const char* childEnv(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

// Child side: skipped unless started by the parent below.
TEST(SyncKillChild, RunsOneFullSync) {
    const char* path = childEnv("QV_KILL_STORE");
    const char* address = childEnv("QV_KILL_ADDRESS");
    const char* password = childEnv("QV_KILL_PASSWORD");
    const char* host = childEnv("QV_KILL_HOST");
    const char* port = childEnv("QV_KILL_PORT");
    if (!path || !address || !password || !host || !port) GTEST_SKIP() << "only run by SyncRestartTest";
    config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = path;
    sql::ConnectOptions opts;
    opts.env = config::mapEnv({});
    auto opened = sql::connectSQLite(cfg, opts);
    ASSERT_TRUE(opened) << opened.error().message;
    config::MailServerSettings ms;
    ms.IMAPHost = host;
    ms.IMAPPort = std::atoi(port);
    ms.IMAPTLS = false;
    cfg.SetMailServer(ms);
    ProgressTracker progress(SystemClock::instance());
    // Reports the synchronised count on the parent's pipe whenever it moves.
    std::jthread reporter;
    if (const char* fd = childEnv("QV_KILL_REPORT_FD")) {
        reporter = std::jthread([&progress, address, out = std::atoi(fd)](std::stop_token stop) {
            int64_t last = -1;
            while (!stop.stop_requested()) {
                auto snap = progress.Snapshot(address);
                const int64_t synced = snap ? snap->SyncedMessages : 0;
                if (synced != last) {
                    const std::string line = std::to_string(synced) + "\n";
                    if (::write(out, line.data(), line.size()) < 0) return;
                    last = synced;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    Status st = FullSync(*opened->pool, progress, address, password,
                         configuredConnector(std::make_shared<const config::Config>(cfg)));
    EXPECT_TRUE(st) << st.error().message;
}

class SyncRestartTest : public qv::synctest::SyncFixture {
protected:
    // Starts the child synchronisation, which reports its synchronised count on `reportFd`.
    pid_t startChild(int reportFd) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("QV_KILL_REPORT_FD", std::to_string(reportFd).c_str(), 1);
            setenv("QV_KILL_STORE", db.path().c_str(), 1);
            setenv("QV_KILL_ADDRESS", user.address.c_str(), 1);
            setenv("QV_KILL_PASSWORD", user.password.c_str(), 1);
            setenv("QV_KILL_HOST", server.host.c_str(), 1);
            setenv("QV_KILL_PORT", std::to_string(server.port).c_str(), 1);
            const int out = ::open("/dev/null", O_WRONLY);
            dup2(out, 1);
            dup2(out, 2);
            execl("/proc/self/exe", "sync_restart_test", "--gtest_filter=SyncKillChild.RunsOneFullSync",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    // Reads the child's reports until one reaches `target`; false when the child ends or stays
    // silent for a minute first.
    static bool awaitReported(int fd, int64_t target) {
        std::string pending;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return false;
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                if (std::stoll(pending.substr(0, nl)) >= target) return true;
        }
    }

    // Every UID the server holds in (lowest_unsynced_uid, highest_uid] of the stored position is
    // mapped to a stored message: the position never claims a message that is not stored.
    void expectPositionClaimsOnlyStored(const std::vector<uint32_t>& serverUIDs) {
        auto s = store::GetSyncStateForMailbox(pool(), user.address, "INBOX");
        ASSERT_TRUE(s);
        if (!*s) return;
        const int64_t highest = (*s)->HighestUID;
        const int64_t lowest = (*s)->LowestUnsyncedUID.value_or(0);
        std::set<int64_t> mapped;
        auto rows =
            pool().query("SELECT uid FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'", user.address);
        ASSERT_TRUE(rows);
        while (rows->next()) mapped.insert(rows->int64(0).value_or(0));
        for (uint32_t uid : serverUIDs)
            if (uid > lowest && uid <= highest) {
                ASSERT_TRUE(mapped.count(uid)) << "uid " << uid << " claimed, not stored";
            }
    }
};

TEST_F(SyncRestartTest, KilledAtRandomMomentsAndRestartedStoresEveryMessageOnce) {
    constexpr int kMessages = 1500;
    // Copies in a second mailbox are the same messages: de-duplication must hold across kills.
    qv::synctest::importMessages(user.address, "INBOX", messages("kill", 1, kMessages));
    qv::synctest::doveadm({"mailbox", "create", "-u", user.address, "Archive"});
    qv::synctest::importMessages(user.address, "Archive", messages("kill", 1, 300));
    auto s = open();
    ASSERT_TRUE(s->examine("INBOX").ok());
    auto uids = s->uidSearch({1, 0});
    ASSERT_TRUE(uids);
    (void)s->logout();

    // A kill point early in each run, by the child's own count of the messages it has
    // synchronised since it started, so that most rounds end mid-run and resume the next.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int64_t> at(1, 400);
    int partial = 0;  // kills that left some but not all messages stored
    for (int round = 0; round < 8; ++round) {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = startChild(report[1]);
        ::close(report[1]);
        ASSERT_GT(child, 0);
        const int64_t target = at(rng);
        const bool reached = awaitReported(report[0], target);
        kill(child, SIGKILL);
        ::close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // A child that finished the whole run before the point is a run that completed.
        EXPECT_TRUE(reached || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "the child failed or went silent before " << target << " messages";
        const int64_t rows = messageRows();
        SCOPED_TRACE(fmt::format("round {}: killed past {}, {} rows", round, target, rows));
        EXPECT_EQ(distinctMessageIDs(), rows);  // never a message twice
        expectPositionClaimsOnlyStored(*uids);
        if (rows > 0 && rows < kMessages) ++partial;
    }
    EXPECT_GT(partial, 0) << "no kill landed in the middle of a run";

    Status st = FullSync(pool(), progress, user.address, user.password, connector());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(messageRows(), kMessages);
    EXPECT_EQ(distinctMessageIDs(), kMessages);
    EXPECT_EQ(store::GetMessageMailboxCount(pool(), user.address, "INBOX").first, kMessages);
    EXPECT_EQ(store::GetMessageMailboxCount(pool(), user.address, "Archive").first, 300);
    auto done = store::GetSyncStateForMailbox(pool(), user.address, "INBOX");
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->HighestUID, uids->back());
    EXPECT_FALSE((*done)->LowestUnsyncedUID.has_value());
}

}  // namespace
}  // namespace qv::mail::sync::sync_restart_test
