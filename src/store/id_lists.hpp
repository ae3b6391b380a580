// IN lists of message ids for the store's own statements (not part of the module's interface).
//
// Long lists are cut into chunks of kIdChunk: MariaDB refuses statements with more than 65,535
// placeholders, and a select-all of a large mailbox easily passes that. Callers that write run
// every chunk inside one transaction so a list still changes all or nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/value.hpp"
#include "util/result.hpp"

namespace qv::store::detail {

inline constexpr size_t kIdChunk = 1000;

// The first column of every row, as ids.
inline Result<std::vector<int64_t>> queryIDs(sql::Pool& db, std::string_view query, std::span<const sql::Value> args) {
    auto rows = db.queryArgs(query, args);
    if (!rows) return rows.error();
    std::vector<int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        int64_t id = 0;
        if (Status s = r.readInto(0, id); !s) return s;
        out.push_back(id);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// "?, ?, ?" with n placeholders.
inline std::string placeholders(size_t n) {
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

// `head` followed by the ids, as statement arguments.
inline std::vector<sql::Value> argsWithIds(std::vector<sql::Value> head, std::span<const int64_t> ids) {
    head.reserve(head.size() + ids.size());
    for (int64_t id : ids) head.emplace_back(id);
    return head;
}

// Calls fn(chunk) for consecutive slices of at most kIdChunk ids; stops at the first failure.
template <class F>
Status forEachIdChunk(std::span<const int64_t> ids, F&& fn) {
    for (size_t pos = 0; pos < ids.size(); pos += kIdChunk) {
        const size_t n = std::min(kIdChunk, ids.size() - pos);
        if (Status st = fn(ids.subspan(pos, n)); !st) return st;
    }
    return Status::Ok();
}

}  // namespace qv::store::detail
