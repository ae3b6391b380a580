/*
 * Runs one prepared SQLite statement, either to its end with exec or row by row through the source
 * that query returns. Both bind through bindAll, which leaves texts and byte strings borrowed, so
 * the arguments must live until finishRun resets the statement and clears its bindings. exec
 * borrows the caller's values during the call, while SqliteRowSource keeps its own copies and
 * calls finishRun when destroyed. The two paths share one engine handle, so a run must be finished
 * before the next begins, and the statement must outlive its source.
 */
#include <cstring>

#include "sql/errors.hpp"
#include "sql/sqlite_driver.hpp"
#include "sql/sqlite_time.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql::sqlitedb {

namespace {

// The whole declared type must match, in any letter case: datetime counts, DATETIME(6) does not.
// An expression has no declared type and arrives here as null.
bool isDeclaredTimeType(const char* decl) {
    if (!decl) return false;
    return strcasecmp(decl, "DATE") == 0 || strcasecmp(decl, "DATETIME") == 0 || strcasecmp(decl, "TIMESTAMP") == 0;
}

Value readSqliteCell(sqlite3_stmt* stmt, int col) {
    switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_INTEGER:
            return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, col)));
        case SQLITE_FLOAT:
            return Value(sqlite3_column_double(stmt, col));
        case SQLITE_TEXT: {
            // Borrowed: most texts are copied once more into their destination anyway.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            // Valid only until the next step or reset, so a caller that keeps the row longer must
            // copy it. The length is read after the pointer, when the value is already in UTF-8.
            return Value(TextRef{std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)))});
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, col));
            return Value(Bytes{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)))});
        }
        default:
            return Value();
    }
}

// One run of a query: owns the normalised arguments the statement is bound to.
class SqliteRowSource final : public driver::RowSource {
public:
    explicit SqliteRowSource(SqliteStatement& stmt) : stmt_(stmt) {}
    // Also runs when start failed, so query needs no cleanup of its own. The body ends before
    // args_ is destroyed, so the bindings are cleared while the memory they point to is still
    // alive.
    ~SqliteRowSource() override { stmt_.finishRun(); }

    Status start(std::span<const Value> args) {
        args_ = normalizeArgs(args);
        return stmt_.bindAll(args_);
    }

    Result<bool> next(std::vector<Value>& row) override {
        // After SQLITE_DONE another step would start the statement over, so next must not be
        // called again once it has returned false.
        const int rc = sqlite3_step(stmt_.handle());
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) return sqliteError(stmt_.db(), rc);
        const int n = sqlite3_column_count(stmt_.handle());
        // A schema change can make the engine prepare the statement again during the step, and a
        // SELECT * may then have more or fewer columns than were described.
        if (n != static_cast<int>(stmt_.columnNames()->size())) stmt_.describeColumns();
        row.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) row[static_cast<size_t>(i)] = readSqliteCell(stmt_.handle(), i);
        return true;
    }

    ColumnNames columnNames() const override { return stmt_.columnNames(); }
    std::shared_ptr<const driver::TextTimes> textTimes() const override { return stmt_.times(); }

private:
    SqliteStatement& stmt_;
    std::vector<Value> args_;
};

}  // namespace

// A declared time column is tried with the wider set of forms first, then like any other. The text
// 2024-05-01 is a time in a DATE column but none elsewhere, because looksLikeTime wants 19 bytes.
// A column number out of range counts as undeclared.
std::optional<Time> DeclaredTimes::fromText(int col, std::string_view text) const {
    if (col >= 0 && static_cast<size_t>(col) < declared_.size() && declared_[static_cast<size_t>(col)]) {
        if (auto t = parseDeclaredTime(text)) return t;
    }
    if (looksLikeTime(text)) return parseTimeArgText(text);
    return std::nullopt;
}

