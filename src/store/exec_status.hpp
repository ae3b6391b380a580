// Small result adapters for the store's own single-statement operations (not part of the
// module's interface).
#pragma once

#include <utility>

#include "sql/errors.hpp"
#include "sql/row.hpp"
#include "sql/driver.hpp"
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

}  // namespace qv::store::detail
