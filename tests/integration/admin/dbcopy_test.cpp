// The table copy between two fresh databases of the MariaDB test server, with tables of the
// test's own making: paging, keyless tables, NULLs in NOT NULL columns, tables of one side only,
// batches bounded by the target's packet size, generated columns, auto-increment and foreign keys.
#include <gtest/gtest.h>

#include <map>

#include "admin/dbcopy.hpp"
#include "sql/mysql.hpp"
#include "sql/pool.hpp"
#include "support/log_capture.hpp"
#include "support/test_servers.hpp"

namespace dbcopy_test {

using qv::admin::CopyAll;
using qv::admin::CopyOptions;
using qv::admin::Tracker;

// Most tests build tables by hand in two new databases, fill the source, run one copy through a
// Tracker and query the target for what arrived. The fixture opens a pool per database before the
// test and closes both after it; run() and count() do the SQL on either side, and both() gives the
// two sides the same DDL. Success is read from the copy's Status, progress and the failure text
// from the Tracker's snapshot. opts belongs to the fixture, so a test that watches the reads sets
// its hook there before it copies.
std::shared_ptr<qv::sql::Pool> openFresh(const std::string& prefix) {
    const auto maria = qv::testing::mariadbServer();
    qv::sql::mysqldb::Target t;
    t.host = maria.host;
    t.port = maria.port;
    t.user = maria.user;
    t.password = maria.password;
    t.database = qv::testing::freshDatabase(prefix);
    qv::sql::PoolLimits limits;
    limits.maxOpen = 4;
    auto pool = qv::sql::mysqldb::Open(t, limits);
    EXPECT_TRUE(pool.ok());
    return *pool;
}

class DBCopy : public ::testing::Test {
protected:
    void SetUp() override {
        src = openFresh("copysrc");
        dst = openFresh("copydst");
    }
    void TearDown() override {
        src->close();
        dst->close();
    }
    // Gives source and target identical columns and keys; where the sides have to differ, tests
    // call run() on one of them instead.
    void both(const std::string& ddl) {
        run(*src, ddl);
        run(*dst, ddl);
    }
    // ASSERT_TRUE leaves only this function, so a failed statement marks the test as failed while
    // the caller goes on with its next line.
    static void run(qv::sql::Pool& db, const std::string& sql) {
        auto r = db.exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }
    // The table name is pasted into the statement as it stands. -1 comes back when the query
    // fails, a number COUNT(*) cannot give, so a comparison with any expected count fails as well,
    // even with 0.
    static int64_t count(qv::sql::Pool& db, const std::string& table) {
        auto row = db.queryRow("SELECT COUNT(*) FROM " + table);
        EXPECT_TRUE(row.ok());
        int64_t n = -1;
        if (row) {
            EXPECT_TRUE(row->scan(n).ok());
        }
        return n;
    }
    qv::Status copy(Tracker& t) { return CopyAll(*src, *dst, t, opts); }

    std::shared_ptr<qv::sql::Pool> src, dst;
    CopyOptions opts;
};

TEST_F(DBCopy, KeyedTablesArePagedByKeyAndEveryRowArrives) {
    both("CREATE TABLE pairs (a INT NOT NULL, b VARCHAR(20) NOT NULL, v INT, PRIMARY KEY (a, b))");
    both("CREATE TABLE nokey (x INT, y TEXT)");
    // 1,200 rows whose second key column decides the order inside each first-column value.
    for (int block = 0; block < 12; ++block) {
        // a takes only the values 0 to 2 while b numbers the rows from k0 to k1199. 408 rows have
        // a = 0, so a first page of 500 ends 92 rows into a = 1; paging that went on from a alone
        // would skip or repeat rows there.
        std::string sql = "INSERT INTO pairs (a, b, v) VALUES ";
        for (int i = 0; i < 100; ++i)
            sql += (i ? ", (" : "(") + std::to_string(i % 3) + ", 'k" + std::to_string(block * 100 + i) + "', " +
                   std::to_string(block * 100 + i) + ")";
        run(*src, sql);
    }
    std::string keyless = "INSERT INTO nokey (x, y) VALUES ";
    // 700 is more than the 500-row page of the keyed table, so one read of 700 tells a whole-table
    // read apart from paging.
    for (int i = 0; i < 700; ++i) keyless += (i ? ", (" : "(") + std::to_string(i) + ", 'row')";
    run(*src, keyless);
    run(*dst, "INSERT INTO pairs (a, b, v) VALUES (9, 'stale', 0)");  // wiped first

    std::map<std::string, std::vector<int64_t>> reads;
    opts.onRead = [&](const std::string& table, int64_t rows) { reads[table].push_back(rows); };
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    // 1200 rows make two full pages and one of 200. The 0 is a further read after the short page:
    // paging ends on an empty page, not on a short one.
    EXPECT_EQ(reads["pairs"], (std::vector<int64_t>{500, 500, 200, 0}));
    EXPECT_EQ(reads["nokey"], (std::vector<int64_t>{700})) << "a keyless table is read at once";
    // 1201 would mean that the stale row outlived the copy.
    EXPECT_EQ(count(*dst, "pairs"), 1200);
    EXPECT_EQ(count(*dst, "nokey"), 700);
    // Row k1137 must hold v = 1137: SUBSTRING drops the k and the rest is compared as a number.
    // This finds values that landed in the wrong row, which a count would miss.
    auto same = dst->queryRow("SELECT COUNT(*) FROM pairs WHERE v = CAST(SUBSTRING(b, 2) AS SIGNED)");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->int64(0).value_or(-1), 1200);

