// Opening the MariaDB store on the test server: the schema on a new and on a known database,
// the host mapping, ApplySchema's check, and connections the server dropped.
#include <gtest/gtest.h>

#include "sql/mysql.hpp"
#include "sql/schema.hpp"
#include "sql_dialect_store.hpp"
#include "sql_start_fixture.hpp"
#include "support/log_capture.hpp"

namespace connect_mariadb_tests {
using namespace qv;
using qv::testing::LogCapture;

namespace {

// Each test shapes the settings or the database, runs start() or ApplySchema, then reads back what
// came of it: the status, the captured log, the reported target and the schema itself. Work that
// must happen before a start or beside it goes through ownPool, which dials with the same cfg
// fields, so SetUp has to fill those first. Attempts are cut to one with a sleep that returns at
// once, so a failing start ends without waiting.
class MariaDBStart : public sqltest::StoreStart {
protected:
    void SetUp() override {
        sqltest::useMariaDBTestServer(cfg, "connect");
        opts.attempts = 1;
        opts.sleep = [](std::chrono::milliseconds) {};
    }
    // Names come joined by commas in table order, without spaces; a table that does not exist
    // gives no rows and so an empty string.
    std::string columnsOf(const std::string& table) const {
        auto rows = db()->query(
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
            table);
        EXPECT_TRUE(rows.ok());
        std::string out;
        while (rows.ok() && rows->next()) out += (out.empty() ? "" : ",") + *rows->text(0);
        return out;
    }
    // A pool of its own on the test database, outside the shared state.
    std::shared_ptr<sql::Pool> ownPool(sql::PoolLimits limits = sql::mysqldb::defaultLimits()) {
        sql::mysqldb::Target t;
        t.host = cfg.DBHost;
        t.port = cfg.DBPort;
        t.user = cfg.DBUser;
        t.password = cfg.DBPass;
        t.database = cfg.DBName;
        auto pool = sql::mysqldb::Open(t, limits);
        EXPECT_TRUE(pool.ok());
        return pool.ok() ? *pool : nullptr;
    }
};

TEST_F(MariaDBStart, NewDatabaseGetsTheMariaDBTextWithOnlyTheExpectedFailures) {
    LogCapture log;
    Status st = start();
    ASSERT_TRUE(st.ok()) << st.error().message;

    const auto lines = log.lines();
    // One connect line, three failed statements and the completion line.
    ASSERT_EQ(lines.size(), 5u) << log.text();
    EXPECT_EQ(lines.front(), "[db] Connected to MariaDB");
    EXPECT_EQ(lines.back(), "[db] Schema migration complete");
    // The two note_folders statements and push_devices come before their tables; the files
    // area's tables, file_shares among them, are all made on a new database.
    const auto failures = log.matching("[db] schema statement (non-fatal): ");
    ASSERT_EQ(failures.size(), 3u);
    for (size_t i : {0u, 1u, 2u}) EXPECT_NE(failures[i].find("doesn't exist"), std::string::npos) << failures[i];
    for (const char* t : {"user_files", "file_shares", "sheet_snapshots"}) EXPECT_EQ(columnsOf(t).empty(), false) << t;

    const std::string messages = columnsOf("messages");
    // The commas at both ends of the needle make these whole column names, side by side and in
    // this order.
    EXPECT_NE(messages.find(",body_html,body_fetched,raw_headers,"), std::string::npos) << messages;
    const std::string users = columnsOf("users");
    // Takes what follows the last comma, so pwd_epoch has to be the final column.
    EXPECT_EQ(users.substr(users.rfind(',') + 1), "pwd_epoch");

    EXPECT_EQ(db()->dialect(), sql::Dialect::MySQL);
    const sql::PoolInfo t = target();
    EXPECT_EQ(t.Host, cfg.DBHost);
    EXPECT_EQ(t.Port, cfg.DBPort);
    EXPECT_EQ(t.Name, cfg.DBName);
    EXPECT_EQ(t.User, cfg.DBUser);
    EXPECT_TRUE(sql::ApplySchema(*db()).ok());
}

TEST_F(MariaDBStart, OnlyTheStartThatFindsNoTableCreatesTheStore) {
    // The first round meets an empty database, the second the tables the first one made.
    for (bool created : {true, false}) {
        ASSERT_TRUE(start().ok());
        EXPECT_EQ(connected->created, created);
    }
}

TEST_F(MariaDBStart, LaterStartsAreQuiet) {
    ASSERT_TRUE(start().ok());
    LogCapture log;
    ASSERT_TRUE(start().ok());
    // The three statements that failed on the new database find their tables this time, so no
    // failure line may remain.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[db] Connected to MariaDB", "[db] Schema migration complete"}));
}

TEST_F(MariaDBStart, LocalhostIsDialledOverTCPAndStillReportedAsLocalhost) {
    // MySQL client libraries take "localhost" to mean the Unix socket, so the name has to be
    // mapped to reach this TCP listener.
    ASSERT_EQ(cfg.DBHost, "127.0.0.1") << "the test server listens on loopback";
    cfg.DBHost = "localhost";
    Status st = start();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(target().Host, "localhost");
    auto row = db()->queryRow("SELECT @@character_set_connection, @@collation_connection");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->text(0), "utf8mb4");
    EXPECT_EQ(*row->text(1), "utf8mb4_unicode_ci");
}

TEST_F(MariaDBStart, GuideNoteSeedRunsAfterTheSchema) {
    // Starting values tell failures apart: -1 if the hook never ran, -2 for an unreadable count,
    // -3 for a failed query.
    int64_t notesTables = -1;
    sql::setSeedMarkdownGuideNote([&](sql::Pool& pool) {
        auto row = pool.queryRow(
            "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'notes'");
        notesTables = row.ok() ? row->int64(0).value_or(-2) : -3;
    });
    Status st = start();
    // The hook captures a local by reference, so it is cleared before an assertion can leave the
    // test.
    sql::setSeedMarkdownGuideNote(nullptr);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(notesTables, 1);
}

TEST_F(MariaDBStart, ApplySchemaNamesWhatItCouldNotCreate) {
    auto pool = ownPool();
    // A view in a table's place: CREATE TABLE IF NOT EXISTS passes over it with a note.
    ASSERT_TRUE(pool->exec("CREATE VIEW api_keys AS SELECT 1 AS id").ok());
    LogCapture log;
    Status st = sql::ApplySchema(*pool);
    pool->close();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "schema could not be applied (check the user's CREATE privilege): missing tables: api_keys");
}

