// Internal to the sql module: the SQLite backend classes behind sql/sqlite.hpp. One sqlite3
// handle per connection, opened without the library's own mutex: the pool guarantees one user
// at a time.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/driver.hpp"

namespace qv::sql::sqlitedb {

// An engine error with the store's kinds: duplicate keys read "Duplicate entry: UNIQUE
// constraint failed: …" (kind "duplicate"), lock time-outs have kind "busy".
Error sqliteError(sqlite3* db, int rc);

// Texts of columns declared DATE/DATETIME/TIMESTAMP read by the declared forms; any text that
// looks like a time by parseTimeArg.
class DeclaredTimes final : public driver::TextTimes {
public:
    explicit DeclaredTimes(std::vector<bool> declared) : declared_(std::move(declared)) {}
    std::optional<Time> fromText(int col, std::string_view text) const override;

private:
    std::vector<bool> declared_;
};

class SqliteStatement final : public driver::Statement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt);
    ~SqliteStatement() override;

    int numInput() const override { return sqlite3_bind_parameter_count(stmt_); }
    Result<ExecResult> exec(std::span<const Value> args) override;
    Result<std::unique_ptr<driver::RowSource>> query(std::span<const Value> args) override;
    size_t memoryUsed() const override {
        return static_cast<size_t>(sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_MEMUSED, 0));
    }

    sqlite3* db() const { return db_; }
    sqlite3_stmt* handle() const { return stmt_; }
    const ColumnNames& columnNames() const { return names_; }
    const std::shared_ptr<const DeclaredTimes>& times() const { return times_; }
    // Reads the result columns again (the engine re-prepares a statement after a schema change).
    void describeColumns();
    // Binds already normalised arguments; they must stay alive while the statement runs.
    Status bindAll(std::span<const Value> args);
    // Ends a run: resets the statement and drops the argument bindings.
    void finishRun();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool writes_ = true;  // may change data: each run ends with a new write generation
    ColumnNames names_;
    std::shared_ptr<const DeclaredTimes> times_;
};

class SqliteConnection final : public driver::Connection {
public:
    static Result<std::unique_ptr<SqliteConnection>> open(const std::string& path);
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override;

    Result<std::unique_ptr<driver::Statement>> prepare(std::string_view sql) override;
    Status begin() override;
    Status commit() override;
    Status rollback() override;
    Status ping() override;
    std::optional<bool> inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

private:
    Status run(const char* sql);
    sqlite3* db_;
};

}  // namespace qv::sql::sqlitedb
