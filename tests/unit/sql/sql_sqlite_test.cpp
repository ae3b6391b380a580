/*
 * Exercises the SQLite store through its connection pool on real databases and checks what a
 * caller sees: connection settings, stored time texts, rewritten MySQL statements, error texts and
 * how long read rows last. The fixture tests each start with a new database file, build their own
 * tables and read the results back with short queries, so they depend on no order among
 * themselves. Many statements are written in MySQL form on purpose, which tests the rewriting and
 * the execution together. The connection tests at the end open their own pools, because there the
 * path or a second process is the thing under test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sql/errors.hpp"
#include "sql/sqlite.hpp"
#include "sql/tx.hpp"
#include "support/test_env.hpp"
#include "util/capacity.hpp"

namespace sqlite_tests {
using namespace qv;
using namespace qv::sql;

namespace {

// GoogleTest builds a new fixture object for each test, so tables and row ids never carry over
// from one test to another.
class SqliteFile : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use a
    // null pool.
    void SetUp() override {
        auto p = sqlitedb::Connect(dir.file("store.db"));
        ASSERT_TRUE(p.ok()) << p.error().what();
        pool = *p;
    }
    // Runs a statement that must succeed.
    void run(std::string_view sql) {
        // No arguments are passed, so the statement must hold its values as literals; a
        // placeholder would fail the argument count check. A failed ASSERT returns from this
        // helper only: the test is marked failed but its next line still runs.
        auto r = pool->exec(sql);
        ASSERT_TRUE(r.ok()) << sql << ": " << r.error().what();
    }
    // For queries that must give a row, since queryRow reports an empty result as an error. It
    // returns a value, so it has to use EXPECT: the ASSERT macros only compile in functions
    // returning void.
    Row one(std::string_view sql) {
        auto r = pool->queryRow(sql);
        EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().what());
        return r.ok() ? *r : Row({}, nullptr, nullptr);
    }

    // Declared before the pool because members are destroyed in reverse order: the fixture drops
    // its hold on the pool first, and the directory object goes last.
    qv::testing::TempDir dir;
    std::shared_ptr<Pool> pool;
};

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals with an offset
// or Z.
Time utcAt(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// foreign_keys, busy_timeout and synchronous belong to a connection and not to the file, so they
// must be set on each connection opened. The WAL journal mode is recorded in the database file.
TEST_F(SqliteFile, ConnectionSettings) {
    EXPECT_EQ(pool->dialect(), sql::Dialect::SQLite);
    EXPECT_EQ(*one("PRAGMA journal_mode").text(0), "wal");
    EXPECT_EQ(*one("PRAGMA foreign_keys").int64(0), 1);
    // Milliseconds: a statement waits up to ten seconds for another connection's lock before it
    // fails as busy.
    EXPECT_EQ(*one("PRAGMA busy_timeout").int64(0), 10000);
    EXPECT_EQ(*one("PRAGMA synchronous").int64(0), 1);  // NORMAL
    // Sized with the HTTP workers: every worker can hold a connection at once.
    EXPECT_EQ(pool->limits().maxOpen, capacity::storeConnections());
    // Strictly greater, so at least one connection is left when every request worker holds one.
    EXPECT_GT(pool->limits().maxOpen, static_cast<int>(capacity::requestWorkers()));
    EXPECT_EQ(pool->limits().maxIdle, pool->limits().maxOpen);
}

// SQLite enforces foreign keys only when the connection asks for it. Without that setting the
// insert for the unknown user would succeed and the delete would leave the label behind.
TEST_F(SqliteFile, ForeignKeysAreEnforced) {
    run("CREATE TABLE users (email TEXT PRIMARY KEY)");
    run("CREATE TABLE labels (id INTEGER PRIMARY KEY, email TEXT NOT NULL REFERENCES users(email) ON DELETE "
        "CASCADE)");
    run("INSERT INTO users (email) VALUES ('a@x')");
    run("INSERT INTO labels (email) VALUES ('a@x')");
    auto bad = pool->exec("INSERT INTO labels (email) VALUES (?)", "nobody@x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().what(), "FOREIGN KEY constraint failed");
    auto del = pool->exec("DELETE FROM users WHERE email = ?", "a@x");
    ASSERT_TRUE(del.ok());
    // Only the row deleted directly is counted; the label removed by the cascade is not, which is
    // why the next line counts the labels separately.
    EXPECT_EQ(del->rowsAffected, 1);
    EXPECT_EQ(*one("SELECT COUNT(*) FROM labels").int64(0), 0);
}

TEST_F(SqliteFile, TimesAreStoredAsCanonicalTextAndReadBack) {
    run("CREATE TABLE ev (id INTEGER PRIMARY KEY, at DATETIME, note TEXT)");
    // The offset is taken off and the fraction is cut, not rounded: 14:07:09.999+01:00 becomes
    // 13:07:09Z, where rounding would have given 13:07:10Z.
    auto ins = pool->exec("INSERT INTO ev (at, note) VALUES (?, ?)", utcAt("2024-03-05T14:07:09.999+01:00"),
                          "2024-01-02 10:00:00");
    ASSERT_TRUE(ins.ok()) << ins.error().what();
    EXPECT_EQ(ins->lastInsertId, 1);

    // The last column is an expression, so it has no declared type; only the look of its text can
    // make it a time.
    auto row = pool->queryRow("SELECT at, typeof(at), note, at || '' FROM ev");
    ASSERT_TRUE(row.ok()) << row.error().what();
    // Stored as text in canonical form, whole seconds.
    EXPECT_EQ(*row->text(0), "2024-03-05T13:07:09Z");
    EXPECT_EQ(*row->text(1), "text");
    // The DATETIME column reads as a time, generically and by the typed getter.
    ASSERT_EQ(row->value(0).kind(), Value::Kind::Time);
    EXPECT_EQ(*row->time(0), utcAt("2024-03-05T13:07:09Z"));
    // A TEXT column keeps its text for a text reader; read as a time it converts (UTC).
    EXPECT_EQ(*row->text(2), "2024-01-02 10:00:00");
    EXPECT_EQ(*row->time(2), utcAt("2024-01-02T10:00:00Z"));
    // The generic reader goes by the look of the text even in a TEXT column, so the same cell
    // gives a string through text() and a time through value().
    EXPECT_EQ(row->value(2), Value(utcAt("2024-01-02T10:00:00Z")));
    // Computed texts convert by their look too.
    EXPECT_EQ(row->value(3).kind(), Value::Kind::Time);

    // Bound times compare correctly as text.
    auto later = pool->queryRow("SELECT COUNT(*) FROM ev WHERE at < ?", utcAt("2024-03-05T13:07:10Z"));
    // Comparing as text works because bound times share one form in UTC with fixed width:
    // "…13:07:09Z" sorts before "…13:07:10Z".
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(*later->int64(0), 1);
}

TEST_F(SqliteFile, TextsThatAreNotWholeTimesStayText) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, at DATETIME, txt TEXT, raw BLOB)");
    // The two flags say whether the generic reader yields a time for the same text, first in the
    // DATETIME column and then in the TEXT column.
    struct Case {
        const char* stored;
        bool timeInDatetime;
        bool timeInText;
    } cases[] = {
        {"2024-01-02T10:00:00+02:00", true, true},
        {"2024-01-02 10:00:0", false, false},         // 18 bytes
        {"2024-01-02 10:00:00 later", false, false},  // followed by more
        {"2024-01-02t10:00:00", false, false},        // lower-case separator
        {"2024-02-30T10:00:00Z", false, false},       // 30 February does not parse
        {"2024-01-02 10:00", true, false},            // declared forms are wider
        {"2024-01-02", true, false},
    };
    // The table is emptied on each round because the query below has no WHERE and must find just
    // this case's row.
    for (const auto& c : cases) {
        run("DELETE FROM t");
        ASSERT_TRUE(
            pool->exec("INSERT INTO t (at, txt, raw) VALUES (?, ?, ?)", c.stored, c.stored, Bytes{c.stored}).ok());
        auto row = pool->queryRow("SELECT at, txt, raw FROM t");
        ASSERT_TRUE(row.ok());
        EXPECT_EQ(row->value(0).kind() == Value::Kind::Time, c.timeInDatetime) << c.stored;
        EXPECT_EQ(row->value(1).kind() == Value::Kind::Time, c.timeInText) << c.stored;
        // Whatever the generic reader makes of it, the text getter returns the stored characters
        // unchanged, offset included.
        EXPECT_EQ(*row->text(0), c.stored);
        EXPECT_EQ(*row->text(1), c.stored);
        // Byte strings are never converted.
        EXPECT_EQ(row->value(2), Value(Bytes{c.stored}));
        if (!c.timeInDatetime) {
            ASSERT_FALSE(row->time(0).ok());
            EXPECT_NE(row->time(0).error().what().find("as a time"), std::string::npos);
        }
    }
    // A literal has no declared type either, yet its offset is honoured: 10:00 at +02:00 is 08:00
    // UTC.
    EXPECT_EQ(*one("SELECT '2024-01-02T10:00:00+02:00'").time(0), utcAt("2024-01-02T08:00:00Z"));
}

// Megabyte rows in one transaction, each insert firing a trigger that rewrites a row an
// earlier insert wrote: every statement keeps old page images for its own rollback, and none
// of them may fail however large they grow (a statement journal spilled to a temporary file
// failed here with "database or disk is full").
TEST_F(SqliteFile, LargeRowsInOneTransactionWithATrigger) {
    run("CREATE TABLE bodies (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL UNIQUE, body TEXT)");
    run("CREATE TABLE stored (n INTEGER NOT NULL, bytes INTEGER NOT NULL)");
    // The trigger only updates, so this one row must exist before the first insert or nothing
    // would be counted.
    run("INSERT INTO stored VALUES (0, 0)");
    run("CREATE TRIGGER bodies_stored AFTER INSERT ON bodies BEGIN "
        "UPDATE stored SET n = n + 1, bytes = bytes + length(NEW.body); END");
    // Sizes from 700 bytes to 3,000,000 are mixed so that large and small rows follow one another.
    // The nine add up to 9,986,236 bytes.
    const size_t sizes[] = {1100000, 20000, 1100000, 3000000, 700, 1100000, 2500000, 64 * 1024, 1100000};
    size_t total = 0;
    Status st = withTx(*pool, [&](Tx& tx) -> Status {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            // Each row gets its own key, k0 to k8, to satisfy the UNIQUE column, and its own fill
            // letter, a to i. The letters are ASCII, so SQLite's length(), which counts
            // characters, equals the byte count.
            auto r = tx.exec("INSERT INTO bodies (k, body) VALUES (?, ?)", "k" + std::to_string(i),
                             std::string(sizes[i], static_cast<char>('a' + i)));
            // Returning the error ends the loop and carries the row number out to the assertion
            // after the transaction.
            if (!r) return Error("row " + std::to_string(i) + ": " + r.error().message);
            total += sizes[i];
        }
        return Status::Ok();
    });
    ASSERT_TRUE(st.ok()) << st.error().what();
    // The trigger's running totals and a direct sum over the table must both match, so a lost
    // insert or a lost trigger update would show.
    EXPECT_EQ(*one("SELECT n FROM stored").int64(0), static_cast<int64_t>(std::size(sizes)));
    EXPECT_EQ(*one("SELECT bytes FROM stored").int64(0), static_cast<int64_t>(total));
    EXPECT_EQ(*one("SELECT SUM(length(body)) FROM bodies").int64(0), static_cast<int64_t>(total));
}

TEST_F(SqliteFile, InsertIgnoreAndUpsert) {
    run("CREATE TABLE kv (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT NOT NULL UNIQUE, v INTEGER, hits INTEGER "
        "DEFAULT 0)");
    ASSERT_TRUE(pool->exec("INSERT IGNORE INTO kv (k, v) VALUES (?, ?)", "a", 1).ok());
    // The key exists already, so the insert is skipped without an error: zero rows affected and v
    // still 1.
    auto ignored = pool->exec("INSERT IGNORE INTO kv (k, v) VALUES (?, ?)", "a", 2);
    ASSERT_TRUE(ignored.ok()) << ignored.error().what();
    EXPECT_EQ(ignored->rowsAffected, 0);
    EXPECT_EQ(*one("SELECT v FROM kv WHERE k = 'a'").int64(0), 1);

    // VALUES(v) means the value offered by the insert, while the bare hits means the stored one.
    // For "a", already stored with v 1 and hits 0, the first call gives v 5 and hits 1; "b" is new
    // and keeps the default hits of 0.
    const char* upsert = "INSERT INTO kv (k, v) VALUES (?, ?) ON DUPLICATE KEY UPDATE v = VALUES(v), hits = hits + 1";
    ASSERT_TRUE(pool->exec(upsert, "a", 5).ok());
    ASSERT_TRUE(pool->exec(upsert, "b", 7).ok());
    auto r = pool->queryRow("SELECT v, hits FROM kv WHERE k = ?", "a");
    ASSERT_TRUE(r.ok());
    int64_t v = 0, hits = 0;
    ASSERT_TRUE(r->scan(v, hits).ok());
    EXPECT_EQ(v, 5);
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(*one("SELECT COUNT(*) FROM kv").int64(0), 2);
}

TEST_F(SqliteFile, DuplicateKeyErrorsSayDuplicate) {
    run("CREATE TABLE u (email TEXT PRIMARY KEY, nick TEXT UNIQUE)");
    run("CREATE TABLE n (id INTEGER PRIMARY KEY)");
    run("INSERT INTO u VALUES ('a', 'x')");
    run("INSERT INTO n VALUES (1)");
    // One statement for each kind of key: a text primary key, a UNIQUE column and an integer
    // primary key. The error must carry both the word Duplicate, as MySQL words it, and SQLite's
    // own text.
    for (const char* sql :
         {"INSERT INTO u VALUES ('a', 'y')", "INSERT INTO u VALUES ('b', 'x')", "INSERT INTO n VALUES (1)"}) {
        auto r = pool->exec(sql);
        ASSERT_FALSE(r.ok()) << sql;
        EXPECT_TRUE(r.error().is(kDuplicate)) << sql;
        EXPECT_NE(r.error().what().find("Duplicate"), std::string::npos) << r.error().what();
        EXPECT_NE(r.error().what().find("UNIQUE constraint failed"), std::string::npos) << r.error().what();
    }
    // Other constraint failures are no duplicates.
    run("CREATE TABLE m (x TEXT NOT NULL)");
    auto nn = pool->exec("INSERT INTO m VALUES (NULL)");
    ASSERT_FALSE(nn.ok());
    EXPECT_FALSE(nn.error().is(kDuplicate));
}

TEST_F(SqliteFile, MultiTableDeleteThroughAlias) {
    run("CREATE TABLE labels (id INTEGER PRIMARY KEY, slug TEXT)");
    run("CREATE TABLE message_labels (email TEXT, message_id INTEGER, label_id INTEGER)");
    run("INSERT INTO labels VALUES (1, 'inbox'), (2, 'work')");
    // Label 1 is the inbox. For email a the rows 10 and 12 carry it and go; row 11 has another
    // label and b's row another owner, so a11 and b10 remain.
    run("INSERT INTO message_labels VALUES ('a', 10, 1), ('a', 11, 2), ('b', 10, 1), ('a', 12, 1)");
    auto r = pool->exec(
        "DELETE ml FROM message_labels ml JOIN labels l ON ml.label_id = l.id WHERE ml.email = ? AND l.slug = "
        "'inbox'",
        "a");
    ASSERT_TRUE(r.ok()) << r.error().what();
    EXPECT_EQ(r->rowsAffected, 2);
    auto rows = pool->query("SELECT email, message_id FROM message_labels ORDER BY email, message_id");
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> left;
    while (rows->next()) left.push_back(*rows->text(0) + std::to_string(*rows->int64(1)));
    // next() returning false ends the loop, so the status is what tells a complete read from one
    // cut short by an error.
    ASSERT_TRUE(rows->status().ok());
    EXPECT_EQ(left, (std::vector<std::string>{"a11", "b10"}));
}

TEST_F(SqliteFile, ConcatWithMySQLSemantics) {
    run("CREATE TABLE c (name TEXT)");
    run("INSERT INTO c VALUES ('Alice'), ('Bob'), ('alicia')");
    // The pattern becomes %lic%. SQLite's LIKE ignores case for ASCII letters, and the default
    // ordering compares bytes, which puts "Alice" before "alicia".
    auto rows = pool->query("SELECT name FROM c WHERE name LIKE CONCAT('%', ?, '%') ORDER BY name", "lic");
    ASSERT_TRUE(rows.ok()) << rows.error().what();
    std::vector<std::string> names;
    while (rows->next()) names.push_back(*rows->text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alicia"}));
    // In MySQL one NULL argument makes the whole result NULL, whereas SQLite's own concat treats
    // NULL as empty text. Numbers are joined as text: n, 1 and 2.5 give n12.5.
    auto row = pool->queryRow("SELECT CONCAT('a', NULL, 'b'), CONCAT('n', 1, 2.5), CONCAT(?)", nullptr);
    ASSERT_TRUE(row.ok());
    EXPECT_TRUE(row->isNull(0));
    EXPECT_EQ(*row->text(1), "n12.5");
    EXPECT_TRUE(row->isNull(2));
}

TEST_F(SqliteFile, CurrentTimeArithmeticAndForUpdate) {
    run("CREATE TABLE jobs (id INTEGER PRIMARY KEY, done_at DATETIME, retries INTEGER, started_at DATETIME)");
    // Row 1 is dated far in the past and row 2 is dated now, so a 30-day limit removes only row 1.
    ASSERT_TRUE(pool->exec("INSERT INTO jobs (done_at) VALUES (?), (?)", utcAt("2000-01-01T00:00:00Z"),
                           fromSystem(std::chrono::system_clock::now()))
                    .ok());
    // The placeholder sits inside the interval; the rewritten statement joins it into a modifier,
    // here '-30 days', so the number can still be bound.
    auto del = pool->exec("DELETE FROM jobs WHERE done_at < DATE_SUB(NOW(), INTERVAL ? DAY)", 30);
    ASSERT_TRUE(del.ok()) << del.error().what();
    EXPECT_EQ(del->rowsAffected, 1);

    // With one retry the wait is LEAST(5 * 2, 300) = 10 seconds. The start lies 20 seconds back,
    // so the job is due; at six retries 5 * 64 = 320 would be capped to 300.
    run("UPDATE jobs SET retries = 1, started_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-20 seconds')");
    auto claim = pool->queryRow(
        "SELECT id FROM jobs WHERE TIMESTAMPDIFF(SECOND, started_at, NOW()) >= LEAST(5 * POWER(2, retries), 300) "
        "ORDER BY id LIMIT 1 FOR UPDATE");
    ASSERT_TRUE(claim.ok()) << claim.error().what();
    EXPECT_EQ(*claim->int64(0), 2);
    auto now = one("SELECT NOW()");
    ASSERT_EQ(now.value(0).kind(), Value::Kind::Time);
    // The database gives whole seconds and the clock moves between the two readings, so a small
    // gap is allowed.
    EXPECT_LT(std::chrono::abs(*now.time(0) - fromSystem(std::chrono::system_clock::now())), std::chrono::seconds(5));
}

TEST_F(SqliteFile, AffectedRowsAndNoRows) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
    run("INSERT INTO t (v) VALUES (1), (1), (2)");
    auto upd = pool->exec("UPDATE t SET v = 1 WHERE v = ?", 1);
    ASSERT_TRUE(upd.ok());
    // Both rows already held 1 and still count, whereas MySQL by default reports only rows whose
    // values really changed.
    EXPECT_EQ(upd->rowsAffected, 2);  // rows matched, as SQLite counts them
    // A statement that changes nothing does not repeat the last count.
    auto ddl = pool->exec("CREATE INDEX t_v ON t (v)");
    ASSERT_TRUE(ddl.ok());
    EXPECT_EQ(ddl->rowsAffected, 0);

    auto none = pool->queryRow("SELECT v FROM t WHERE id = ?", 99);
    ASSERT_FALSE(none.ok());
    // An empty result has an error kind of its own, so callers can tell "not found" from a
    // statement that failed, as the unknown column below shows.
    EXPECT_TRUE(none.error().is(kNoRows));
    EXPECT_EQ(none.error().what(), "sql: no rows in result set");

    auto bad = pool->queryRow("SELECT nope FROM t");
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(bad.error().is(kNoRows));
    EXPECT_EQ(bad.error().what(), "no such column: nope");
}

TEST_F(SqliteFile, ArgumentCountAndStatementShapeAreChecked) {
    run("CREATE TABLE t (a INTEGER)");
    auto few = pool->exec("INSERT INTO t (a) VALUES (?)");
    ASSERT_FALSE(few.ok());
    // SQLite reads an unbound placeholder as NULL, so without this check the insert would quietly
    // store a NULL row.
    EXPECT_EQ(few.error().what(), "sql: expected 1 arguments, got 0");
    auto two = pool->exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
    ASSERT_FALSE(two.ok());
    // The text is refused as a whole: not even the first of the two inserts has run.
    EXPECT_EQ(*one("SELECT COUNT(*) FROM t").int64(0), 0);
    EXPECT_TRUE(pool->exec("INSERT INTO t VALUES (3); -- trailing note").ok());
    EXPECT_FALSE(pool->exec("  ").ok());
}

TEST_F(SqliteFile, TypedReadsAndScan) {
    run("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB, n TEXT, flag BOOLEAN)");
    // The length is given because the bytes start with a NUL, at which a plain C string would end.
    ASSERT_TRUE(pool->exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", 42, 2.5, "héllo", Bytes{std::string("\0x", 2)},
                           nullptr, true)
                    .ok());
    auto row = pool->queryRow("SELECT i, f, s, b, n, flag FROM t");
    ASSERT_TRUE(row.ok());
    int64_t i = 0;
    double f = 0;
    std::string s;
    Bytes b;
    // Starts with a value so the later check proves that scan clears the optional on NULL instead
    // of leaving it alone.
    std::optional<std::string> n = "set";
    bool flag = false;
    ASSERT_TRUE(row->scan(i, f, s, b, n, flag).ok());
    EXPECT_EQ(i, 42);
    EXPECT_EQ(f, 2.5);
    EXPECT_EQ(s, "héllo");
    EXPECT_EQ(b.data, std::string("\0x", 2));
    EXPECT_FALSE(n.has_value());
    EXPECT_TRUE(flag);

    std::string notNull;
    int64_t a, c, d, e, g;
    // The destinations do not fit the columns: text goes into an integer and NULL into a plain
    // string, which, unlike an optional, cannot hold it. The check looks only for the general
    // wording, not for which column is named.
    auto st = row->scan(a, c, d, e, notNull, g);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().what().find("cannot read"), std::string::npos);
    EXPECT_FALSE(row->scan(i, f).ok());  // wrong number of destinations
    EXPECT_FALSE(row->int64(2).ok());    // "héllo" is no integer
    EXPECT_FALSE(row->text(9).ok());     // out of range
}

// The current row's texts are the engine's until the next row; what a caller keeps — a row, a
// value, a scanned text — is its own and reads the same after the result set moved on or closed.
TEST_F(SqliteFile, KeptRowsAndValuesOutliveTheRowTheyWereReadFrom) {
    run("CREATE TABLE t (id INTEGER, s TEXT, w TEXT)");
    // Too long for the small buffer inside common std::string implementations, so a kept value
    // that still pointed at the engine's memory could not pass by luck.
    const std::string longText(300, 'x');
    ASSERT_TRUE(pool->exec("INSERT INTO t VALUES (1, ?, '2024-01-02 03:04:05'), (2, ?, 'second row, a text long "
                           "enough to live on the heap'), (3, '7', 'true')",
                           longText, "short")
                    .ok());
    auto rows = pool->query("SELECT id, s, w FROM t ORDER BY id");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->next());
    // Everything to be kept is taken while the first row is current, in four ways: a whole row, a
    // text value, a converted time and a scanned string. The checks come only after the result set
    // has moved on and been given up.
    const Row first = rows->row();
    const Value firstText = rows->value(1);
    const Value firstTime = rows->value(2);
    std::string scanned;
    ASSERT_TRUE(rows->readInto(1, scanned).ok());
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(*rows->text(2), "second row, a text long enough to live on the heap");
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(*rows->int64(1), 7);  // texts still convert as stored
    EXPECT_TRUE(*rows->boolean(2));
    // Gives up the result set in exchange for its current row, so rows must not be read after this
    // line.
    const Row last = std::move(*rows).takeRow();

    EXPECT_EQ(*first.text(1), longText);
    EXPECT_EQ(firstText.textView(), longText);
    EXPECT_EQ(firstTime, Value(utcAt("2024-01-02T03:04:05Z")));
    EXPECT_EQ(scanned, longText);
    EXPECT_EQ(*last.text(1), "7");
    EXPECT_EQ(*last.text(2), "true");
    auto kept = pool->queryRow("SELECT s FROM t WHERE id = 1");
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept->text(0), longText);
    EXPECT_TRUE(kept->value(0).asText());
}

TEST(SqliteConnect, MemoryTargetsGetOneConnection) {
    for (const char* path : {":memory:"}) {
        auto pool = sqlitedb::Connect(path);
        ASSERT_TRUE(pool.ok()) << pool.error().what();
        // SQLite gives every connection to ":memory:" a private database, so a second connection
        // would not see the table. The idle limit matters as well: closing the only connection
        // would discard the data.
        EXPECT_EQ((*pool)->limits().maxOpen, 1);
        EXPECT_EQ((*pool)->limits().maxIdle, 1);
        // One connection means one database for every user of the pool.
        ASSERT_TRUE((*pool)->exec("CREATE TABLE t (x)").ok());
        ASSERT_TRUE((*pool)->exec("INSERT INTO t VALUES (1)").ok());
        EXPECT_EQ(*(*pool)->queryRow("SELECT COUNT(*) FROM t")->int64(0), 1);
    }
}

TEST(SqliteConnect, PathIsAPlainFileNameNeverURIOptions) {
    qv::testing::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // The name is relative, so the file lands in the current directory. That directory is shared
    // by the whole process, so it is restored before the first assertion that could leave the test
    // early.
    std::filesystem::current_path(dir.path());
    // As a URI this would be a shared in-memory database; as a plain name it is a file.
    auto pool = sqlitedb::Connect("file:store.db?mode=memory&cache=shared");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(pool.ok()) << pool.error().what();
    EXPECT_EQ((*pool)->limits().maxOpen, 1);  // the path contains "mode=memory"
    ASSERT_TRUE((*pool)->exec("CREATE TABLE t (x)").ok());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:store.db?mode=memory&cache=shared"));
}

// Another process (the sqlite3 shell here) that opens and closes the store while this one has
// it open must find this process's locks: otherwise it takes itself for the last user,
// checkpoints and removes the live log, and later writes go to a file nobody else sees. A
// second connection opening the store once dropped every lock the process held.
TEST(SqliteConnect, AnOutsideReaderFindsTheLocksOfEveryOpenConnection) {
    qv::testing::TempDir dir;
    const std::string path = dir.file("store.db");
    auto opened = sqlitedb::Connect(path);
    ASSERT_TRUE(opened.ok()) << opened.error().what();
    auto pool = *opened;
    ASSERT_TRUE(pool->exec("CREATE TABLE t (x INTEGER)").ok());
    // Each call starts the sqlite3 shell, which must be on the PATH, and lets it exit, so it opens
    // and closes the store like any outside program. The path is put in single quotes and so must
    // not contain one.
    const auto outsideCount = [&] {
        const std::string out = dir.file("count.txt");
        const std::string cmd = "sqlite3 '" + path + "' 'SELECT count(*) FROM t' > '" + out + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return qv::testing::readFile(out);
    };
    {
        // Two connections at once: the open transaction keeps the first while the pool opens a second.
        auto tx = pool->begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (1)").ok());
        // The transaction holds its connection, so this query needs another. On POSIX systems,
        // closing any descriptor of a file drops all the locks the process has on it, which makes
        // opening a further connection the critical moment.
        ASSERT_TRUE(pool->queryRow("SELECT count(*) FROM t").ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    EXPECT_EQ(outsideCount(), "1\n");
    // The log still being there shows that the shell, on closing, did not take itself for the last
    // user.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    ASSERT_TRUE(pool->exec("INSERT INTO t VALUES (2)").ok());
    EXPECT_EQ(outsideCount(), "2\n");  // the write went to the log the outside reader reads
}

TEST(SqliteConnect, MissingFolderFailsAtPing) {
    qv::testing::TempDir dir;
    auto pool = sqlitedb::Connect(dir.file("no/such/folder/store.db"));
    ASSERT_FALSE(pool.ok());
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message and leaves its end open.
    EXPECT_EQ(pool.error().what().rfind("ping sqlite: unable to open database file", 0), 0u) << pool.error().what();
    // Checks the topmost missing folder, which proves that connecting created no part of the path.
    EXPECT_FALSE(std::filesystem::exists(dir.file("no")));
}

}  // namespace

}  // namespace sqlite_tests
