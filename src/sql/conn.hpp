// Conn: one connection taken from the pool for several statements in a row (Pool::conn).
// It goes back to the pool when the Conn and everything made from it (Rows, Stmt, Tx) are gone.
// Move-only, not thread-safe: one user at a time, as the pool promises.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "sql/runner.hpp"
#include "sql/stmt.hpp"
#include "sql/tx.hpp"

namespace qv::sql {

class Conn : public Runner<Conn> {
public:
    explicit Conn(std::shared_ptr<detail::Lease> lease);
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;
    ~Conn();

    Result<ExecResult> execArgs(std::string_view sql, std::span<const Value> args);
    Result<Rows> queryArgs(std::string_view sql, std::span<const Value> args);
    Result<Row> queryRowArgs(std::string_view sql, std::span<const Value> args);
    Result<Stmt> prepare(std::string_view sql);
    // A transaction on this connection.
    Result<Tx> begin();

private:
    std::shared_ptr<detail::Lease> lease_;
};

}  // namespace qv::sql
