// Opening the SQLite store as the server does at every start: schema, added columns, time
// normaliser, guide-note hook, and ApplySchema's check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.hpp"
#include "sql/connect.hpp"
#include "sql/normalize.hpp"
#include "sql/schema.hpp"
#include "sql/sqlite.hpp"
#include "sql_start_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace connect_sqlite_tests {
using namespace qv;
using qv::testing::LogCapture;

namespace {

// Starts the store on a file in a temporary folder and checks what is left there: the catalogue,
// the file modes, the stored values and the log lines. Tests about older stores first write to the
// file with prepareFile, whose pool is closed again before start() opens the same path. Calling
// start() again on that path plays a restart, so a test can compare the store before and after.
// TimeNormaliser builds on the same fixture with a started store and rows in several time formats.
class SQLiteStart : public sqltest::StoreStart {
protected:
    void SetUp() override {
        cfg.DBName = "sqlite";
        cfg.SQLitePath = dir.file("store.db");
        // An empty environment keeps variables set on the machine, such as SKIP_TIME_NORMALIZE,
        // from changing a start.
        opts.env = config::mapEnv({});
    }
    // Statements on the file before the server first opens it.
    void prepareFile(std::initializer_list<const char*> statements) {
        auto pool = sql::sqlitedb::Connect(cfg.SQLitePath);
        ASSERT_TRUE(pool.ok()) << pool.error().message;
        for (const char* s : statements) ASSERT_TRUE((*pool)->exec(s).ok()) << s;
        (*pool)->close();
    }
    std::vector<std::string> catalogue() const {
        std::vector<std::string> out;
        // The SQL text is part of each entry, so a changed definition shows as well as a missing
        // object. Indexes SQLite makes itself have a NULL there, which without COALESCE would turn
        // the whole entry into NULL.
        auto rows =
            db()->query("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
        EXPECT_TRUE(rows.ok());
        while (rows.ok() && rows->next()) out.push_back(*rows->text(0));
        return out;
    }

    qv::testing::TempDir dir;
};

TEST_F(SQLiteStart, NewStoreGetsEveryTableAndIndexWithoutAFailure) {
    LogCapture log;
    ASSERT_TRUE(start().ok());

    // The 68 tables of the schema text, the search index (messages_fts and its four tables of
    // its own, the list of messages waiting for it and the list of those it always looks at), the
    // kept label counts and chat unread counts; the indexes of the schema text, the links' list
    // order and the chat counts' conversation index.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 77);
    // The condition on sql leaves out the indexes SQLite creates on its own for PRIMARY KEY and
    // UNIQUE. For the tables above the sum is 68 + 1 + 4 + 2 + 2 = 77.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 88);
    EXPECT_EQ(log.count("(non-fatal)"), 0u) << log.text();
    // A new store has its columns from the start, so none may be reported as added.
    EXPECT_EQ(log.count("sqlite column"), 0u) << log.text();
    EXPECT_EQ(log.count("normalizeTimeDefaults"), 0u) << log.text();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "[db] SQLite schema applied");
    EXPECT_EQ(lines[1], "[db] Connected to SQLite at " + cfg.SQLitePath);

