// Stmt: a statement prepared once on one connection (Conn::prepare, Tx::prepare) and run many
// times. It keeps that connection out of the pool while it lives. A Stmt whose Rows are still
// open refuses to run again until they are closed. Move-only, not thread-safe.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "sql/driver.hpp"
#include "sql/row.hpp"
#include "sql/rows.hpp"

namespace qv::sql {

namespace detail {
class Lease;
class StmtUse;
}  // namespace detail

class Stmt {
public:
    Stmt(std::shared_ptr<detail::Lease> lease, std::shared_ptr<detail::StmtUse> use);
    Stmt(Stmt&&) noexcept;
    Stmt& operator=(Stmt&&) noexcept;
    ~Stmt();

    int numInput() const;
    Result<ExecResult> execArgs(std::span<const Value> args);
    Result<Rows> queryArgs(std::span<const Value> args);
    Result<Row> queryRowArgs(std::span<const Value> args);

    template <class... A>
    Result<ExecResult> exec(const A&... args) {
        const std::array<Value, sizeof...(A)> values{argValue(args)...};
        return execArgs(values);
    }
    template <class... A>
    Result<Rows> query(const A&... args) {
        const std::array<Value, sizeof...(A)> values{argValue(args)...};
        return queryArgs(values);
    }
    template <class... A>
    Result<Row> queryRow(const A&... args) {
        const std::array<Value, sizeof...(A)> values{argValue(args)...};
        return queryRowArgs(values);
    }

private:
    Status checkFree() const;
    std::shared_ptr<detail::Lease> lease_;
    std::shared_ptr<detail::StmtUse> use_;
};

}  // namespace qv::sql
