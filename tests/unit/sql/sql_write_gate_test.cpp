// A pool closed to writes (what a live switch does to the store it copies): writes are refused
// with kind "closed" on every path (pool, connection, prepared statement, transaction, batch),
// reads go on, and the close returns only once the writes under way have ended. On each engine.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "sql/batch.hpp"
#include "sql/errors.hpp"
#include "sql_dialect_store.hpp"

namespace write_gate_tests {
using namespace qv;
using qv::sqltest::DialectStore;

namespace {

using namespace std::chrono_literals;

class ClosedToWrites : public DialectStore {
protected:
    void SetUp() override {
        DialectStore::SetUp();
        run("CREATE TABLE gate_rows (id INTEGER PRIMARY KEY, v TEXT)");
        run("INSERT INTO gate_rows (id, v) VALUES (1, 'kept')");
    }
    void TearDown() override {
        pool()->openWrites();
        (void)pool()->exec("DROP TABLE gate_rows");
        DialectStore::TearDown();
    }
    int64_t rows() const {
        auto r = pool()->queryRow("SELECT COUNT(*) FROM gate_rows");
        EXPECT_TRUE(r.ok()) << (r ? "" : r.error().message);
        return r ? r->int64(0).value_or(-1) : -1;
    }
    static void expectRefused(const Status& st, const std::string& what) {
        ASSERT_FALSE(st.ok()) << what << " went through a closed gate";
        EXPECT_TRUE(st.error().is(sql::kClosed)) << what << ": " << st.error().message;
    }
};

template <class T>
Status statusOf(const Result<T>& r) {
    return r ? Status::Ok() : Status(r.error());
}

TEST_F(ClosedToWrites, AClosedPoolRefusesEveryWriteAndServesEveryRead) {
    ASSERT_TRUE(pool()->closeWrites(5s).ok());
    EXPECT_TRUE(pool()->writesClosed());
    const int64_t refusedBefore = sql::detail::writesRefusedOnThisThread();
    auto& db = *pool();
    const struct {
        const char* name;
        std::function<Status()> write;
    } cases[] = {
        {"insert on the pool", [&] { return statusOf(db.exec("INSERT INTO gate_rows (id, v) VALUES (2, 'x')")); }},
        {"update on the pool", [&] { return statusOf(db.exec("UPDATE gate_rows SET v = 'y' WHERE id = 1")); }},
        {"delete on the pool", [&] { return statusOf(db.exec("DELETE FROM gate_rows")); }},
        {"table made on the pool", [&] { return statusOf(db.exec("CREATE TABLE gate_more (id INTEGER)")); }},
        {"insert on a connection",
         [&] {
             auto c = db.conn();
             if (!c) return Status(c.error());
             return statusOf(c->exec("INSERT INTO gate_rows (id, v) VALUES (3, 'x')"));
         }},
        {"prepared insert",
         [&] {
             auto c = db.conn();
             if (!c) return Status(c.error());
             auto stmt = c->prepare("INSERT INTO gate_rows (id, v) VALUES (?, ?)");
             if (!stmt) return Status(stmt.error());
             return statusOf(stmt->exec(int64_t{4}, "x"));
         }},
        {"insert in a transaction",
         [&] {
             return sql::withTx(db, [](sql::Tx& tx) -> Status {
                 return statusOf(tx.exec("INSERT INTO gate_rows (id, v) VALUES (5, 'x')"));
             });
         }},
        {"insert in a batch",
         [&] {
             sql::BatchScope batch(db);
             if (!batch.ok()) return batch.status();
             return statusOf(db.exec("INSERT INTO gate_rows (id, v) VALUES (6, 'x')"));
         }},
    };
    for (const auto& c : cases) expectRefused(c.write(), c.name);
    EXPECT_EQ(sql::detail::writesRefusedOnThisThread() - refusedBefore, static_cast<int64_t>(std::size(cases)));

    // Reads, inside a transaction too.
    EXPECT_EQ(rows(), 1);
    Status read = sql::withTx(db, [](sql::Tx& tx) -> Status {
        auto r = tx.queryRow("SELECT v FROM gate_rows WHERE id = 1");
        if (!r) return r.error();
        return r->text(0).value_or("") == "kept" ? Status::Ok() : Status(Error("wrong row"));
    });
    EXPECT_TRUE(read.ok()) << read.error().message;

    db.openWrites();
    EXPECT_FALSE(db.writesClosed());
    ASSERT_TRUE(db.exec("INSERT INTO gate_rows (id, v) VALUES (7, 'after')").ok());
    EXPECT_EQ(rows(), 2) << "only the write after the gate opened again is there";
}

// The close waits for a transaction that has written: its commit lands before the close
// returns, so a copy started after the close sees it.
TEST_F(ClosedToWrites, TheCloseWaitsForATransactionThatHasWrittenToEnd) {
    auto tx = pool()->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(tx->exec("INSERT INTO gate_rows (id, v) VALUES (2, 'under way')").ok());

    std::atomic<bool> committed{false};
    auto closing = std::async(std::launch::async, [&] {
        Status st = pool()->closeWrites(30s);
        return std::pair{st, committed.load()};
    });
    // Closed from the first moment: a new write is refused while the transaction goes on.
    while (!pool()->writesClosed()) std::this_thread::yield();
    expectRefused(statusOf(pool()->exec("INSERT INTO gate_rows (id, v) VALUES (3, 'new')")), "a write begun later");
    // The transaction under way keeps writing: it holds its pass until it ends.
    ASSERT_TRUE(tx->exec("UPDATE gate_rows SET v = 'under way, twice' WHERE id = 2").ok());
    committed = true;
    ASSERT_TRUE(tx->commit().ok());

    auto [closed, sawCommit] = closing.get();
    ASSERT_TRUE(closed.ok()) << closed.error().message;
    EXPECT_TRUE(sawCommit) << "the close returned before the transaction had ended";
    EXPECT_EQ(rows(), 2);
}

// A transaction that has only read holds nothing up, and its later write is refused.
TEST_F(ClosedToWrites, AReadingTransactionDoesNotHoldTheCloseUp) {
    auto tx = pool()->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(tx->queryRow("SELECT v FROM gate_rows WHERE id = 1").ok());
    ASSERT_TRUE(pool()->closeWrites(30s).ok());
    expectRefused(statusOf(tx->exec("INSERT INTO gate_rows (id, v) VALUES (2, 'late')")), "the transaction's write");
    ASSERT_TRUE(tx->rollback().ok());
    EXPECT_EQ(rows(), 1);
}

// Writes that do not end within the limit: the close gives up and writes go on.
TEST_F(ClosedToWrites, WritesStillUnderWayAtTheLimitOpenTheGateAgain) {
    auto tx = pool()->begin();
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(tx->exec("INSERT INTO gate_rows (id, v) VALUES (2, 'open')").ok());
    Status st = pool()->closeWrites(200ms);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find("1 writes still under way"), std::string::npos) << st.error().message;
    EXPECT_FALSE(pool()->writesClosed());
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_TRUE(pool()->exec("INSERT INTO gate_rows (id, v) VALUES (3, 'after')").ok());
    EXPECT_EQ(rows(), 3);
}

}  // namespace

}  // namespace write_gate_tests
