// BatchScope on each engine: the pool's calls of one thread pinned to one connection and one
// transaction, hidden from other connections until commit; rollback, savepoints for Tx begun
// inside, and a transaction the engine ended on its own. ConnectionPin: the same connection
// without a transaction, whose batches and transactions inside are real ones.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "sql/batch.hpp"
#include "sql/driver.hpp"
#include "sql/errors.hpp"
#include "sql/write_generation.hpp"
#include "sql_dialect_store.hpp"

namespace batch_scope_tests {
using namespace qv;
using qv::sqltest::DialectStore;

namespace {

using BatchScope = DialectStore;

// What another thread — so another connection — counts.
int64_t countElsewhere(sql::Pool& pool, const std::string& sql) {
    return std::async(std::launch::async,
                      [&]() -> int64_t {
                          auto row = pool.queryRow(sql);
                          return row.ok() ? row->int64(0).value_or(-1) : -1;
                      })
        .get();
}

Status insertUser(sql::Pool& pool, const std::string& email) {
    auto r = pool.exec("INSERT INTO users (email) VALUES (?)", email);
    if (!r) return r.error();
    return Status::Ok();
}

TEST_F(BatchScope, CallsRunOnOneConnectionAndStayHiddenFromOthersUntilCommit) {
    sql::Pool& db = *pool();
    sql::BatchScope batch(db);
    ASSERT_TRUE(batch.ok()) << batch.status().error().message;

    // A temporary table belongs to one connection: every later call finds it.
    ASSERT_TRUE(db.exec("CREATE TEMPORARY TABLE batch_probe (n INT)").ok());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.exec("INSERT INTO batch_probe (n) VALUES (?)", i).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM batch_probe"), 5);
    EXPECT_EQ(db.stats().inUse, 1);

    ASSERT_TRUE(insertUser(db, "a@example.com").ok());
    ASSERT_TRUE(insertUser(db, "b@example.com").ok());
    auto conn = db.conn();
    ASSERT_TRUE(conn.ok());
    auto viaConn = conn->queryRow("SELECT COUNT(*) FROM users");
    ASSERT_TRUE(viaConn.ok());
    EXPECT_EQ(viaConn->int64(0).value_or(-1), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
    EXPECT_EQ(countElsewhere(*pool(), "SELECT COUNT(*) FROM users"), 0);

    const uint64_t before = sql::writeGeneration();
    ASSERT_TRUE(batch.commit().ok());
    EXPECT_GT(sql::writeGeneration(), before);
    EXPECT_EQ(countElsewhere(*pool(), "SELECT COUNT(*) FROM users"), 2);
    ASSERT_TRUE(conn->exec("DROP TABLE batch_probe").ok());

    // Over: the pool's calls take their own connections again.
    EXPECT_FALSE(batch.commit().ok());
    EXPECT_EQ(countElsewhere(*pool(), "SELECT COUNT(*) FROM users"), 2);
}

TEST_F(BatchScope, EndingWithoutCommitRollsEverythingBack) {
    run("INSERT INTO users (email) VALUES ('kept@example.com')");
    uint64_t before = 0;
    {
        sql::BatchScope batch(*pool());
        ASSERT_TRUE(batch.ok());
        ASSERT_TRUE(insertUser(*pool(), "a@example.com").ok());
        run("UPDATE users SET display_name = 'K' WHERE email = 'kept@example.com'");
        EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
        before = sql::writeGeneration();
    }
    // Reads inside the batch saw rows that are gone now: what was counted then is stale.
    EXPECT_GT(sql::writeGeneration(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(textOf("SELECT display_name FROM users"), "<null>");

    sql::BatchScope batch(*pool());
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(insertUser(*pool(), "b@example.com").ok());
    ASSERT_TRUE(batch.rollback().ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(BatchScope, TransactionsInsideAreSavepointsOfTheBatch) {
    sql::Pool& db = *pool();
    sql::BatchScope batch(db);
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(insertUser(db, "a@example.com").ok());

    Status failed = sql::withTx(db, [](sql::Tx& tx) -> Status {
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('b@example.com')"); !r) return r.error();
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('a@example.com')"); !r) return r.error();
        return Status::Ok();
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is(sql::kDuplicate)) << failed.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);

    // Two levels deep: the inner one undone, the outer one kept.
    Status kept = sql::withTx(db, [&](sql::Tx& tx) -> Status {
        if (auto r = tx.exec("INSERT INTO users (email) VALUES ('c@example.com')"); !r) return r.error();
        Status inner = sql::withTx(db, [](sql::Tx& t2) -> Status {
            if (auto r = t2.exec("INSERT INTO users (email) VALUES ('d@example.com')"); !r) return r.error();
            return Error("changed my mind");
        });
        EXPECT_FALSE(inner.ok());
        return Status::Ok();
    });
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    {
        sql::BatchScope nested(db);
        ASSERT_TRUE(nested.ok()) << nested.status().error().message;
        ASSERT_TRUE(insertUser(db, "e@example.com").ok());
    }
    {
        sql::BatchScope nested(db);
        ASSERT_TRUE(nested.ok());
        ASSERT_TRUE(insertUser(db, "f@example.com").ok());
        ASSERT_TRUE(nested.commit().ok());
    }
    EXPECT_EQ(countElsewhere(*pool(), "SELECT COUNT(*) FROM users"), 0);
    ASSERT_TRUE(batch.commit().ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email IN ('a@example.com', 'c@example.com', 'f@example.com')"),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 3);
}

TEST_F(BatchScope, CommitFailsWhenTheEngineEndedTheTransactionOnTheWay) {
    sql::Pool& db = *pool();
    sql::BatchScope batch(db);
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(insertUser(db, "lost@example.com").ok());
    // As a deadlock victim or a full disk would: the work so far is gone and the engine is
    // back to writing each statement on its own.
    ASSERT_TRUE(db.exec("ROLLBACK").ok());
    ASSERT_TRUE(insertUser(db, "alone@example.com").ok());

    Status st = batch.commit();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("batch transaction was lost"), std::string::npos) << st.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email = 'lost@example.com'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE email = 'alone@example.com'"), 1);
}

TEST_F(BatchScope, AnotherThreadsBatchOnThePoolHasItsOwnConnection) {
    sql::Pool& db = *pool();
    sql::BatchScope batch(db);
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(insertUser(db, "a@example.com").ok());
    // On SQLite, with one writer, the other batch begins once this one has committed.
    auto other = std::async(std::launch::async, [&] {
        sql::BatchScope mine(db);
        if (!mine.ok()) return mine.status();
        if (Status st = insertUser(db, "b@example.com"); !st) return st;
        return mine.commit();
    });
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
    ASSERT_TRUE(batch.commit().ok());
    Status st = other.get();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
}

// A connector that never connects.
class RefusingConnector : public sql::driver::Connector {
public:
    Result<std::unique_ptr<sql::driver::Connection>> open() override { return Error("connection refused"); }
    sql::Dialect dialect() const override { return sql::Dialect::SQLite; }
};

TEST_F(BatchScope, APinnedConnectionRunsItsBatchesAsTransactionsOfTheirOwn) {
    sql::Pool& db = *pool();
    {
        sql::ConnectionPin pin(db);
        ASSERT_TRUE(pin.ok());
        ASSERT_TRUE(db.exec("CREATE TEMPORARY TABLE pin_probe (n INT)").ok());
        // Outside a transaction: each write is committed on its own.
        ASSERT_TRUE(insertUser(db, "a@example.com").ok());
        EXPECT_EQ(countElsewhere(db, "SELECT COUNT(*) FROM users"), 1);

        for (int round = 0; round < 2; ++round) {
            sql::BatchScope batch(db);
            ASSERT_TRUE(batch.ok()) << batch.status().error().message;
            ASSERT_TRUE(insertUser(db, round == 0 ? "b@example.com" : "c@example.com").ok());
            ASSERT_TRUE(db.exec("INSERT INTO pin_probe (n) VALUES (?)", round).ok());
            EXPECT_EQ(countElsewhere(db, "SELECT COUNT(*) FROM users"), 1 + round);
            if (round == 0) {
                ASSERT_TRUE(batch.commit().ok());
            }  // the second ends without a commit: rolled back
        }
        EXPECT_EQ(countElsewhere(db, "SELECT COUNT(*) FROM users"), 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM pin_probe"), 1);  // the same connection throughout

        // A Tx begun on the pool is a transaction there, not a savepoint of nothing.
        auto tx = db.begin();
        ASSERT_TRUE(tx.ok()) << tx.error().message;
        ASSERT_TRUE(tx->exec("INSERT INTO users (email) VALUES ('d@example.com')").ok());
        EXPECT_EQ(countElsewhere(db, "SELECT COUNT(*) FROM users"), 2);
        ASSERT_TRUE(tx->commit().ok());
        EXPECT_EQ(countElsewhere(db, "SELECT COUNT(*) FROM users"), 3);
        EXPECT_EQ(db.stats().inUse, 1);
        ASSERT_TRUE(db.exec("DROP TABLE pin_probe").ok());
    }
    // Over: the connection is back and the calls take any.
    EXPECT_EQ(db.stats().inUse, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 3);
}

TEST_F(BatchScope, FailedBeginPinsNothingAndSaysWhy) {
    auto refusing = sql::Pool::create(std::make_unique<RefusingConnector>(), sql::PoolLimits{});
    sql::BatchScope batch(*refusing);
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.status().error().message, "connection refused");
    EXPECT_FALSE(batch.commit().ok());
    EXPECT_EQ(refusing->stats().open, 0);
    sql::ConnectionPin pin(*refusing);
    EXPECT_FALSE(pin.ok());
    EXPECT_EQ(refusing->stats().open, 0);
}

}  // namespace

}  // namespace batch_scope_tests