    const auto p = t.Snapshot();
    EXPECT_EQ(p.State, "done");
    EXPECT_EQ(p.TablesDone, 2);
    EXPECT_EQ(p.TablesTotal, 2);
    // 1200 rows of pairs and 700 of nokey.
    EXPECT_EQ(p.RowsCopied, 1900);
    EXPECT_EQ(p.CurrentTable, "pairs") << "the last table stays named";
    EXPECT_EQ(p.TableTotal, 1200);
    EXPECT_EQ(p.TableDone, 1200);
    EXPECT_GE(p.DurationSec, 0.0);
}

TEST_F(DBCopy, NullsInNotNullColumnsArriveAsZeroValues) {
    // n, t and d are nullable here and NOT NULL on the target, keep is nullable on both, and
    // only_src and only_dst exist on one side each. Row 1 is NULL in the four shared columns after
    // the key, row 2 has real values to show that those pass unchanged.
    run(*src,
        "CREATE TABLE z (id INT PRIMARY KEY, n INT NULL, t VARCHAR(10) NULL, d DATETIME NULL, keep INT NULL, "
        "only_src INT)");
    run(*dst,
        "CREATE TABLE z (id INT PRIMARY KEY, n INT NOT NULL, t VARCHAR(10) NOT NULL, d DATETIME NOT NULL, "
        "keep INT NULL, only_dst INT NOT NULL DEFAULT 7)");
    run(*src, "INSERT INTO z VALUES (1, NULL, NULL, NULL, NULL, 5), (2, 4, 'x', '2024-01-02 03:04:05', 8, 5)");
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    auto row = dst->queryRow("SELECT n, t, CAST(d AS CHAR), keep IS NULL, only_dst FROM z WHERE id = 1");
    ASSERT_TRUE(row.ok()) << row.error().message;
    // The fallbacks in these checks differ from the expected values, so a value that cannot be
    // read does not pass for 0 or an empty string.
    EXPECT_EQ(row->int64(0).value_or(-1), 0);
    EXPECT_EQ(row->text(1).value_or("?"), "");
    EXPECT_EQ(row->text(2).value_or("?"), "0000-00-00 00:00:00");
    EXPECT_EQ(row->int64(3).value_or(0), 1) << "a nullable column keeps its NULL";
    EXPECT_EQ(row->int64(4).value_or(0), 7) << "a column of one side only is not copied";
    auto full = dst->queryRow("SELECT n, t, keep FROM z WHERE id = 2");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->int64(0).value_or(-1), 4);
    EXPECT_EQ(full->text(1).value_or(""), "x");
}

TEST_F(DBCopy, ASourceWithoutTablesFails) {
    // A table on the target alone does not help: what counts is that the source has none.
    run(*dst, "CREATE TABLE only_dst (id INT PRIMARY KEY)");
    Tracker none;
    qv::Status st = copy(none);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "no tables to copy");
    EXPECT_EQ(none.Snapshot().State, "error");
    EXPECT_EQ(none.Snapshot().Error, "no tables to copy — target schema missing?");
    none.MarkDone();
    EXPECT_EQ(none.Snapshot().State, "error") << "MarkDone after an error changes nothing";
}

