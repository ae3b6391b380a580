// The store handle: the pool that store functions run on, swappable while requests run. One
// handle is built at start (app/) and handed to everything that reaches the store; the live
// database switch replaces its pool.
//
// Thread-safe. The state is one immutable snapshot swapped atomically: a caller that took the
// pool keeps it — and keeps it alive — for its whole piece of work, even when a swap installs
// another meanwhile. An unconnected handle holds a closed stand-in pool that refuses every call
// with kind "closed" (sql/errors.hpp), so a too-early caller gets an error, not a crash.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "sql/batch.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::store {

struct HandleState {
    std::shared_ptr<sql::Pool> Pool;  // never null
    sql::PoolInfo Target;
    bool connected = false;  // false for the closed stand-in
};

class Handle {
public:
    // Unconnected: every call fails with kind "closed" until install().
    Handle();
    // Connected to `pool` (tests, tools); `target` says what it is for reports.
    explicit Handle(std::shared_ptr<sql::Pool> pool, sql::PoolInfo target = {});
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    std::shared_ptr<const HandleState> state() const { return slot_.load(std::memory_order_acquire); }
    // The current pool; never null. Take it once per piece of work.
    std::shared_ptr<sql::Pool> pool() const { return state()->Pool; }
    // The current pool's engine; MySQL while unconnected.
    sql::Dialect dialect() const { return state()->Pool->dialect(); }
    bool isSQLite() const { return dialect() == sql::Dialect::SQLite; }
    sql::PoolInfo target() const { return state()->Target; }
    bool connected() const { return state()->connected; }

    // Makes `pool` the current pool and returns the previous one, which is not closed here:
    // its users finish on it.
    std::shared_ptr<sql::Pool> install(std::shared_ptr<sql::Pool> pool, sql::PoolInfo target);
    // Back to the unconnected stand-in; returns the previous pool.
    std::shared_ptr<sql::Pool> reset();

    // Runs fn(Tx&) in one transaction on the current pool (sql/tx.hpp's withTx).
    template <class F>
    auto withTx(F&& fn) const -> std::invoke_result_t<F&, sql::Tx&> {
        const std::shared_ptr<sql::Pool> p = pool();
        return sql::withTx(*p, fn);
    }

private:
    std::atomic<std::shared_ptr<const HandleState>> slot_;
};

// Runs fn() -> Status or Result<T>, whose store calls on `pool` belong together (a chat message
// and its sender's read mark, a flag and its write-back job), so that they commit together or
// not at all: a failure answer then means nothing was stored (sql::withBatch, which also runs
// the whole again after a write conflict). fn changes nothing outside the store.
template <class F>
auto inOneTransaction(sql::Pool& pool, F&& fn) -> std::invoke_result_t<F&> {
    return sql::withBatch(pool, fn);
}

// How many times a connection wait of this thread ran out (the pool's acquire deadline), so the
// outer handler chain can tell a request that met one.
int64_t acquireTimeoutsOnThisThread();

// How many writes of this thread a pool closed to writes (a live switch copying the store,
// sql::Pool::closeWrites) refused, so the outer handler chain can tell a request that met one.
int64_t writesRefusedOnThisThread();

}  // namespace qv::store
