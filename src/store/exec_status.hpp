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

// The first column of a single-row query's answer as a number (a COUNT(*), say).
inline Result<int64_t> queryCount(sql::Pool& db, std::string_view query, std::span<const sql::Value> args) {
    auto row = db.queryRowArgs(query, args);
    if (!row) return row.error();
    return row->int64(0);
}

}  // namespace qv::store::detail
