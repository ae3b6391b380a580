// Small result adapters for the store's own single-statement operations (not part of the
// module's interface).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "sql/driver.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/row.hpp"
#include "util/result.hpp"

namespace qv::store::detail {

// Statements that differ by engine pick their form by this.
inline bool onSQLite(const sql::Pool& db) { return db.dialect() == sql::Dialect::SQLite; }

// The statement's error, or success.
inline Status execStatus(const Result<sql::ExecResult>& r) {
    if (!r) return r.error();
    return Status::Ok();
}

// Whether a single-row query found its row; false together with any other error.
inline std::pair<bool, Status> foundRow(const Result<sql::Row>& row) {
    if (row) return {true, Status::Ok()};
    if (row.error().is(sql::kNoRows)) return {false, Status::Ok()};
    return {false, row.error()};
}

// A DELETE meant for one row of the account's: success when it removed one, else `missing`.
inline Status removedOr(const Result<sql::ExecResult>& r, Error missing) {
    if (!r) return r.error();
    return r->rowsAffected > 0 ? Status::Ok() : Status(std::move(missing));
}

// A change meant for one row of the account's: success when it touched a row, or when
// lookup() (a query for that row) finds it, as MariaDB counts an UPDATE that changes nothing
// as no row; else `missing`.
template <class Lookup>
Status changedOr(const Result<sql::ExecResult>& r, Lookup lookup, Error missing) {
    if (!r) return r.error();
    if (r->rowsAffected > 0) return Status::Ok();
    auto [found, st] = foundRow(lookup());
    if (!st) return st;
    return found ? Status::Ok() : Status(std::move(missing));
}

// The first column of a single-row query's answer as a number (a COUNT(*), say).
inline Result<int64_t> queryCount(sql::Pool& db, std::string_view query, std::span<const sql::Value> args) {
    auto row = db.queryRowArgs(query, args);
    if (!row) return row.error();
    return row->int64(0);
}

}  // namespace qv::store::detail
