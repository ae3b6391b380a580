// Rows: a result set read row by row. The typed getters of ColumnReader read the current row.
//
//   auto rows = pool.query("SELECT id, name FROM t WHERE email = ?", email);
//   if (!rows) return rows.error();
//   while (rows->next()) { ... rows->int64(0) ... }
//   if (!rows->status()) return rows->status().error();
//
// Rows keeps its connection out of the pool until it reaches the end, fails, is closed or is
// destroyed — close it before running other statements on a one-connection pool. Move-only,
// not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/row.hpp"

namespace qv::sql {

class Rows final : public ColumnReader {
public:
    struct State;
    explicit Rows(std::unique_ptr<State> state);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows() override;

    // Moves to the next row: false at the end or on an error (then status() holds it).
    bool next();
    const Status& status() const;
    const std::vector<std::string>& columns() const;
    // The current row, kept beyond the result set.
    Row row() const;
    // The current row without copying it; closes the result set.
    Row takeRow() &&;
    // Gives the connection back early; further next() calls answer false.
    void close();

    // Calls fn(const Rows&) -> Status for each row; stops at the first failure.
    template <class F>
    Status each(F&& fn) {
        while (next()) {
            if (Status st = fn(static_cast<const Rows&>(*this)); !st) {
                close();
                return st;
            }
        }
        return status();
    }

protected:
    const std::vector<Value>& cells() const override;
    const std::vector<std::string>& names() const override;
    const driver::TextTimes* textTimes() const override;

private:
    std::unique_ptr<State> s_;
};

}  // namespace qv::sql