    EXPECT_EQ(db()->dialect(), sql::Dialect::SQLite);
    const sql::PoolInfo t = target();
    // There is no server to name: the host is a fixed word, the port 0, and the file path stands
    // as the database name.
    EXPECT_EQ(t.Host, "sqlite");
    EXPECT_EQ(t.Port, 0);
    EXPECT_EQ(t.Name, cfg.SQLitePath);
    EXPECT_EQ(t.User, "");
    EXPECT_TRUE(sql::ApplySchema(*db()).ok());
}

// The catalogue of a store made by statements of its own, each committed alone.
std::vector<std::string> catalogueOfTextRunAlone(const std::string& path) {
    auto pool = sql::sqlitedb::Connect(path);
    EXPECT_TRUE(pool.ok());
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the failed pool is caught here before it is dereferenced.
    if (!pool.ok()) return {};
    for (const std::string& s : sql::splitSQLStatements(sql::sqliteSchemaText()))
        EXPECT_TRUE((*pool)->exec(s).ok()) << s.substr(0, 60);
    std::vector<std::string> out;
    auto rows =
        (*pool)->query("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(rows.ok());
    while (rows.ok() && rows->next()) out.push_back(*rows->text(0));
    (*pool)->close();
    return out;
}

// (busy, frames in the log, frames checkpointed) of a passive checkpoint.
std::vector<int64_t> walFrames(sql::Pool& pool) {
    // PASSIVE does not wait for readers or writers. The second column counts the frames written to
    // the log, which the tests use as the number of page writes.
    auto row = pool.queryRow("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_TRUE(row.ok());
    // An empty result stands for a failed query, so callers check for size 3 before they index.
    if (!row.ok()) return {};
    return {row->int64(0).value_or(-1), row->int64(1).value_or(-1), row->int64(2).value_or(-1)};
}

TEST_F(SQLiteStart, NewStoreSchemaIsTheWholeTextWrittenOnce) {
    auto pool = sql::sqlitedb::Connect(cfg.SQLitePath);
    ASSERT_TRUE(pool.ok());
    // Called directly instead of through start(), so the file holds the schema text's objects
    // alone and can be compared with a store made from that text.
    sql::ensureSQLiteSchema(**pool);
    // One transaction: every page of the new catalogue reaches the log once, not once per
    // statement.
    const auto frames = walFrames(**pool);
    const int64_t pages = (*pool)->queryRow("PRAGMA page_count")->int64(0).value_or(-1);
    ASSERT_EQ(frames.size(), 3u);
    // A floor for the size, so that the bound below is not met by a file that is nearly empty.
    EXPECT_GT(pages, 100);
    // One frame per page is the ideal and two more are tolerated: with 200 pages, 202 frames pass
    // and 203 fail. A commit per statement would write the catalogue's pages again each time and
    // go far past that.
    EXPECT_LE(frames[1], pages + 2) << "pages " << pages;
    std::vector<std::string> got;
    auto rows =
        (*pool)->query("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(rows.ok());
    while (rows->next()) got.push_back(*rows->text(0));
    (*pool)->close();

    EXPECT_EQ(got, catalogueOfTextRunAlone(dir.file("alone.db")));
}

TEST_F(SQLiteStart, NewStoreWithItsSearchIndexAndKeptValuesIsWrittenOnce) {
    ASSERT_TRUE(start().ok());
    // Measured before anything else writes, since later writes would add frames that the start did
    // not cause.
    const auto frames = walFrames(*db());
    ASSERT_EQ(frames.size(), 3u);
    // The same bound now covers the whole start, so the later steps may not rewrite pages either.
    EXPECT_LE(frames[1], count("PRAGMA page_count") + 2);
    const auto made = catalogue();
    // The inner query sorts the names, so both stores give the same string if they hold the same
    // records.
    const auto records =
        textOf("SELECT group_concat(name, ' ') FROM (SELECT name FROM schema_migrations ORDER BY name)");
    EXPECT_EQ(records, "chat_unread_counts_v1 label_counts_v1 message_labels_sort_time_v1");

    // The same store made step by step, as an older one (here: one holding a table) is.
    stop();
    cfg.SQLitePath = dir.file("older.db");
    prepareFile({"CREATE TABLE older_probe (x INTEGER)"});
    ASSERT_TRUE(start().ok());
    auto stepwise = catalogue();
    // The probe table exists only in the second store and has to go before the two lists can
    // match.
    std::erase_if(stepwise, [](const std::string& e) { return e.find("older_probe") != std::string::npos; });
    EXPECT_EQ(made, stepwise);
    EXPECT_EQ(textOf("SELECT group_concat(name, ' ') FROM (SELECT name FROM schema_migrations ORDER BY name)"),
              records);
}

TEST_F(SQLiteStart, ConnectionsToANewStoreFileSyncAsUsual) {
    ASSERT_TRUE(start().ok());
    // The creating connection and a further one, held at once.
    auto a = db()->conn();
    // Both connections are held together, so the pool cannot hand out the same one twice.
    auto b = db()->conn();
    ASSERT_TRUE(a.ok() && b.ok());
    for (auto* c : {&*a, &*b}) {
        // This setting belongs to a connection and not to the file, so each has to be asked; 1
        // means NORMAL.
        EXPECT_EQ(c->queryRow("PRAGMA synchronous")->int64(0).value_or(-1), 1);
        EXPECT_EQ(c->queryRow("PRAGMA journal_mode")->text(0).value_or(""), "wal");
    }
}

// The file holds mirrored mail and sessions: nobody but the owner reads it or its journal.
TEST_F(SQLiteStart, StoreFileAndItsJournalFilesAreOwnerOnly) {
    // Under this mask an ordinary new file would come out as 0644, so 0600 can only be the store's
    // own doing.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(start().ok());
    ::umask(old);
    // A write through the open pool makes sure that the log and its shared-memory file exist when
    // they are looked at.
    ASSERT_TRUE(db()->exec("CREATE TABLE mode_probe (x INTEGER)").ok());
    for (const std::string& name : {cfg.SQLitePath, cfg.SQLitePath + "-wal", cfg.SQLitePath + "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(SQLiteStart, StoreLeftReadableByAnOlderVersionIsNarrowed) {
    prepareFile({"CREATE TABLE older (x INTEGER)"});
    // SQLite removes the two journal files when the last connection closes, so only those still
    // present can be widened.
    for (const std::string& name : {cfg.SQLitePath, cfg.SQLitePath + "-wal", cfg.SQLitePath + "-shm"})
        if (::access(name.c_str(), F_OK) == 0) {
            ASSERT_EQ(::chmod(name.c_str(), 0644), 0) << name;
        }
    ASSERT_TRUE(start().ok());
    for (const std::string& name : {cfg.SQLitePath, cfg.SQLitePath + "-wal", cfg.SQLitePath + "-shm"}) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) continue;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(SQLiteStart, SecondStartChangesNothingAndLogsOnlyItsCompletionLines) {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(db()->exec("INSERT INTO users (email) VALUES ('a@example.com')").ok());
    // Taken after the first start, so any object the second one adds, drops or redefines shows as
    // a difference.
    const auto before = catalogue();

    LogCapture log;
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(catalogue(), before);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[db] SQLite schema applied",
                                                     "[db] Connected to SQLite at " + cfg.SQLitePath}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(SQLiteStart, OlderStoreGainsPwdEpochAndItsRowsReadZero) {
    // This users table lacks pwd_epoch, and CREATE TABLE IF NOT EXISTS leaves an existing table
    // alone, so the column can only come from the separate step that adds it.
    prepareFile(
        {"CREATE TABLE users (email TEXT PRIMARY KEY, display_name TEXT, encrypted_password TEXT, "
         "is_admin INTEGER DEFAULT 0, last_sync_uid INTEGER DEFAULT 0, backfill_complete INTEGER DEFAULT 0, "
         "created_at DATETIME, updated_at DATETIME)",
         "INSERT INTO users (email, created_at) VALUES ('old@example.com', '2023-01-02T03:04:05Z')"});
    LogCapture log;
    ASSERT_TRUE(start().ok());

    EXPECT_EQ(log.matching("sqlite column"), std::vector<std::string>{"[db] sqlite column added: users.pwd_epoch"});
    EXPECT_EQ(log.count("(non-fatal)"), 0u) << log.text();
    // The row was there before the column, so its 0 comes from the added column's default.
    EXPECT_EQ(count("SELECT pwd_epoch FROM users WHERE email = 'old@example.com'"), 0);

    // The next start finds the column in place and must not report it again.
    log.clear();
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(log.count("sqlite column"), 0u) << log.text();
}

TEST_F(SQLiteStart, FailingStatementsAreLoggedAndTheStartGoesOn) {
    // A messages table from nowhere: its indexes name columns it lacks.
    prepareFile({"CREATE TABLE messages (id INTEGER PRIMARY KEY)"});
    LogCapture log;
    ASSERT_TRUE(start().ok());

    const auto failures = log.matching("[db] sqlite schema statement (non-fatal): ");
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find("no such column"), std::string::npos) << failures[0];
    EXPECT_TRUE(log.has("[db] SQLite schema applied"));
    EXPECT_EQ(log.lines().back(), "[db] Connected to SQLite at " + cfg.SQLitePath);
    // Another table is made all the same, which shows that one failed statement does not hold back
    // the rest.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'labels'"), 1);
}

TEST_F(SQLiteStart, EmptyPathOpensQuorvaneDbInTheWorkingFolder) {
    // The working folder belongs to the whole process, so it is remembered here and put back
    // before the first assertion can end the test.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    cfg.SQLitePath = "";
    Status st = start();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "quorvane.db"));
    // The default is reported as the bare relative name, not as a full path.
    EXPECT_EQ(target().Name, "quorvane.db");
}

TEST_F(SQLiteStart, UnopenableFileStopsTheStart) {
    // SQLite creates a missing file but not a missing folder, so this open has to fail.
    cfg.SQLitePath = dir.file("missing-folder/store.db");
    Status st = start();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message.rfind("failed to connect to SQLite: ping sqlite: ", 0), 0u) << st.error().message;
}

TEST_F(SQLiteStart, OnlyTheExactNameSqliteSelectsSQLite) {
    // Nothing listens on port 1: the other names go to MariaDB/MySQL and fail there.
    cfg.DBHost = "127.0.0.1";
    cfg.DBPort = 1;
    // One attempt without a real wait keeps the four failing names quick. The error still says
    // 30s, as that part of the text does not follow these options.
    opts.attempts = 1;
    opts.sleep = [](std::chrono::milliseconds) {};
    // Different case, a suffix, nothing at all and a leading space: the name is neither folded nor
    // trimmed before it is compared.
    for (const char* name : {"SQLite", "sqlite3", "", " sqlite"}) {
        cfg.DBName = name;
        Status st = start();
        ASSERT_FALSE(st.ok()) << name;
        EXPECT_EQ(st.error().message.rfind("failed to connect to DB after 30s: ", 0), 0u) << st.error().message;
        EXPECT_FALSE(connected.has_value()) << name;
    }
    // The counter-check: with the same host and port, only the name changes and the start
    // succeeds.
    cfg.DBName = "sqlite";
    ASSERT_TRUE(start().ok());
    EXPECT_EQ(db()->dialect(), sql::Dialect::SQLite);
}

TEST_F(SQLiteStart, GuideNoteSeedRunsAfterTheSchemaStepsOnTheNewPool) {
    int runs = 0;
    int64_t tablesSeen = 0;
    sql::setSeedMarkdownGuideNote([&](sql::Pool& pool) {
        ++runs;
        auto row = pool.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'notes'");
        tablesSeen = row.ok() ? row->int64(0).value_or(-1) : -1;
        // Writes to the captured log so that the hook's place among the start's own lines can be
        // checked.
        log::printf("seed ran");
    });
    LogCapture log;
    Status st = start();
    // Cleared before any assertion, because the hook refers to this test's locals and would
    // otherwise outlive them.
    sql::setSeedMarkdownGuideNote(nullptr);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(tablesSeen, 1);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // Next to last: the seed runs before the line that reports the connection.
    EXPECT_EQ(lines[lines.size() - 2], "seed ran");
}

TEST_F(SQLiteStart, ApplySchemaRequiresEveryTable) {
    // A view in a table's place: the text's CREATE TABLE IF NOT EXISTS passes over it.
    prepareFile({"CREATE VIEW contacts AS SELECT 1 AS id"});
    // The start itself succeeds although contacts is no table; ApplySchema is the one that reports
    // it.
    ASSERT_TRUE(start().ok());
    Status st = sql::ApplySchema(*db());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "schema could not be applied (check the user's CREATE privilege): missing tables: contacts");
}

TEST_F(SQLiteStart, ApplySchemaFailsWithTheProbeErrorWhenUsersCannotBeRead) {
    // The table must exist while the view is made over it; once it is dropped, users is still in
    // the catalogue but every read of it fails.
    prepareFile({"CREATE TABLE gone (x INTEGER)", "CREATE VIEW users AS SELECT x FROM gone", "DROP TABLE gone"});
    auto pool = sql::sqlitedb::Connect(cfg.SQLitePath);
    ASSERT_TRUE(pool.ok());
    LogCapture log;
    Status st = sql::ApplySchema(**pool);
    (*pool)->close();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "schema could not be applied (check the user's CREATE privilege): no such table: main.gone");
    // The column check stumbles over the same view, logs that and lets ApplySchema go on to its
    // own probe.
    EXPECT_TRUE(log.has("[db] sqlite column check users.pwd_epoch: no such table: main.gone")) << log.text();
}

