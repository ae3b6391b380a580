// The store handle: what callers get before it is connected, and a pool swapped while others use it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sql/errors.hpp"
#include "sql/sqlite.hpp"
#include "store/handle.hpp"
#include "support/test_env.hpp"

namespace handle_tests {
using namespace qv;

namespace {

// Throws on failure because the ASSERT macros only work in functions returning void; the exception
// then fails the calling test. The table is created only if absent, so a file that already has it
// can be opened again.
std::shared_ptr<sql::Pool> openHandleTestPool(const std::string& path) {
    auto pool = sql::sqlitedb::Connect(path);
    if (!pool) throw std::runtime_error(pool.error().message);
    if (auto r = (*pool)->exec("CREATE TABLE IF NOT EXISTS t (v TEXT)"); !r)
        throw std::runtime_error(r.error().message);
    return *pool;
}

TEST(StoreHandle, BeforeInstallEveryCallFailsWithKindClosed) {
    store::Handle handle;
    EXPECT_FALSE(handle.connected());
    // The dialect has an answer even without a pool: it reads MySQL until one is installed.
    EXPECT_EQ(handle.dialect(), sql::Dialect::MySQL);
    auto r = handle.pool()->exec("SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(sql::kClosed));
    // The callback only records a failure, because withTx must return the closed error without
    // ever entering it.
    Status st = handle.withTx([](sql::Tx&) -> Status {
        ADD_FAILURE() << "must not run";
        return Status::Ok();
    });
    EXPECT_TRUE(st.error().is(sql::kClosed));
}

TEST(StoreHandle, ASwitchedPoolStaysAliveForThoseStillUsingIt) {
    qv::testing::TempDir dir;
    store::Handle handle(openHandleTestPool(dir.file("a.db")), sql::PoolInfo{"sqlite", 0, dir.file("a.db"), ""});
    // The weak pointer watches the first pool without owning it, so it shows when the last owner
    // has let go.
    std::weak_ptr<sql::Pool> watch = handle.pool();

    auto inFlight = handle.pool();
    auto previous =
        handle.install(openHandleTestPool(dir.file("b.db")), sql::PoolInfo{"sqlite", 0, dir.file("b.db"), ""});
    EXPECT_EQ(previous, inFlight);
    // After install the handle no longer owns the first pool, and dropping previous leaves
    // inFlight as its one owner.
    previous.reset();
    EXPECT_EQ(handle.target().Name, dir.file("b.db"));
    EXPECT_TRUE(handle.isSQLite());

    // The old pool still serves its user, and goes once that user lets go.
    EXPECT_TRUE(inFlight->exec("INSERT INTO t (v) VALUES ('old')").ok());
    EXPECT_FALSE(watch.expired());
    inFlight.reset();
    EXPECT_TRUE(watch.expired());
    // The row was written through the old pool into a.db, so the table in b.db is still empty.
    EXPECT_EQ(*handle.pool()->queryRow("SELECT COUNT(*) FROM t")->int64(0), 0);

    auto last = handle.reset();
    EXPECT_FALSE(handle.connected());
    EXPECT_TRUE(last->exec("SELECT 1").ok()) << "reset hands the pool back open";
}

TEST(StoreHandle, QueriesRunningWhileThePoolIsSwappedAllSucceed) {
    qv::testing::TempDir dir;
    // This vector owns both pools for the whole test, so a swap never closes one; what is tested
    // is the exchange itself under load.
    std::vector<std::shared_ptr<sql::Pool>> pools{openHandleTestPool(dir.file("a.db")),
                                                  openHandleTestPool(dir.file("b.db"))};
    store::Handle handle(pools[0], sql::PoolInfo{"sqlite", 0, "a", ""});
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&] {
            while (!stop) {
                auto r = handle.withTx([](sql::Tx& tx) -> Status {
                    if (auto w = tx.exec("INSERT INTO t (v) VALUES ('x')"); !w) return w.error();
                    return Status::Ok();
                });
                if (!r) ++failures;
                ++done;
            }
        });
    }
    // The first round installs the pool that is already there, and the rest alternate between the
    // two. The swaps may be over before the threads get going, so the loop below waits for 200
    // finished transactions.
    for (int i = 0; i < 200; ++i) (void)handle.install(pools[i % 2], sql::PoolInfo{"sqlite", 0, i % 2 ? "b" : "a", ""});
    while (done < 200) std::this_thread::yield();
    stop = true;
    // The totals are compared only after the join, when no thread can still add a row or raise a
    // counter.
    for (auto& t : users) t.join();
    EXPECT_EQ(failures, 0);
    // Each successful transaction leaves one row in one of the two files. With no failures, the
    // two counts must add up to done; a lost or doubled insert would break the sum.
    EXPECT_EQ(*pools[0]->queryRow("SELECT COUNT(*) FROM t")->int64(0) +
                  *pools[1]->queryRow("SELECT COUNT(*) FROM t")->int64(0),
              done.load());
}

}  // namespace

}  // namespace handle_tests