TEST_F(MariaDBStart, ApplySchemaFailsWithTheProbeErrorWhenUsersCannotBeRead) {
    auto pool = ownPool();
    // The order matters: the view needs its table when created, and dropping the table afterwards
    // leaves a view that exists but cannot be read.
    for (const char* s :
         {"CREATE TABLE gone (x INT)", "CREATE VIEW users AS SELECT x AS email FROM gone", "DROP TABLE gone"})
        ASSERT_TRUE(pool->exec(s).ok()) << s;
    LogCapture log;
    Status st = sql::ApplySchema(*pool);
    pool->close();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(
        st.error().message.rfind("schema could not be applied (check the user's CREATE privilege): Error 1356 ", 0), 0u)
        << st.error().message;
    // More than the three failures a new database gives, since users is now unusable.
    EXPECT_GT(log.count("[db] schema statement (non-fatal): "), 4u);
    // This line only says the statements were gone through; the returned status carries the
    // verdict.
    EXPECT_TRUE(log.has("[db] Schema migration complete"));
}

TEST_F(MariaDBStart, AConnectionTheServerDroppedIsNotHandedOut) {
    sql::PoolLimits limits = sql::mysqldb::defaultLimits();
    // With a single connection allowed, the second query would meet the killed one unless the pool
    // replaces it.
    limits.maxOpen = 1;
    limits.maxIdle = 1;
    auto pool = ownPool(limits);
    auto id = pool->queryRow("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id.ok()) << id.error().message;

    // The kill comes from a second pool, so no call on the first one fails and reveals the loss
    // early.
    auto other = ownPool();
    ASSERT_TRUE(other->exec("KILL CONNECTION " + std::to_string(*id->int64(0))).ok());
    other->close();

    auto again = pool->queryRow("SELECT CONNECTION_ID()");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_NE(*again->int64(0), *id->int64(0));
    pool->close();
}

TEST_F(MariaDBStart, ExplicitDefaultsForTimestampIsOnForTheSession) {
    ASSERT_TRUE(start().ok());
    // With this setting off, the server gives some TIMESTAMP columns defaults and NOT NULL that
    // their declarations do not mention.
    auto row = db()->queryRow("SELECT @@SESSION.explicit_defaults_for_timestamp");
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->int64(0), 1);
}

}  // namespace

}  // namespace connect_mariadb_tests
