// exec/query/queryRow with arguments written inline, for Pool, Conn and Tx:
//   pool.exec("UPDATE users SET pwd_epoch = pwd_epoch + 1 WHERE email = ?", email);
// Each argument becomes a Value (integers, double, bool, texts, Bytes, Time, std::optional, nullptr).
// Lists built at run time (IN (?, ?, …)) go to the *Args forms with a std::vector<Value>.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "sql/driver.hpp"
#include "sql/row.hpp"
#include "sql/rows.hpp"

namespace qv::sql {

template <class Self>
class Runner {
public:
    template <class... A>
    Result<ExecResult> exec(std::string_view sql, const A&... args) {
        const std::array<Value, sizeof...(A)> values{argValue(args)...};
        return self().execArgs(sql, values);
    }
    template <class... A>
    Result<Rows> query(std::string_view sql, const A&... args) {
        const std::array<Value, sizeof...(A)> values{argValue(args)...};
        return self().queryArgs(sql, values);
    }
    // The first row; error kind "no_rows" (sql/errors.hpp) when there is none.
    template <class... A>
    Result<Row> queryRow(std::string_view sql, const A&... args) {
        const std::array<Value, sizeof...(A)> values{argValue(args)...};
        return self().queryRowArgs(sql, values);
    }

private:
    Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace qv::sql
