// Tx: a transaction holding one connection until commit or rollback. Destroying a Tx that was
// neither committed nor rolled back rolls it back. After the end every call fails with
// "sql: transaction has already been committed or rolled back". A failed commit rolls back,
// so the connection never returns to the pool inside a transaction. Move-only, not thread-safe.
//
// Begun inside a BatchScope (sql/batch.hpp) on its pool, a Tx is a savepoint of the batch's
// transaction instead: commit releases it into the batch, rollback undoes only its own work.
// Such a Tx must end before the scope does.
//
// withTx(pool, fn): begins on `pool`, calls fn(Tx&) -> Status or Result<T>; commits when fn
// succeeds (a commit error is returned), rolls back and returns fn's error unchanged when it
// fails, rolls back and rethrows when it throws. A begin error is returned without calling fn.
// fn must finish with the Tx before returning and must not keep it. A transaction of its own
// that meets a write conflict (sql/write_conflict.hpp) is run again whole, fn included, so fn
// changes nothing outside the store; a savepoint of a batch is not (its batch decides).
#pragma once

#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sql/runner.hpp"
#include "sql/stmt.hpp"
#include "sql/write_conflict.hpp"

namespace qv::sql {

class Tx : public Runner<Tx> {
public:
    // `lease`'s connection has already begun the transaction.
    explicit Tx(std::shared_ptr<detail::Lease> lease);
    // A savepoint named `savepoint`, already set on `lease`'s connection; `depth` (the count of
    // open savepoints there) is lowered by one when it ends.
    Tx(std::shared_ptr<detail::Lease> lease, std::string savepoint, std::shared_ptr<int> depth);
    Tx(Tx&&) noexcept;
    Tx& operator=(Tx&&) noexcept;
    ~Tx();

    Result<ExecResult> execArgs(std::string_view sql, std::span<const Value> args);
    Result<Rows> queryArgs(std::string_view sql, std::span<const Value> args);
    Result<Row> queryRowArgs(std::string_view sql, std::span<const Value> args);
    Result<Stmt> prepare(std::string_view sql);
    Status commit();
    Status rollback();
    // False for a savepoint inside a batch's transaction.
    bool ownsTransaction() const { return savepoint_.empty(); }

private:
    Status checkOpen() const;
    Status runOwn(const std::string& sql);
    void finish();
    std::shared_ptr<detail::Lease> lease_;
    std::string savepoint_;       // empty: a transaction of its own
    std::shared_ptr<int> depth_;  // set with savepoint_
    bool done_ = false;
};

template <class PoolT, class F>
auto withTx(PoolT& pool, F&& fn) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    for (int attempt = 1;; ++attempt) {
        auto tx = pool.begin();
        if (!tx) return R(tx.error());
        const bool own = tx->ownsTransaction();
        R r = [&]() -> R {
            try {
                R ran = fn(*tx);
                if (!ran.ok()) {
                    (void)tx->rollback();
                    return ran;
                }
                if (Status st = tx->commit(); !st) return R(st.error());
                return ran;
            } catch (...) {
                (void)tx->rollback();
                throw;
            }
        }();
        if constexpr (requires { pool.dialect(); }) {
            if (!r.ok() && own && detail::retryAfterConflict(r.error(), pool.dialect(), attempt)) continue;
        }
        return r;
    }
}

}  // namespace qv::sql