TEST_F(DBCopy, ASourceTableTheTargetLacksIsMadeThereAndATargetOnlyTableKeepsItsRows) {
    // The child comes first by name and points at a parent the target does not have yet either.
    run(*src, "CREATE TABLE b_parent (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) NOT NULL) ENGINE=InnoDB");
    run(*src,
        "CREATE TABLE a_child (id BIGINT AUTO_INCREMENT PRIMARY KEY, parent_id BIGINT NOT NULL, body LONGBLOB, "
        "FOREIGN KEY (parent_id) REFERENCES b_parent(id) ON DELETE CASCADE) ENGINE=InnoDB");
    run(*src, "INSERT INTO b_parent (id, name) VALUES (7, 'p')");
    // The server receives the escape \0 and stores a NUL byte, so the first body is the three
    // bytes 78 00 79. The HEX check further down shows that the copy did not stop at the NUL.
    run(*src, "INSERT INTO a_child (parent_id, body) VALUES (7, 'x\\0y'), (7, NULL)");
    run(*dst, "CREATE TABLE only_dst (id INT PRIMARY KEY)");
    run(*dst, "INSERT INTO only_dst VALUES (1), (2)");
    both("CREATE TABLE shared (id INT PRIMARY KEY)");
    run(*src, "INSERT INTO shared VALUES (1)");
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    // a_child, b_parent and shared; only_dst is not a source table and is not counted.
    EXPECT_EQ(t.Snapshot().TablesTotal, 3);
    EXPECT_EQ(count(*dst, "a_child"), 2);
    EXPECT_EQ(count(*dst, "b_parent"), 1);
    EXPECT_EQ(count(*dst, "shared"), 1);
    EXPECT_EQ(count(*dst, "only_dst"), 2) << "a target-only table keeps its rows";
    auto body = dst->queryRow("SELECT HEX(body) FROM a_child WHERE body IS NOT NULL");
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->text(0).value_or(""), "780079");
    // The made table carries the source's keys: its foreign key cascades on the target too.
    run(*dst, "DELETE FROM b_parent");
    EXPECT_EQ(count(*dst, "a_child"), 0);
}

TEST_F(DBCopy, ATableThatCannotBeMadeOnTheTargetFailsTheCopyWithItsName) {
    // a_first sorts before keepsakes and is ready on both sides, so a copy that made each table
    // just before filling it would have written this row before it failed.
    both("CREATE TABLE a_first (id INT PRIMARY KEY)");
    run(*src, "INSERT INTO a_first VALUES (1)");
    run(*src, "CREATE TABLE keepsakes (id INT PRIMARY KEY, note TEXT)");
    run(*src, "INSERT INTO keepsakes VALUES (1, 'only here')");
    // Tables and views share one set of names in a database, so this view makes CREATE TABLE
    // keepsakes fail.
    run(*dst, "CREATE VIEW keepsakes AS SELECT 1 AS id");
    Tracker t;
    qv::Status st = copy(t);
    ASSERT_FALSE(st.ok());
    const auto p = t.Snapshot();
    EXPECT_EQ(p.State, "error");
    // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
    // the text after it open.
    EXPECT_EQ(p.Error.rfind("create keepsakes on the target: ", 0), 0u) << p.Error;
    EXPECT_EQ(p.TablesDone, 0);
    EXPECT_EQ(count(*dst, "a_first"), 0) << "nothing is copied before every table exists";
}

TEST_F(DBCopy, CountersMovePastEveryIdTheSourceGaveOutAndNeverBack) {
    both("CREATE TABLE msgs (id BIGINT AUTO_INCREMENT PRIMARY KEY, s TEXT) ENGINE=InnoDB");
    both("CREATE TABLE ahead (id BIGINT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB");
    // Has no auto-increment column, so carrying the counters must get past such a table without
    // failing.
    both("CREATE TABLE plain (k INT PRIMARY KEY)");
    run(*src, "INSERT INTO msgs (s) VALUES ('a'), ('b')");
    run(*src, "INSERT INTO ahead VALUES (3)");
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    // Written to the source after its table was copied: not carried, but its id is taken.
    run(*src, "INSERT INTO msgs (s) VALUES ('late'), ('later')");
    // The explicit 50 moves the target's counter to 51 while the source's stands at 4, so taking
    // over the source's value would set it back.
    run(*dst, "INSERT INTO ahead VALUES (50)");
    // By now the source has given out ids 1 to 4 in msgs, but the target holds only 1 and 2. The
    // next id has to come from the source's counter, not from the rows that were copied.
    ASSERT_TRUE(qv::admin::CarryIdCounters(*src, *dst).ok());
    run(*dst, "INSERT INTO msgs (s) VALUES ('new')");
    // NULL in an auto-increment column draws the next id.
    run(*dst, "INSERT INTO ahead VALUES (NULL)");
    auto ids = dst->queryRow("SELECT (SELECT id FROM msgs WHERE s = 'new'), (SELECT MAX(id) FROM ahead)");
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(ids->int64(0).value_or(0), 5) << "ids 3 and 4 went to the source's late rows";
    EXPECT_EQ(ids->int64(1).value_or(0), 51) << "a counter already ahead stays ahead";
}

