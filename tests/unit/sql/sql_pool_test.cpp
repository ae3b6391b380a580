/*
 * Exercises the connection pool on SQLite files: transactions, open result rows, prepared
 * statements, limits, waiting and the statement cache of a connection. The fixture tests share a
 * small schema and look at the outcome through the pool, so they see only what was committed. The
 * limit tests build their own pools with one to three connections, hold some of them and read the
 * pool's counters. The cache tests either count the prepares that reach the engine through a
 * wrapping connector or work on a single pooled connection directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sql/conn_detail.hpp"
#include "sql/errors.hpp"
#include "sql/sqlite.hpp"
#include "support/test_env.hpp"

namespace pool_tests {
using namespace qv;
using namespace qv::sql;

namespace {

// Uses a file because the tests need several connections on the same data; with ":memory:" each
// SQLite connection would have a database of its own.
class PoolOnFile : public ::testing::Test {
protected:
    void SetUp() override {
        auto p = sqlitedb::Connect(dir.file("store.db"));
        ASSERT_TRUE(p.ok()) << p.error().what();
        pool = *p;
        // The UNIQUE column is what lets tests provoke a duplicate error, and the integer primary
        // key gives the first row id 1.
        ASSERT_TRUE(pool->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE)").ok());
        ASSERT_TRUE(pool->exec("CREATE TABLE counter (n INTEGER)").ok());
        // The counter is a single row starting at 0, so its value later tells how many increments
        // were committed.
        ASSERT_TRUE(pool->exec("INSERT INTO counter VALUES (0)").ok());
    }
    // Gives -1 when the query fails, which no expected count equals, so the caller's comparison
    // fails too instead of reading a missing row.
    int64_t count(std::string_view table) {
        auto r = pool->queryRow("SELECT COUNT(*) FROM " + std::string(table));
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r->int64(0) : -1;
    }

    // Declared before the pool and therefore destroyed after it: the fixture lets go of its pool
    // while the directory object still exists.
    qv::testing::TempDir dir;
    std::shared_ptr<Pool> pool;
};

// The value returned by the function comes out of withTx once the commit is done. The count then
// runs outside the transaction and sees the row.
TEST_F(PoolOnFile, WithTxCommitsOnSuccess) {
    Result<int64_t> id = withTx(*pool, [&](Tx& tx) -> Result<int64_t> {
        auto r = tx.exec("INSERT INTO t (v) VALUES (?)", "a");
        if (!r) return r.error();
        return r->lastInsertId;
    });
    ASSERT_TRUE(id.ok()) << id.error().what();
    EXPECT_EQ(*id, 1);
    EXPECT_EQ(count("t"), 1);
}

// Covers two ways to fail: an error the function makes itself, whose text and kind must arrive
// unchanged, and an error from the store. In both, changes made earlier in the same transaction
// must be gone.
TEST_F(PoolOnFile, FailingWithTxLeavesNoChangeAndReturnsTheFunctionsError) {
    Status st = withTx(*pool, [&](Tx& tx) -> Status {
        if (auto r = tx.exec("INSERT INTO t (v) VALUES (?)", "a"); !r) return r.error();
        if (auto r = tx.exec("UPDATE counter SET n = n + 1"); !r) return r.error();
        return Error("quota exceeded", ErrorKind::Permission);
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().what(), "quota exceeded");
    EXPECT_TRUE(st.error().is(ErrorKind::Permission));
    EXPECT_EQ(count("t"), 0);
    EXPECT_EQ(*pool->queryRow("SELECT n FROM counter")->int64(0), 0);

    // A store error inside the transaction rolls back what came before it.
    ASSERT_TRUE(pool->exec("INSERT INTO t (v) VALUES ('taken')").ok());
    // The update to 5 succeeds first, then the insert hits the row 'taken' that was committed
    // outside. The counter must read 0 again, which shows the earlier step was undone.
    st = withTx(*pool, [&](Tx& tx) -> Status {
        if (auto r = tx.exec("UPDATE counter SET n = 5"); !r) return r.error();
        if (auto r = tx.exec("INSERT INTO t (v) VALUES (?)", "taken"); !r) return r.error();
        return Status::Ok();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kDuplicate));
    EXPECT_EQ(*pool->queryRow("SELECT n FROM counter")->int64(0), 0);
}

TEST_F(PoolOnFile, ThrowingWithTxRollsBackAndRethrows) {
    EXPECT_THROW(withTx(*pool,
                        [&](Tx& tx) -> Status {
                            (void)tx.exec("INSERT INTO t (v) VALUES ('x')");
                            // Thrown after the insert, so there is a change to undo; the count of
                            // 0 below proves the rollback.
                            throw std::runtime_error("boom");
                        }),
                 std::runtime_error);
    EXPECT_EQ(count("t"), 0);
    // The connection came back clean: a new transaction begins.
    EXPECT_TRUE(withTx(*pool, [](Tx&) { return Status::Ok(); }).ok());
}

// The first transaction leaves its scope without a commit and must vanish. The second is
// committed, after which the same object refuses both a statement and a rollback; the count of 1
// is 'kept' alone, without 'late'.
TEST_F(PoolOnFile, TxEndsOnceAndRollsBackWhenDropped) {
    {
        auto tx = pool->begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->exec("INSERT INTO t (v) VALUES ('dropped')").ok());
    }
    EXPECT_EQ(count("t"), 0);

    auto tx = pool->begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->exec("INSERT INTO t (v) VALUES ('kept')").ok());
    ASSERT_TRUE(tx->commit().ok());
    auto again = tx->exec("INSERT INTO t (v) VALUES ('late')");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().what(), "sql: transaction has already been committed or rolled back");
    EXPECT_FALSE(tx->rollback().ok());
    EXPECT_EQ(count("t"), 1);
}

// Each thread does 60 rounds, 30 plain inserts on even i and 30 counter increments on odd i. Both
// the row count and the counter must therefore end at 30 times the number of threads.
TEST_F(PoolOnFile, ConcurrentWritersWaitInsteadOfFailing) {
    // More writers than connections: some wait for the pool, all for SQLite's write lock.
    const int kThreads = pool->limits().maxOpen + 4;
    constexpr int kWrites = 60;
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::mutex failureMu;
    auto fail = [&](const Error& e) {
        // The increment returns the old value, so just the thread that sees 0 stores its message.
        // The text is read after the join, when no thread can still write it.
        if (failures++ == 0) {
            std::lock_guard lk(failureMu);
            firstFailure = e.what();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                if (i % 2 == 0) {
                    // Thread and round number make the text unique, for example "2-14", so the
                    // UNIQUE column cannot cause a failure here.
                    auto r = pool->exec("INSERT INTO t (v) VALUES (?)", std::to_string(t) + "-" + std::to_string(i));
                    if (!r) fail(r.error());
                } else {
                    // Read, then write, in one transaction: the classic claim pattern.
                    Status st = withTx(*pool, [&](Tx& tx) -> Status {
                        // SQLite's own grammar has no FOR UPDATE, so this text runs only if the
                        // clause is dealt with before the engine prepares it. Without a lock held
                        // from the read on, two threads could read the same n and one increment
                        // would be lost.
                        auto cur = tx.queryRow("SELECT n FROM counter FOR UPDATE");
                        if (!cur) return cur.error();
                        auto upd = tx.exec("UPDATE counter SET n = ?", *cur->int64(0) + 1);
                        if (!upd) return upd.error();
                        return Status::Ok();
                    });
                    if (!st) fail(st.error());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
    EXPECT_EQ(count("t"), kThreads * kWrites / 2);
    // No lost update: every read-then-write saw the one before it.
    EXPECT_EQ(*pool->queryRow("SELECT n FROM counter")->int64(0), kThreads * kWrites / 2);
    EXPECT_LE(pool->stats().open, pool->limits().maxOpen);
}

// Open rows keep a connection lent out, so the inner query in the loop needs another one. When
// next() returns false the connection goes back at once, although the rows object still lives.
TEST_F(PoolOnFile, RowsHoldTheirConnectionUntilTheEnd) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->exec("INSERT INTO t (v) VALUES (?)", std::to_string(i)).ok());
    auto rows = pool->query("SELECT v FROM t ORDER BY id");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(pool->stats().inUse, 1);
    int seen = 0;
    while (rows->next()) {
        // The same statement text again while its rows are open: a separate statement serves it.
        auto inner = pool->queryRow("SELECT v FROM t ORDER BY id");
        ASSERT_TRUE(inner.ok()) << inner.error().what();
        ++seen;
    }
    EXPECT_EQ(seen, 3);
    // next() also ends the loop on an error; the status tells that apart from a normal end.
    EXPECT_TRUE(rows->status().ok());
    EXPECT_EQ(pool->stats().inUse, 0);  // given back at the end, before the Rows object goes
}

// Prepared statements here belong to one connection. A failed insert reports the duplicate, and a
// statement whose rows are open refuses a second query until they are closed.
TEST_F(PoolOnFile, ConnAndPreparedStatement) {
    auto conn = pool->conn();
    ASSERT_TRUE(conn.ok());
    auto stmt = conn->prepare("INSERT INTO t (v) VALUES (?)");
    ASSERT_TRUE(stmt.ok());
    EXPECT_EQ(stmt->numInput(), 1);
    for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(stmt->exec(v).ok());
    auto dup = stmt->exec("a");
    ASSERT_FALSE(dup.ok());
    EXPECT_TRUE(dup.error().is(kDuplicate));

    auto sel = conn->prepare("SELECT v FROM t WHERE v > ? ORDER BY v");
    ASSERT_TRUE(sel.ok());
    auto rows = sel->query("a");
    ASSERT_TRUE(rows.ok());
    EXPECT_FALSE(sel->query("b").ok());  // its rows are still open
    rows->close();
    // With the first rows closed the same statement runs again with a new argument: of a, b and c,
    // only c is greater than b.
    auto row = sel->queryRow("b");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->text(0), "c");

    // One connection, one statement text, two readers at once: each gets its own statement.
    const char* all = "SELECT v FROM t ORDER BY v";
    auto outer = conn->query(all);
    ASSERT_TRUE(outer.ok());
    std::string pairs;
    while (outer->next()) {
        auto inner = conn->query(all);
        ASSERT_TRUE(inner.ok()) << inner.error().what();
        while (inner->next()) pairs += *outer->text(0) + *inner->text(0) + " ";
        ASSERT_TRUE(inner->status().ok());
    }
    ASSERT_TRUE(outer->status().ok());
    // Three outer rows times three inner rows give nine pairs. A statement shared by both readers
    // would disturb the outer position and break this order.
    EXPECT_EQ(pairs, "aa ab ac ba bb bc ca cb cc ");
}

// close() turns new callers away with kClosed, but a transaction begun earlier keeps its
// connection and can still commit.
TEST_F(PoolOnFile, ClosedPoolRefusesNewWork) {
    auto tx = pool->begin();  // in flight while the pool is replaced
    ASSERT_TRUE(tx.ok());
    pool->close();
    auto r = pool->exec("SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(kClosed));
    // Work that started on the old pool finishes on it.
    ASSERT_TRUE(tx->exec("INSERT INTO t (v) VALUES ('late')").ok());
    ASSERT_TRUE(tx->commit().ok());
    // The connection is closed as soon as the commit gives it back, even though tx is still in
    // scope.
    EXPECT_EQ(pool->stats().open, 0);
}

// With a single connection held by this thread, the second caller has to wait. The waits counter
// shows when it has started waiting, so the test needs no fixed sleep.
TEST(PoolLimitsTest, CallersWaitForAFreeConnection) {
    qv::testing::TempDir dir;
    PoolLimits limits;
    limits.maxOpen = 1;
    limits.maxIdle = 1;
    auto pool = Pool::create(sqlitedb::makeConnector(dir.file("w.db")), limits);
    auto held = pool->conn();
    ASSERT_TRUE(held.ok());
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        auto r = pool->exec("SELECT 1");
        EXPECT_TRUE(r.ok());
        done = true;
    });
    while (pool->stats().waits == 0) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    held = Error("released");  // gives the connection back
    waiter.join();
    EXPECT_TRUE(done.load());
    // Still one connection: the waiter was served within the limit of one.
    EXPECT_EQ(pool->stats().open, 1);
}

// One connection is held throughout, so the second caller can only time out. It runs on its own
// thread because timeouts are also counted per thread, and the test checks that just that thread's
// count goes up.
TEST(PoolLimitsTest, ACallerGivesUpAtTheDeadlineWhileEveryConnectionIsLentOut) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::milliseconds deadline;
    } cases[] = {{300ms}, {0ms}};  // zero: no wait at all
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deadline.count());
        qv::testing::TempDir dir;
        PoolLimits limits;
        limits.maxOpen = 1;
        limits.maxIdle = 1;
        limits.acquireTimeout = c.deadline;
        auto pool = Pool::create(sqlitedb::makeConnector(dir.file("t.db")), limits);
        auto held = pool->conn();
        ASSERT_TRUE(held.ok());

        // Starts as an error so that a call that never ran cannot pass as a success. The thread
        // writes this and the count below without a lock, as they are read only after the join.
        Result<ExecResult> second = Error("not run");
        int64_t secondThreadTimeouts = 0;
        const int64_t mine = acquireTimeoutsOnThisThread();
        const auto started = std::chrono::steady_clock::now();
        std::thread other([&] {
            second = pool->exec("SELECT 1");
            // Must be read inside the thread, since the function reports on the thread that calls
            // it. A new thread has no earlier timeouts, so the count is exactly 1.
            secondThreadTimeouts = acquireTimeoutsOnThisThread();
        });
        other.join();
        const auto waited = std::chrono::steady_clock::now() - started;

        ASSERT_FALSE(second.ok());
        EXPECT_TRUE(second.error().is(kPoolTimeout)) << second.error().message;
        EXPECT_GE(waited, c.deadline);
        // The three extra seconds leave room for a slow machine.
        EXPECT_LT(waited, c.deadline + 3s);  // a deadline, not an endless wait
        EXPECT_EQ(secondThreadTimeouts, 1);
        EXPECT_EQ(acquireTimeoutsOnThisThread(), mine);  // counted for the caller that gave up alone
        EXPECT_EQ(pool->stats().timeouts, 1);
        // The holder's connection still works, and once it is back the next caller is served.
        EXPECT_TRUE(held->exec("SELECT 1").ok());
        held = Error("released");
        EXPECT_TRUE(pool->exec("SELECT 1").ok());
    }
}

// Three connections come back at the end of the block but only one may stay idle, so the other two
// are closed on return: open falls from 3 to 1.
TEST(PoolLimitsTest, IdleConnectionsBeyondTheLimitAreClosed) {
    qv::testing::TempDir dir;
    PoolLimits limits;
    limits.maxOpen = 3;
    limits.maxIdle = 1;
    auto pool = Pool::create(sqlitedb::makeConnector(dir.file("i.db")), limits);
    {
        auto a = pool->conn();
        auto b = pool->conn();
        auto c = pool->conn();
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
        EXPECT_EQ(pool->stats().open, 3);
    }
    EXPECT_EQ(pool->stats().open, 1);
    EXPECT_EQ(pool->stats().idle, 1);
}

// closeUnused takes the shortest idle time that counts as unused and returns how many it closed.
// With one hour nothing qualifies; with zero all three do, yet it closes 2 and keeps one, and a
// repeated call closes none.
TEST(PoolLimitsTest, ConnectionsUnusedForAWhileAreClosedButOne) {
    qv::testing::TempDir dir;
    PoolLimits limits;
    limits.maxOpen = 3;
    limits.maxIdle = 3;
    auto pool = Pool::create(sqlitedb::makeConnector(dir.file("u.db")), limits);
    {
        auto a = pool->conn();
        auto b = pool->conn();
        auto c = pool->conn();
        ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    }
    ASSERT_EQ(pool->stats().idle, 3);
    EXPECT_EQ(pool->closeUnused(std::chrono::hours(1)), 0) << "recently used connections stay";
    EXPECT_EQ(pool->stats().open, 3);

    EXPECT_EQ(pool->closeUnused(std::chrono::milliseconds(0)), 2);
    EXPECT_EQ(pool->stats().open, 1);
    EXPECT_EQ(pool->stats().idle, 1);
    EXPECT_EQ(pool->closeUnused(std::chrono::milliseconds(0)), 0) << "the last one is kept";

    // The pool opens new connections again when asked.
    auto a = pool->conn();
    auto b = pool->conn();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(pool->exec("CREATE TABLE t (x INTEGER)").ok());
}

}  // namespace

namespace {

// Counts the prepares that reach the engine.
class CountingConnection final : public driver::Connection {
public:
    CountingConnection(std::unique_ptr<driver::Connection> inner, std::atomic<int>& prepares)
        : inner_(std::move(inner)), prepares_(prepares) {}
    Result<std::unique_ptr<driver::Statement>> prepare(std::string_view sql) override {
        ++prepares_;
        return inner_->prepare(sql);
    }
    Status begin() override { return inner_->begin(); }
    Status commit() override { return inner_->commit(); }
    Status rollback() override { return inner_->rollback(); }
    Status ping() override { return inner_->ping(); }

private:
    std::unique_ptr<driver::Connection> inner_;
    // A reference to the test's counter, shared by all wrapped connections, so the counter must
    // outlive the pool that owns them.
    std::atomic<int>& prepares_;
};

class CountingConnector final : public driver::Connector {
public:
    CountingConnector(std::string path, std::atomic<int>& prepares)
        : inner_(sqlitedb::makeConnector(std::move(path))), prepares_(prepares) {}
    // Each connection the pool opens is wrapped here; a failed open is passed on without a
    // wrapper.
    Result<std::unique_ptr<driver::Connection>> open() override {
        auto c = inner_->open();
        if (!c) return c.error();
        return std::unique_ptr<driver::Connection>(
            std::make_unique<CountingConnection>(std::move(c).value(), prepares_));
    }
    sql::Dialect dialect() const override { return inner_->dialect(); }

private:
    std::unique_ptr<driver::Connector> inner_;
    std::atomic<int>& prepares_;
};

// The limit of one connection makes every call meet the same cache. The 200 calls use two texts
// with changing arguments, so 2 prepares are expected: the text decides on reuse, not the values.
TEST(StatementCache, HotStatementIsPreparedOncePerConnection) {
    qv::testing::TempDir dir;
    std::atomic<int> prepares{0};
    PoolLimits limits;
    limits.maxOpen = 1;
    limits.maxIdle = 1;
    auto pool = Pool::create(std::make_unique<CountingConnector>(dir.file("c.db"), prepares), limits);
    ASSERT_TRUE(pool->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)").ok());
    const char* upsert = "INSERT INTO t (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v)";
    // Reset so that the CREATE TABLE before it does not count.
    prepares = 0;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool->exec(upsert, "k", i).ok());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool->queryRow("SELECT v FROM t WHERE k = ?", "k").ok());
    EXPECT_EQ(prepares.load(), 2);

    // The cache is bounded: texts made at run time push the oldest out, never grow it for ever.
    for (size_t i = 0; i < detail::PooledConn::kStmtCacheSize; ++i)
        ASSERT_TRUE(pool->queryRow("SELECT " + std::to_string(i)).ok());
    // As many new texts as the cache has places have just run, so the upsert is out and its next
    // use costs exactly one prepare.
    prepares = 0;
    ASSERT_TRUE(pool->exec(upsert, "k", 1).ok());
    EXPECT_EQ(prepares.load(), 1);
}

// Statements made at run time (an IN list for each id count, as a growing table gives them)
// are large; the cache holds a bounded number of bytes of them per connection, keeps a hot
// statement in use, and never keeps one statement larger than its share.
TEST(StatementCache, HoldsABoundedNumberOfBytes) {
    qv::testing::TempDir dir;
    auto conn = sqlitedb::makeConnector(dir.file("b.db"))->open();
    ASSERT_TRUE(conn.ok());
    // Built without a pool, because the test reads the cache's own counts and sizes.
    detail::PooledConn pooled(std::move(conn).value());
    auto create = pooled.statement("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    ASSERT_TRUE(create.ok() && (*create)->stmt->exec({}).ok());
    // Each n gives a different text: n = 3 ends in "IN (?, ?, ?) ORDER BY id", so no list can
    // reuse the statement of another.
    auto inList = [](size_t n) {
        std::string sql = "SELECT id, v FROM t WHERE id IN (?";
        for (size_t i = 1; i < n; ++i) sql += ", ?";
        return sql + ") ORDER BY id";
    };
    const std::string hot = "SELECT v FROM t WHERE id = ?";
    for (size_t n = 1; n <= 400; ++n) {
        // Asked for in each round so that it stays the recently used one while older lists are
        // pushed out.
        ASSERT_TRUE(pooled.statement(hot).ok());
        auto s = pooled.statement(inList(n));
        ASSERT_TRUE(s.ok());
        EXPECT_LE(pooled.cachedBytes(), detail::PooledConn::kStmtCacheBytes) << n;
    }
    // Fewer than 400 left proves that lists were dropped, and more than one that the cache does
    // not simply empty itself for each newcomer.
    EXPECT_LT(pooled.cachedStatements(), 400u);
    EXPECT_GT(pooled.cachedStatements(), 1u);
    // The hot statement is still the one kept: the same object comes back.
    auto a = pooled.statement(hot), b = pooled.statement(hot);
    ASSERT_TRUE(a.ok() && b.ok());
    // Equal pointers alone would also result from a fresh entry made by the first of the two
    // calls, since the second would then find it.
    EXPECT_EQ(a->get(), b->get());

    // One statement past an entry's share runs, but is not kept.
    const size_t before = pooled.cachedStatements();
    // Each further placeholder adds three characters, so this text is about 60,000 characters
    // long. The caller still gets a usable statement, while the number of cached ones stays as it
    // was: nothing is pushed out for it.
    auto huge = pooled.statement(inList(20000));
    ASSERT_TRUE(huge.ok());
    EXPECT_GT((*huge)->bytes, detail::PooledConn::kStmtCacheEntryBytes);
    EXPECT_EQ(pooled.cachedStatements(), before);
    EXPECT_LE(pooled.cachedBytes(), detail::PooledConn::kStmtCacheBytes);
}

}  // namespace

}  // namespace pool_tests