// Transaction control (COMMIT, RELEASE …) counts as read-only to the engine, yet ends writes:
// only plain reads leave the write generation alone.
SqliteStatement::SqliteStatement(sqlite3* db, sqlite3_stmt* stmt)
    : db_(db),
      stmt_(stmt),
      writes_(!sqlite3_stmt_readonly(stmt) ||
              !startsWithKeyword(sqlite3_sql(stmt), {"SELECT", "WITH", "VALUES", "EXPLAIN", "PRAGMA"})) {
    describeColumns();
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::describeColumns() {
    const int n = sqlite3_column_count(stmt_);
    std::vector<std::string> names;
    std::vector<bool> declared;
    names.reserve(static_cast<size_t>(n));
    declared.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        names.emplace_back(name ? name : "");
        declared.push_back(isDeclaredTimeType(sqlite3_column_decltype(stmt_, i)));
    }
    names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
    times_ = std::make_shared<const DeclaredTimes>(std::move(declared));
}

// Parameters count from 1, so args[0] goes to index 1. Missing arguments stay NULL, since
// finishRun cleared the earlier ones, while one too many fails with the engine's range error.
Status SqliteStatement::bindAll(std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const int idx = static_cast<int>(i) + 1;
        const Value& v = args[i];
        int rc = SQLITE_OK;
        switch (v.kind()) {
            case Value::Kind::Null:
                rc = sqlite3_bind_null(stmt_, idx);
                break;
            case Value::Kind::Int:
                rc = sqlite3_bind_int64(stmt_, idx, *v.asInt());
                break;
            case Value::Kind::Float:
                rc = sqlite3_bind_double(stmt_, idx, *v.asFloat());
                break;
            case Value::Kind::Bool:
                rc = sqlite3_bind_int(stmt_, idx, *v.asBool() ? 1 : 0);
                break;
            case Value::Kind::Text: {
                // Never a null pointer: an empty text binds as '' and not as NULL.
                const std::string_view t = v.textView();
                rc = sqlite3_bind_text64(stmt_, idx, t.data() ? t.data() : "", t.size(), SQLITE_STATIC, SQLITE_UTF8);
                break;
            }
            case Value::Kind::Bytes:
                rc = sqlite3_bind_blob64(stmt_, idx, v.asBytes()->data.data(), v.asBytes()->data.size(), SQLITE_STATIC);
                break;
            case Value::Kind::Time: {
                // Canonical text, copied by the engine.
                const std::string text = canonicalTimeText(*v.asTime());
                // The local text ends with this case, so it cannot be borrowed like the others.
                // Only exec gets here: the times of a query are already texts after normalizeArgs.
                rc = sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
            }
        }
        if (rc != SQLITE_OK) return sqliteError(db_, rc);
    }
    return Status::Ok();
}

// A write is done (and, outside a transaction, committed) once the statement is reset.
void SqliteStatement::finishRun() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // Noted after a failed run and for rows left unread too, not just after success.
    if (writes_) noteWrite();
}

// The arguments outlive the run: bound as they are, times converted by bindAll.
Result<ExecResult> SqliteStatement::exec(std::span<const Value> args) {
    if (Status st = bindAll(args); !st) {
        finishRun();
        return st.error();
    }
    const int64_t changesBefore = sqlite3_total_changes64(db_);
    int rc;
    // Rows are dropped unread, for example those of a RETURNING clause; stepping to the end
    // completes the statement.
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) {
        // Taken before finishRun, whose engine calls may replace the connection's message.
        Error err = sqliteError(db_, rc);
        finishRun();
        return err;
    }
    ExecResult r;
    // sqlite3_changes64 keeps the count of the last changing statement; a statement that
    // changed nothing (DDL, a SELECT) reports 0 instead of that stale count.
    if (sqlite3_total_changes64(db_) != changesBefore) r.rowsAffected = sqlite3_changes64(db_);
    // Belongs to the connection: when this statement inserted nothing, it is still the rowid of an
    // earlier insert, or 0.
    r.lastInsertId = sqlite3_last_insert_rowid(db_);
    finishRun();
    return r;
}

Result<std::unique_ptr<driver::RowSource>> SqliteStatement::query(std::span<const Value> args) {
    auto source = std::make_unique<SqliteRowSource>(*this);
    if (Status st = source->start(args); !st) return st.error();
    return std::unique_ptr<driver::RowSource>(std::move(source));
}

}  // namespace qv::sql::sqlitedb
