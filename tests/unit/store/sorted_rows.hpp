// Every row of a query as tuples in sorted order, for tests that compare two readings of the
// same rows (kept values against a recount).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "sql/pool.hpp"

namespace qv::storetest {

template <class... T>
std::vector<std::tuple<T...>> sortedRows(sql::Pool& db, const std::string& query) {
    std::vector<std::tuple<T...>> out;
    auto rows = db.query(query);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    if (!rows.ok()) return out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::tuple<T...> row;
        if (Status s = std::apply([&](auto&... col) { return r.scan(col...); }, row); !s) return s;
        out.push_back(std::move(row));
        return Status::Ok();
    });
    EXPECT_TRUE(st.ok()) << st.error().message;
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qv::storetest