TEST_F(DBCopy, RowsLargerThanAPacketShareGoInSmallerBatches) {
    both("CREATE TABLE blobs (id BIGINT AUTO_INCREMENT PRIMARY KEY, body LONGBLOB NOT NULL)");
    auto packet = dst->queryRow("SELECT @@max_allowed_packet");
    ASSERT_TRUE(packet.ok());
    const int64_t limit = packet->int64(0).value_or(0);
    ASSERT_GT(limit, 0);
    // Together three packets' worth: one 500-row insert could never pass.
    const int64_t rowBytes = limit / 8;
    const int rows = 24;
    for (int i = 0; i < rows; ++i) {
        // Each row repeats its own letter, from a to x for the 24th, so the body read back at the
        // end also shows that it belongs to its id.
        auto r = src->exec("INSERT INTO blobs (body) VALUES (?)", qv::sql::Bytes{std::string(rowBytes, char('a' + i))});
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    auto sums = dst->queryRow("SELECT COUNT(*), SUM(LENGTH(body)), MAX(id) FROM blobs");
    ASSERT_TRUE(sums.ok());
    EXPECT_EQ(sums->int64(0).value_or(0), rows);
    EXPECT_EQ(sums->int64(1).value_or(0), rows * rowBytes);
    auto last = dst->queryRow("SELECT body FROM blobs WHERE id = ?", rows);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->bytes(0).value().data, std::string(rowBytes, char('a' + rows - 1)));
}

TEST_F(DBCopy, GeneratedColumnsAreComputedByTheTarget) {
    both(
        "CREATE TABLE spans (id INT PRIMARY KEY, a INT NOT NULL, b INT NOT NULL, "
        "wide BOOLEAN AS (b - a > 10) STORED, half INT AS (a DIV 2) VIRTUAL, KEY idx_wide (wide, b))");
    run(*src, "INSERT INTO spans (id, a, b) VALUES (1, 0, 5), (2, 4, 40)");
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    // Row 1 (0, 5) gives wide 0 and half 0; row 2 (4, 40) gives wide 1, as 36 > 10, and half 2.
    // The sums are therefore 1, 2 and, for b, 45.
    auto row = dst->queryRow("SELECT COUNT(*), SUM(wide), SUM(half), SUM(b) FROM spans");
    ASSERT_TRUE(row.ok()) << row.error().message;
    EXPECT_EQ(row->int64(0).value_or(0), 2);
    EXPECT_EQ(row->int64(1).value_or(0), 1);
    EXPECT_EQ(row->int64(2).value_or(0), 2);
    EXPECT_EQ(row->int64(3).value_or(0), 45);
}

TEST_F(DBCopy, AutoIncrementCarriesOverAndForeignKeysDoNotOrderTheCopy) {
    both("CREATE TABLE b_parent (id INT AUTO_INCREMENT PRIMARY KEY, name TEXT) ENGINE=InnoDB");
    both(
        "CREATE TABLE a_child (id INT AUTO_INCREMENT PRIMARY KEY, parent_id INT NOT NULL, "
        "FOREIGN KEY (parent_id) REFERENCES b_parent(id)) ENGINE=InnoDB");
    both("CREATE TABLE c_empty (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB");
    run(*src, "INSERT INTO b_parent (id, name) VALUES (40, 'p')");
    // a_child sorts before b_parent, so in name order these rows reach the target before parent 40
    // does, which works only while foreign key checks are off on the writing connection.
    run(*src, "INSERT INTO a_child (parent_id) VALUES (40), (40)");
    run(*dst, "INSERT INTO c_empty VALUES (90)");
    Tracker t;
    ASSERT_TRUE(copy(t).ok()) << t.Snapshot().Error;
    EXPECT_EQ(count(*dst, "a_child"), 2);
    run(*dst, "INSERT INTO b_parent (name) VALUES ('next')");
    auto next = dst->queryRow("SELECT MAX(id) FROM b_parent");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->int64(0).value_or(0), 41) << "the source's next id carried over";
    // The writing connection's checks are back on afterwards.
    auto bad = dst->exec("INSERT INTO a_child (parent_id) VALUES (999)");
    // Parent 999 does not exist; a connection returned to the pool with its checks still off would
    // accept this row.
    EXPECT_FALSE(bad.ok());
}

}  // namespace dbcopy_test
