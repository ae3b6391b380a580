#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "sql/errors.hpp"
#include "sql/sqlite.hpp"
#include "sql/sqlite_driver.hpp"
#include "sql/sqlite_functions.hpp"
#include "sql/sqlite_rewrite.hpp"
#include "sql/sqlite_trigger_switch.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql::sqlitedb {

namespace {

// Run on every new connection, in this order.
constexpr const char* kConnectionPragmas[] = {
    "PRAGMA journal_mode(WAL)",
    "PRAGMA busy_timeout(10000)",
    "PRAGMA foreign_keys(1)",
    "PRAGMA synchronous(NORMAL)",
    // Large mailboxes: reads map the file instead of copying it through a 2 MiB page cache.
    "PRAGMA mmap_size(1073741824)",
};

// The library reads a name starting with "file:" as a URI (it is built with URI names on),
// so such a relative name is opened through "./" to stay a plain file name.
std::string plainFileName(const std::string& path) {
    if (path.rfind("file:", 0) == 0) return "./" + path;
    return path;
}

// The store holds mirrored mail and sessions: its file is created owner-only, and a file an
// older version left readable to others is narrowed. SQLite gives the -wal and -shm files the
// main file's mode when it creates them; existing ones are narrowed too. In-memory and URI
// names are left to the library. Failures are left to sqlite3_open_v2 to report.
//
// POSIX locks belong to the process: closing any descriptor of the file drops every lock the
// process holds on it, SQLite's included, and another process then takes the live log for
// abandoned and removes it. So an existing file is changed by path only, and the file is
// opened here only when this call creates it (O_EXCL), when no connection can hold it yet. The
// lock keeps a second pool connection from opening (and locking) the new file before that
// descriptor is closed. True when this call created the (empty) file.
bool ownerOnlyStoreFiles(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return false;
    static std::mutex creating;
    std::lock_guard lock(creating);
    bool created = false;
    if (int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
        (void)::fchmod(fd, 0600);  // the creation mask may have narrowed it further, never widened
        ::close(fd);
        created = true;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);
    return created;
}

bool onlyBlanksAndComments(sqlite3* db, const char* tail) {
    // Preparing the rest yields no statement when it holds only white space and comments.
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
    sqlite3_finalize(next);
    return rc == SQLITE_OK && next == nullptr;
}

}  // namespace

Error sqliteError(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
        return Error("Duplicate entry: " + msg, kDuplicate);
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error(std::move(msg), kBusy);
    return Error(std::move(msg));
}

// A message write touches a few dozen pages (its indexes, the search index's segments), and
// each statement keeps their old images for its own rollback. Past the library's 64 KiB default
// those went to a temporary file per statement: a file created, written and dropped for every
// message stored. They stay in memory instead (-1): a statement journal holds only pages the
// transaction had already changed before the statement, and is dropped when it ends. A larger
// spill size is not an option: with a statement journal spilled past a raised size, the
// library (3.40) fails later statements of the transaction with "database or disk is full".
constexpr int kStatementJournalSpill = -1;

// Only takes effect before the library's first use in the process (sqlite3_config refuses it
// later, and the default then stays).
void configureLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpill);
        // Without it every allocation of the library takes one process-wide lock to keep
        // statistics nothing here reads; a message write allocates many times (its statement
        // journals grow a kilobyte at a time), on every connection at once.
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    });
}

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Error("sqlite: database path contains a NUL byte");
    configureLibraryOnce();
    const bool created = ownerOnlyStoreFiles(path);
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(plainFileName(path).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db && sqlite3_system_errno(db) != 0) msg += std::string(": ") + std::strerror(sqlite3_system_errno(db));
        sqlite3_close_v2(db);
        return Error(std::move(msg));
    }
    auto conn = std::make_unique<SqliteConnection>(db);
    sqlite3_extended_result_codes(db, 1);
    // The WAL switch itself may meet a lock held by another connection: wait for it too.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The switch to WAL writes the header of a new file through a rollback journal, synced four
    // times; a file just created holds nothing a crash could lose. The pragmas below restore
    // the usual syncing.
    if (created)
        if (Status st = conn->run("PRAGMA synchronous(OFF)"); !st) return st.error();
    for (const char* pragma : kConnectionPragmas) {
        if (Status st = conn->run(pragma); !st) return st.error();
    }
    if (Status st = registerMySQLCompatFunctions(db); !st) return st.error();
    if (Status st = registerStoreTriggerSwitch(db); !st) return st.error();
    return conn;
}

SqliteConnection::~SqliteConnection() { sqlite3_close_v2(db_); }

Status SqliteConnection::run(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) return sqliteError(db_, rc);
    return Status::Ok();
}

Result<std::unique_ptr<driver::Statement>> SqliteConnection::prepare(std::string_view sql) {
    const std::string text = rewrite(sql);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return sqliteError(db_, rc);
    }
    if (!stmt) return Error("sql: empty statement");
    auto prepared = std::make_unique<SqliteStatement>(db_, stmt);
    // A second statement in the text would be silently skipped: refuse it instead.
    const std::string rest(tail, text.data() + text.size());
    if (!rest.empty() && !onlyBlanksAndComments(db_, rest.c_str()))
        return Error("sql: more than one statement in one text");
    return std::unique_ptr<driver::Statement>(std::move(prepared));
}

// A deferred BEGIN takes the write lock only at the first write; when another connection wrote
// since this one read, SQLite then fails at once with "database is locked", without waiting.
// Taking the lock up front waits under the busy time-out and keeps read-then-write (the
// SELECT … FOR UPDATE pattern) working under concurrency.
Status SqliteConnection::begin() { return run("BEGIN IMMEDIATE"); }
Status SqliteConnection::commit() {
    Status st = run("COMMIT");
    noteWrite();
    storeTriggersOn(db_);
    return st;
}
Status SqliteConnection::rollback() {
    Status st = run("ROLLBACK");
    storeTriggersOn(db_);
    return st;
}
Status SqliteConnection::ping() { return Status::Ok(); }

}  // namespace qv::sql::sqlitedb
