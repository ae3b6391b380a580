// The archive side's SQLite connection: a thin owner of one sqlite3 handle and its prepared
// statements, used only inside this module. Not thread-safe; one user at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::admin::archive {

class ArchiveStmt {
public:
    ArchiveStmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    ArchiveStmt(ArchiveStmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
    ArchiveStmt& operator=(ArchiveStmt&&) = delete;
    ~ArchiveStmt();

    // Binding: 1-based, as SQLite counts. Texts are copied by SQLite.
    void bindNull(int i);
    void bind(int i, int64_t v);
    void bind(int i, std::string_view v);
    void bind(int i, const std::optional<std::string>& v);
    void bind(int i, const std::optional<int64_t>& v);
    void bindBlob(int i, std::string_view bytes);
    // Runs a statement that returns no rows, then resets it for the next bindings.
    Status exec();
    // Next row: true with a row, false at the end; an error when the step fails.
    Result<bool> step();
    void reset();

    bool isNull(int col) const;
    int64_t int64(int col) const;
    std::string text(int col) const;
    std::optional<std::string> optText(int col) const;
    std::optional<int64_t> optInt64(int col) const;
    // A BLOB (or text) column's bytes.
    std::string bytes(int col) const;

private:
    sqlite3* db_;
    sqlite3_stmt* st_;
};

class ArchiveDB {
public:
    // A new archive file at `path` (the file must exist, empty, with the mode it keeps).
    static Result<ArchiveDB> create(const std::string& path);
    // An existing file, read-only, with its schema untrusted and defensive mode on.
    static Result<ArchiveDB> openReadOnly(const std::string& path);
    ArchiveDB(ArchiveDB&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    ArchiveDB& operator=(ArchiveDB&&) = delete;
    ~ArchiveDB();

    Status exec(std::string_view sql);
    Result<ArchiveStmt> prepare(std::string_view sql);
    // Closes now, reporting the engine's answer (the destructor closes silently).
    Status close();
    // Whether the file has a table of this name (earlier formats lack some).
    Result<bool> hasTable(std::string_view name);

private:
    explicit ArchiveDB(sqlite3* db) : db_(db) {}
    Error lastError() const;
    sqlite3* db_;
};

}  // namespace qv::admin::archive
