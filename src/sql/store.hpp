// The store's module state: the shared pool every store function uses, the dialect of that pool
// and the target it is connected to. Set by Connect (sql/connect.hpp) and replaced by the live
// database switch while requests run.
//
// Thread-safe. The state is one immutable snapshot swapped atomically: a caller that took the
// pool keeps it — and keeps it alive — for its whole piece of work, even when the switch
// installs another meanwhile. Before Connect the pool is a closed stand-in that refuses every
// call with kind "closed" (sql/errors.hpp), so a too-early caller gets an error, not a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::sql {

// What the store is connected to, never with the password.
struct PoolInfo {
    std::string Host;  // "sqlite", or DBHost as configured
    int64_t Port = 0;
    std::string Name;  // the SQLite file path, or DBName
    std::string User;
};

struct StoreState {
    std::shared_ptr<sql::Pool> Pool;  // never null
    std::string Dialect;              // "sqlite" on the SQLite store, else empty
    PoolInfo Target;
    bool connected = false;           // false until the first install
};

// The current snapshot; never null.
std::shared_ptr<const StoreState> current();
// The current pool; never null.
std::shared_ptr<Pool> db();
// "sqlite" while the SQLite store is in use, else empty.
std::string Dialect();
bool isSQLite();
PoolInfo currentTarget();

// Makes `pool` the shared pool with `target`; the dialect is the pool's own. Users of the
// previous pool finish on it; it is not closed here.
void installStore(std::shared_ptr<Pool> pool, PoolInfo target);
// Back to the unconnected state (tests, shutdown).
void resetStore();

// Runs fn(Tx&) in one transaction on the current pool; see withTx(pool, fn) in sql/tx.hpp.
template <class F>
auto withTx(F&& fn) -> std::invoke_result_t<F&, Tx&> {
    const std::shared_ptr<Pool> pool = db();
    return withTx(*pool, fn);
}

}  // namespace qv::sql