// --- time normaliser -------------------------------------------------------------------------

class TimeNormaliser : public SQLiteStart {
protected:
    // The base sets the path first, then start() makes the tables. The rows go in after that, so
    // the normaliser that runs within a start has not seen them yet.
    void SetUp() override {
        SQLiteStart::SetUp();
        ASSERT_TRUE(start().ok());
        for (
            const char* s : {
                "INSERT INTO users (email) VALUES ('a@example.com')",
                "INSERT INTO messages (id, email, created_at) VALUES (1, 'a@example.com', '2024-05-01 08:30:00')",
                "INSERT INTO messages (id, email, created_at) VALUES (2, 'a@example.com', '2024-05-01 08:30:00.250')",
                "INSERT INTO messages (id, email, created_at) VALUES (3, 'a@example.com', '2024-05-01T08:30:00Z')",
                "INSERT INTO messages (id, email, created_at) VALUES (4, 'a@example.com', NULL)",
                "INSERT INTO messages (id, email, created_at) VALUES (5, 'a@example.com', 1714552200)",
                "INSERT INTO messages (id, email, date) VALUES (6, 'a@example.com', '2024-05-02 09:00:00')",
                "INSERT INTO note_folders (email, name, created_at) VALUES ('a@example.com', 'f', '2024-05-01 08:30:00')",
            })
            ASSERT_TRUE(db()->exec(s).ok()) << s;
    }
    // The cast lets the number in row 5 be compared as text, and the marker keeps a NULL apart
    // from an empty string.
    std::string createdAt(int id) const {
        return textOf("SELECT COALESCE(CAST(created_at AS TEXT), '<null>') FROM messages WHERE id = " +
                      std::to_string(id));
    }
};

