// The shared store state: what callers get before Connect, and a pool swapped while others use it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sql/errors.hpp"
#include "sql/sqlite.hpp"
#include "sql/store.hpp"
#include "support/test_env.hpp"

using namespace qv;

namespace {

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void;
// gtest reports the exception as a failure of the calling test.
std::shared_ptr<sql::Pool> openStateTestPool(const std::string& path) {
    auto pool = sql::sqlitedb::Connect(path);
    if (!pool) throw std::runtime_error(pool.error().message);
    if (auto r = (*pool)->exec("CREATE TABLE IF NOT EXISTS t (v TEXT)"); !r) throw std::runtime_error(r.error().message);
    return *pool;
}

TEST(StoreState, BeforeConnectEveryCallFailsWithKindClosed) {
    sql::resetStore();
    EXPECT_FALSE(sql::current()->connected);
    EXPECT_EQ(sql::Dialect(), "");
    auto r = sql::db()->exec("SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(sql::kClosed));
    // Without a pool there is nothing to begin a transaction on, so the error must come back
    // before the callback runs. ADD_FAILURE catches a callback that runs anyway.
    Status st = sql::withTx([](sql::Tx&) -> Status { ADD_FAILURE() << "must not run"; return Status::Ok(); });
    EXPECT_TRUE(st.error().is(sql::kClosed));
}

TEST(StoreState, ASwitchedPoolStaysAliveForThoseStillUsingIt) {
    qv::testing::TempDir dir;
    auto first = openStateTestPool(dir.file("a.db"));
    sql::installStore(first, sql::PoolInfo{"sqlite", 0, dir.file("a.db"), ""});
    // A weak_ptr watches the pool without owning it. Once first is reset, the test holds no strong
    // reference, so expiry shows when the last user has let go.
    std::weak_ptr<sql::Pool> watch = first;
    first.reset();

    // This reference must be taken before the swap, as db() hands out the pool installed at that
    // moment.
    auto inFlight = sql::db();
    sql::installStore(openStateTestPool(dir.file("b.db")), sql::PoolInfo{"sqlite", 0, dir.file("b.db"), ""});
    EXPECT_EQ(sql::currentTarget().Name, dir.file("b.db"));
    EXPECT_EQ(sql::Dialect(), "sqlite");

    // The old pool still serves its user, and goes once that user lets go.
    EXPECT_TRUE(inFlight->exec("INSERT INTO t (v) VALUES ('old')").ok());
    EXPECT_FALSE(watch.expired());
    inFlight.reset();
    EXPECT_TRUE(watch.expired());
    // The row 'old' went into a.db, so a count of 0 shows that db() now reaches b.db.
    EXPECT_EQ(*sql::db()->queryRow("SELECT COUNT(*) FROM t")->int64(0), 0);
    sql::resetStore();
}

TEST(StoreState, QueriesRunningWhileThePoolIsSwappedAllSucceed) {
    qv::testing::TempDir dir;
    std::vector<std::shared_ptr<sql::Pool>> pools{openStateTestPool(dir.file("a.db")), openStateTestPool(dir.file("b.db"))};
    sql::installStore(pools[0], sql::PoolInfo{"sqlite", 0, "a", ""});
    std::atomic<bool> stop{false};
    // A failed transaction also raises done, so the wait below ends even if nothing succeeds.
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&] {
            while (!stop) {
                auto r = sql::withTx([](sql::Tx& tx) -> Status {
                    if (auto w = tx.exec("INSERT INTO t (v) VALUES ('x')"); !w) return w.error();
                    return Status::Ok();
                });
                if (!r) ++failures;
                ++done;
            }
        });
    }
    // Installs alternate between the two files, and the last one (i = 199) leaves pools[1] in
    // place. The vector keeps both pools alive for the counts at the end.
    for (int i = 0; i < 200; ++i) sql::installStore(pools[i % 2], sql::PoolInfo{"sqlite", 0, i % 2 ? "b" : "a", ""});
    while (done < 200) std::this_thread::yield();
    stop = true;
    // The threads use these locals by reference, and the counts below are exact only once no
    // transaction is running.
    for (auto& t : users) t.join();
    EXPECT_EQ(failures, 0);
    // Each successful transaction adds one row to whichever pool it got, so the two tables
    // together must hold as many rows as transactions were counted.
    EXPECT_EQ(*pools[0]->queryRow("SELECT COUNT(*) FROM t")->int64(0) + *pools[1]->queryRow("SELECT COUNT(*) FROM t")->int64(0),
              done.load());
    sql::resetStore();
}

}  // namespace
