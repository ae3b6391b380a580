// Edit leases on the engine of this run: one holder, renewal and release by the holder in any
// letter case, the lapse measured by the database's clock (also in a MariaDB session off UTC),
// and simultaneous first acquisitions that leave exactly one holder.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sql/conn.hpp"
#include "sql/pool.hpp"
#include "store/files/leases.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::file_leases_test {
namespace {

constexpr const char* kA = "anna@example.test";
constexpr const char* kB = "bert@example.test";

class FileLeasesTest : public EngineStoreTest {
protected:
    // Moves the lease's last renewal `seconds` into the past, by the database's clock.
    void age(int64_t id, int seconds) {
        const std::string sql = onMariaDB()
                                    ? "UPDATE doc_leases SET renewed_at = NOW() - INTERVAL " + std::to_string(seconds) +
                                          " SECOND WHERE file_id = ?"
                                    : "UPDATE doc_leases SET renewed_at = strftime('%Y-%m-%dT%H:%M:%fZ','now','-" +
                                          std::to_string(seconds) + " seconds') WHERE file_id = ?";
        ASSERT_TRUE(db().exec(sql, id).ok());
    }
    // Whether the acquisition went through and the lease is the caller's.
    bool granted(int64_t id, const std::string& who) {
        auto claim = store::AcquireFileLease(db(), id, who);
        EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error().message);
        return claim.ok() && claim->granted;
    }
    std::optional<store::FileLeaseState> lease(int64_t id) {
        auto l = store::GetFileLease(db(), id);
        EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().message);
        return l.value_or(std::nullopt);
    }
};

TEST_F(FileLeasesTest, OneHolderUntilItLapsesSixtySecondsAfterTheLastRenewal) {
    ASSERT_TRUE(granted(7, kA));
    auto refused = store::AcquireFileLease(db(), 7, kB);
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_FALSE(refused->granted);
    EXPECT_EQ(refused->holder, kA);

    auto held = lease(7);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Holder, kA);
    EXPECT_GT(held->ExpiresIn.count(), 55'000);
    EXPECT_LE(held->ExpiresIn.count(), 60'000);

    age(7, 20);
    auto older = lease(7);
    ASSERT_TRUE(older);
    EXPECT_GE(older->ExpiresIn.count(), 38'000);
    EXPECT_LE(older->ExpiresIn.count(), 40'000);

    age(7, 59);
    EXPECT_FALSE(granted(7, kB));
    age(7, 62);
    EXPECT_FALSE(lease(7));
    ASSERT_TRUE(granted(7, kB));
    EXPECT_EQ(lease(7)->Holder, kB);
}

TEST_F(FileLeasesTest, TheHolderRenewsAndReleasesInAnyLetterCase) {
    ASSERT_TRUE(granted(3, kA));
    const Time acquired = lease(3)->Acquired;
    age(3, 30);
    ASSERT_TRUE(granted(3, "ANNA@Example.TEST"));
    auto renewed = lease(3);
    EXPECT_EQ(renewed->Holder, kA);
    EXPECT_EQ(renewed->Acquired, acquired);
    EXPECT_GT(renewed->ExpiresIn.count(), 55'000);

    ASSERT_TRUE(store::ReleaseFileLease(db(), 3, kB).ok());  // another's: no change, no error
    EXPECT_TRUE(lease(3));
    ASSERT_TRUE(store::ReleaseFileLease(db(), 3, "Anna@EXAMPLE.test").ok());
    EXPECT_FALSE(lease(3));
    EXPECT_TRUE(store::ReleaseFileLease(db(), 3, kA).ok());  // none left: still no error
}

TEST_F(FileLeasesTest, ALeaseTakenInASessionOffUTCIsNeitherSweptNorEverlasting) {
    if (!onMariaDB()) GTEST_SKIP() << "session time zones are MariaDB's";
    // Every connection the pool keeps idle is switched to the zone: taken all at once, set, and
    // given back, so the calls below run on one of them whichever they get.
    auto zone = [&](const char* tz) {
        std::vector<sql::Conn> conns;
        for (int i = 0; i < db().limits().maxIdle; ++i) {
            auto c = db().conn();
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c->exec(std::string("SET time_zone = '") + tz + "'").ok());
            conns.push_back(std::move(*c));
        }
    };
    zone("-05:00");
    ASSERT_EQ(db().queryRow("SELECT @@session.time_zone").value().text(0).value(), "-05:00");
    ASSERT_TRUE(granted(11, kA));
    EXPECT_FALSE(granted(11, kB));
    auto held = lease(11);
    ASSERT_TRUE(held);
    EXPECT_GT(held->ExpiresIn.count(), 55'000);
    EXPECT_LE(held->ExpiresIn.count(), 60'000);
    age(11, 61);
    ASSERT_TRUE(granted(11, kB));
    zone("+09:30");
    ASSERT_EQ(db().queryRow("SELECT @@session.time_zone").value().text(0).value(), "+09:30");
    EXPECT_FALSE(granted(11, kA));
    EXPECT_EQ(lease(11)->Holder, kB);
    age(11, 61);
    EXPECT_TRUE(granted(11, kA));
}

TEST_F(FileLeasesTest, SimultaneousFirstAcquisitionsLeaveOneHolder) {
    for (int64_t doc = 100; doc < 120; ++doc) {
        std::atomic<int> won{0}, held{0};
        std::vector<std::string> other;
        std::vector<std::thread> threads;
        for (const char* who : {kA, kB}) {
            threads.emplace_back([&, who] {
                auto claim = store::AcquireFileLease(db(), doc, who);
                if (!claim.ok()) ADD_FAILURE() << claim.error().message;
                else if (claim->granted) ++won;
                else if (!claim->holder.empty()) ++held;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(won.load(), 1) << "document " << doc;
        EXPECT_EQ(held.load(), 1) << "document " << doc;
        auto l = lease(doc);
        ASSERT_TRUE(l);
        EXPECT_TRUE(l->Holder == kA || l->Holder == kB);
    }
}

}  // namespace
}  // namespace qv::storetest::file_leases_test