TEST_F(TimeNormaliser, RewritesSpaceFormInDatetimeColumnsOnly) {
    LogCapture log;
    sql::normalizeTimeDefaults(*db(), config::mapEnv({}));

    EXPECT_EQ(createdAt(1), "2024-05-01T08:30:00Z");
    // The space becomes a T and a Z is added at the end, while the fraction .250 stays as written.
    EXPECT_EQ(createdAt(2), "2024-05-01T08:30:00.250Z");
    EXPECT_EQ(createdAt(3), "2024-05-01T08:30:00Z");
    EXPECT_EQ(createdAt(4), "<null>");
    EXPECT_EQ(createdAt(5), "1714552200");
    EXPECT_EQ(textOf("SELECT date FROM messages WHERE id = 6"), "2024-05-02T09:00:00Z");
    // The value looks just like row 1's and still keeps its space: the rewrite goes by column, not
    // by the look of the text.
    EXPECT_EQ(textOf("SELECT created_at FROM note_folders"), "2024-05-01 08:30:00");

    EXPECT_TRUE(log.has("[db] normalizeTimeDefaults: messages.created_at: normalized 2 rows")) << log.text();
    EXPECT_TRUE(log.has("[db] normalizeTimeDefaults: messages.date: normalized 1 rows")) << log.text();
    // Rows 1 and 2 in created_at and row 6 in date make 2 + 1 = 3 values. A column without changes
    // logs nothing, so two column lines and this total are the whole log.
    EXPECT_EQ(log.lines().back(), "[db] normalizeTimeDefaults: 3 values rewritten to canonical T-format");
    EXPECT_EQ(log.lines().size(), 3u) << log.text();

    log.clear();
    sql::normalizeTimeDefaults(*db(), config::mapEnv({}));
    // Rewritten values no longer match, so a second run changes nothing and leaves out even the
    // total.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(TimeNormaliser, RunsAtStartUnlessSkipIsExactlyOne) {
    struct Case {
        const char* value;
        bool skips;
    };
    for (Case c : {Case{"true", false}, Case{"yes", false}, Case{"1", true}}) {
        SCOPED_TRACE(c.value);
        // Puts the space form back in each round, since the start of the round before may have
        // rewritten it.
        ASSERT_TRUE(db()->exec("UPDATE messages SET created_at = '2024-05-01 08:30:00' WHERE id = 1").ok());
        opts.env = config::mapEnv({{"SKIP_TIME_NORMALIZE", c.value}});
        LogCapture log;
        ASSERT_TRUE(start().ok());
        EXPECT_EQ(createdAt(1), c.skips ? "2024-05-01 08:30:00" : "2024-05-01T08:30:00Z");
        EXPECT_EQ(log.has("[db] normalizeTimeDefaults skipped (SKIP_TIME_NORMALIZE=1)"), c.skips);
    }
}

TEST_F(SQLiteStart, OnlyTheStartThatFindsNoTableCreatesTheStore) {
    // The second round opens the file the first one filled, so it must not claim to have created
    // the store.
    for (bool created : {true, false}) {
        ASSERT_TRUE(start().ok());
        EXPECT_EQ(connected->created, created);
    }
}

}  // namespace

}  // namespace connect_sqlite_tests
