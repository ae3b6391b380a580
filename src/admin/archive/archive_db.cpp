/*
 * Wraps one SQLite connection and its prepared statements for the archive code. A connection comes
 * from create or openReadOnly, which give the raw handle to an owning object once the open
 * succeeds, so a later early return still closes it. Statements come from prepare, borrow the
 * connection's handle for error texts and finalize themselves. Values are bound first; then exec
 * runs and resets the statement, or step walks its rows, whose columns must be read before the
 * next step or reset.
 */
#include "admin/archive/archive_db.hpp"

#include <sqlite3.h>

#include "sql/archive_file.hpp"

namespace qv::admin::archive {

namespace {

// Without a handle there is no connection message to read, so the result code's generic text
// stands in.
Error engineError(sqlite3* db, int rc) { return Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

// The file name as an SQLite URI path: '%', '?' and '#' would otherwise end or change it.
std::string uriPath(const std::string& path) {
    std::string out = "file:";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            // The byte's two halves become hex digits: '#' is 0x23, so c >> 4 gives 2, c & 15
            // gives 3, and "%23" is written.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

ArchiveStmt::~ArchiveStmt() {
    // A moved-from statement holds null, so the handle is finalized once.
    if (st_) sqlite3_finalize(st_);
}

void ArchiveStmt::bindNull(int i) { sqlite3_bind_null(st_, i); }
void ArchiveStmt::bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
void ArchiveStmt::bind(int i, std::string_view v) {
    sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void ArchiveStmt::bind(int i, const std::optional<std::string>& v) {
    // An absent value becomes SQL NULL, while an empty string stays an empty text; optText keeps
    // the same distinction.
    if (v) bind(i, std::string_view(*v));
    else bindNull(i);
}
void ArchiveStmt::bind(int i, const std::optional<int64_t>& v) {
    if (v) bind(i, *v);
    else bindNull(i);
}

void ArchiveStmt::bindBlob(int i, std::string_view bytes) {
    sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

Status ArchiveStmt::exec() {
    const int rc = sqlite3_step(st_);
    // The reset comes before the result is judged, so a failed statement is ready for reuse as
    // well. Bound values survive it until they are bound again.
    sqlite3_reset(st_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return engineError(db_, rc);
    return Status::Ok();
}

Result<bool> ArchiveStmt::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return engineError(db_, rc);
}

void ArchiveStmt::reset() { sqlite3_reset(st_); }

bool ArchiveStmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t ArchiveStmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
std::string ArchiveStmt::text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // The length is asked for after the text: fetching the text may convert the value, and the
    // count must describe the converted form.
    const int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
std::string ArchiveStmt::bytes(int col) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    const int n = sqlite3_column_bytes(st_, col);
    // SQLite returns a null pointer for a zero-length BLOB as well as for NULL; both become an
    // empty string here.
    return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> ArchiveStmt::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}
std::optional<int64_t> ArchiveStmt::optInt64(int col) const {
    if (isNull(col)) return std::nullopt;
    return int64(col);
}

Result<ArchiveDB> ArchiveDB::create(const std::string& path) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new file with default
    // permissions.
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = engineError(db, rc);
        // A failed open can still return a handle. Its message is read first, then it is closed;
        // closing null does nothing.
        sqlite3_close(db);
        return e;
    }
    ArchiveDB out(db);
    if (Status st = sql::setWriteOnceFileSettings(db); !st) return st.error();
    return out;
}

Result<ArchiveDB> ArchiveDB::openReadOnly(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uriPath(path).append("?mode=ro").c_str(), &db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = engineError(db, rc);
        sqlite3_close(db);
        return e;
    }
    ArchiveDB out(db);
    // The file may come from anywhere: its triggers, views and functions in its schema never run.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    (void)sql::setReadOnlyFileSettings(db);
    return out;
}

ArchiveDB::~ArchiveDB() {
    // Unlike sqlite3_close, the v2 call accepts statements that are still open and frees the
    // connection once they are finalized.
    if (db_) sqlite3_close_v2(db_);
}

Error ArchiveDB::lastError() const { return Error(sqlite3_errmsg(db_)); }

Status ArchiveDB::exec(std::string_view sql) {
    char* msg = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e(msg ? msg : "sqlite exec failed");
        sqlite3_free(msg);
        return e;
    }
    return Status::Ok();
}

Result<ArchiveStmt> ArchiveDB::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK)
        return lastError();
    return ArchiveStmt(db_, st);
}

Result<bool> ArchiveDB::hasTable(std::string_view name) {
    auto q = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!q) return q.error();
    q->bind(1, name);
    return q->step();
}

Status ArchiveDB::close() {
    if (!db_) return Status::Ok();
    // An unfinalized statement makes this return SQLITE_BUSY with the handle still valid. The
    // message can therefore be read before sqlite3_close_v2 takes over, and clearing db_ keeps the
    // destructor from closing again.
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
        Error e = lastError();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        return e;
    }
    db_ = nullptr;
    return Status::Ok();
}

}  // namespace qv::admin::archive
