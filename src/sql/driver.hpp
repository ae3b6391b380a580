// The backend seam: what an engine (SQLite, MariaDB) implements so that Pool, Conn, Tx and
// Rows work on it unchanged. Store code never includes this header.
//
// Contract: a Connection and everything it returns is used by one thread at a time (the pool
// hands it to one user). A Statement outlives every RowSource it returns; the caller resets it
// by destroying the RowSource before running the statement again. Errors are returned, never
// thrown; errors carry the kinds of sql/errors.hpp where they apply.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/dialect.hpp"
#include "sql/value.hpp"
#include "util/result.hpp"

namespace qv::sql {

// Result column names, shared by a statement, its result sets and the rows kept from them.
using ColumnNames = std::shared_ptr<const std::vector<std::string>>;

struct ExecResult {
    int64_t rowsAffected = 0;
    int64_t lastInsertId = 0;
};

namespace driver {

// How texts in a result read as times, per column. Engines that return times natively say no.
class TextTimes {
public:
    virtual ~TextTimes() = default;
    virtual std::optional<Time> fromText(int col, std::string_view text) const = 0;
};

class RowSource {
public:
    virtual ~RowSource() = default;
    // Fills `row` (resized to the column count) with the next row as stored; false at the end.
    // Text cells may borrow the engine's buffer (TextRef): valid until the next call or until
    // the source is destroyed.
    virtual Result<bool> next(std::vector<Value>& row) = 0;
    virtual ColumnNames columnNames() const = 0;
    // Shared with rows materialised from this source; never null.
    virtual std::shared_ptr<const TextTimes> textTimes() const = 0;
};

class Statement {
public:
    virtual ~Statement() = default;
    virtual int numInput() const = 0;
    virtual Result<ExecResult> exec(std::span<const Value> args) = 0;
    virtual Result<std::unique_ptr<RowSource>> query(std::span<const Value> args) = 0;
    // Heap bytes the prepared statement holds, when the engine tells; 0 when it does not.
    virtual size_t memoryUsed() const { return 0; }
};

class Connection {
public:
    virtual ~Connection() = default;
    // `sql` is the store's MySQL-dialect text; the backend translates it if it must.
    virtual Result<std::unique_ptr<Statement>> prepare(std::string_view sql) = 0;
    virtual Status begin() = 0;
    virtual Status commit() = 0;
    virtual Status rollback() = 0;
    virtual Status ping() = 0;
    // False once the connection is known to be broken; the pool then drops it. Asked when an
    // idle connection is lent out and when one comes back, so it must be cheap and not block.
    virtual bool usable() const { return true; }
    // Whether a transaction is open, when the engine tells at no cost; nullopt: it does not.
    virtual std::optional<bool> inTransaction() const { return std::nullopt; }
};

// Opens connections to one target. Called by the pool from any thread.
class Connector {
public:
    virtual ~Connector() = default;
    virtual Result<std::unique_ptr<Connection>> open() = 0;
    virtual Dialect dialect() const = 0;
};

}  // namespace driver
}  // namespace qv::sql
