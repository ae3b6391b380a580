// A first synchronisation killed (SIGKILL, as a crash or a power cut) at random moments and
// started again: every run leaves a position that claims only stored messages, and the run
// that finally completes leaves every message stored exactly once.
//
// The parent runs this same binary as a child with the case SyncKillChild.RunsOneFullSync and
// the store, account and server in its environment; the child synchronises into the shared
// SQLite file until the parent kills it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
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

namespace qv::mail::sync {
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
    Status st = FullSync(*opened->pool, progress, address, password, configuredConnector(std::make_shared<const config::Config>(cfg)));
    EXPECT_TRUE(st) << st.error().message;
}

class SyncRestartTest : public qv::synctest::SyncFixture {
protected:
    // Starts the child synchronisation; its output goes to a file the test prints on failure.
    pid_t startChild() {
        const pid_t pid = fork();
        if (pid == 0) {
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

    // Every UID the server holds in (lowest_unsynced_uid, highest_uid] of the stored position is
    // mapped to a stored message: the position never claims a message that is not stored.
    void expectPositionClaimsOnlyStored(const std::vector<uint32_t>& serverUIDs) {
        auto s = store::GetSyncStateForMailbox(pool(), user.address, "INBOX");
        ASSERT_TRUE(s);
        if (!*s) return;
        const int64_t highest = (*s)->HighestUID;
        const int64_t lowest = (*s)->LowestUnsyncedUID.value_or(0);
        std::set<int64_t> mapped;
        auto rows = pool().query("SELECT uid FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX'",
                                 user.address);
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

    // How long one whole run takes here, to spread the kills over it.
    std::chrono::milliseconds whole{0};
    {
        qv::testing::StoreDB probe;
        ASSERT_TRUE(store::CreateUser(*probe.pool(), user.address, "Ann", "sealed", false).ok());
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(FullSync(*probe.pool(), progress, user.address, user.password, connector()));
        whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int64_t> at(0, std::max<int64_t>(whole.count(), 1));
    int partial = 0;  // kills that left some but not all messages stored
    for (int round = 0; round < 8; ++round) {
        const pid_t child = startChild();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(at(rng)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const int64_t rows = messageRows();
        SCOPED_TRACE(fmt::format("round {}: {} rows", round, rows));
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
}  // namespace qv::mail::sync
