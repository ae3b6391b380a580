// The core's SQLite store shared with other processes while the core writes: an outside reader,
// a second writer, a backup taken with the sqlite3 shell. Every write the core acknowledged is
// in the store afterwards, even after SIGKILL, and the store stays sound.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "integration/app/store_sharing.hpp"
#include "store/contacts.hpp"
#include "support/store_db.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::core_store_sharing_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

class CoreStoreSharing : public CoreWithAccounts {
protected:
    CoreStoreSharing() : CoreWithAccounts("sharing") {}

    void SetUp() override {
        startSignedIn(imapEnv(), {&user});
        ASSERT_FALSE(HasFatalFailure());
    }
    std::string db() const { return dataDir() + "/quorvane.db"; }
    std::vector<std::pair<std::string, std::string>> headers() {
        return {{"X-Core-Token", token_}, {"Cookie", cookies_[user.address]}, {"Content-Type", "application/json"}};
    }
    // Waits until the writers have `n` acknowledged writes (at most 60 s).
    static void awaitAcknowledged(const ContactWriters& w, size_t n) {
        (void)waitUntil([&] { return w.count() >= n; }, {.limit = 60s, .every = 20ms});
        ASSERT_GE(w.count(), n) << "the writers did not get " << n << " acknowledged writes";
    }
    void killCore() {
        ::kill(core_->pid(), SIGKILL);
        ASSERT_TRUE(core_->wait(10s).has_value());
    }
    // Every acknowledged address is stored; names the first few that are not.
    static void expectAllStored(const std::set<std::string>& acknowledged, const std::set<std::string>& stored) {
        size_t lost = 0;
        std::string some;
        for (const auto& a : acknowledged) {
            if (stored.count(a)) continue;
            if (++lost <= 3) some += " " + a;
        }
        EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged writes, lost:" << some;
    }
};

// The sqlite3 shell or a backup tool looks at the store now and then while the core writes;
// SIGKILL then takes the core at once.
TEST_F(CoreStoreSharing, OutsideReadersNeverCostAcknowledgedWrites) {
    std::atomic<int> looks{0};
    std::mutex lookMu;
    std::string lookError;
    ContactWriters writers(port_, headers(), 8, "look");
    writers.onEvery(150, [&] {
        try {
            (void)outsideQuery(db(), "SELECT count(*) FROM contacts");
            ++looks;
        } catch (const std::exception& e) {
            std::lock_guard lock(lookMu);
            lookError = e.what();
        }
    });
    awaitAcknowledged(writers, 900);

    // Seen from outside, everything acknowledged so far is there, and the log is still in place.
    const auto before = writers.acknowledged();
    expectAllStored(before, storedContacts(db(), user.address));
    EXPECT_TRUE(std::filesystem::exists(db() + "-wal"));

    const int errorsBeforeKill = writers.serverErrors();
    const std::string firstError = writers.firstError();
    killCore();
    writers.stop();

    EXPECT_GE(looks.load(), 5);
    EXPECT_EQ(lookError, "");
    EXPECT_EQ(errorsBeforeKill, 0) << firstError;
    expectAllStored(writers.acknowledged(), storedContacts(db(), user.address));
    EXPECT_EQ(integrityOf(db()), "ok");
}

// A second process writes the same store through the store layer (as the local-mode chat window
// does beside the core) while the core's clients write, then closes while the core goes on:
// nothing lost, no server error, even when SIGKILL takes the core afterwards.
TEST_F(CoreStoreSharing, TwoProcessesWritingOneStoreLoseNothing) {
    auto mine = openCoreStore();
    ASSERT_TRUE(mine);
    std::set<std::string> direct;
    std::string directError;
    ContactWriters writers(port_, headers(), 4, "core");
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const std::string address = "direct-" + std::to_string(i) + "@contacts.test";
        auto id = store::CreateContact(*mine, user.address, address, "D", "", "", "");
        if (!id) {
            directError = id.error().message;
            break;
        }
        direct.insert(address);
    }
    closeCoreStore(mine);
    awaitAcknowledged(writers, writers.count() + 300);
    const int errorsBeforeKill = writers.serverErrors();
    killCore();
    writers.stop();

    EXPECT_EQ(directError, "");
    EXPECT_EQ(errorsBeforeKill, 0) << writers.firstError();
    EXPECT_GT(direct.size(), 50u);
    direct.merge(writers.acknowledged());
    expectAllStored(direct, storedContacts(db(), user.address));
    EXPECT_EQ(integrityOf(db()), "ok");
}

// `.backup` from the sqlite3 shell while the core writes gives a sound copy that opens as a
// store, and the core's own store loses nothing.
TEST_F(CoreStoreSharing, AShellBackupTakenWhileTheCoreWritesIsASoundStore) {
    const std::string copy = tmp_.file("backup.db");
    ContactWriters writers(port_, headers(), 4, "backup");
    awaitAcknowledged(writers, 300);
    const std::string command = "sqlite3 '" + db() + "' \".backup '" + copy + "'\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    awaitAcknowledged(writers, writers.count() + 300);
    const int errorsBeforeKill = writers.serverErrors();
    killCore();
    writers.stop();

    EXPECT_EQ(errorsBeforeKill, 0) << writers.firstError();
    EXPECT_EQ(integrityOf(copy), "ok");
    const auto copied = storedContacts(copy, user.address);
    EXPECT_GE(copied.size(), 300u);
    // Opens as a store: schema, added columns and kept counts all in place.
    auto opened = qv::testing::openSQLiteStore(copy);
    opened.pool->close();

    expectAllStored(writers.acknowledged(), storedContacts(db(), user.address));
    EXPECT_EQ(integrityOf(db()), "ok");
}

}  // namespace
}  // namespace qv::desktop::coretest::core_store_sharing_test
