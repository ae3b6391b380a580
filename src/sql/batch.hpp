// BatchScope: many store calls in one transaction without handing a Tx through them. While a
// scope is open, every call this thread makes through that pool (exec, query, queryRow, conn,
// begin, ping) runs on the scope's one connection inside its transaction; other threads and
// other pools are untouched, and other connections see nothing of it before commit.
//
//   sql::BatchScope batch(pool);
//   if (batch.ok()) { ...store calls on pool...; st = batch.commit(); }
//
// A Tx begun on the pool inside the scope (withTx included) is a savepoint: its commit keeps its
// work for the batch, its rollback undoes only that work. A scope opened inside another scope
// of the same pool on the same thread is a savepoint as well. Destroying a scope that was not
// committed rolls it back. Scopes and their Tx end in the reverse order of their start, on the
// thread that opened them. Conn::begin on the batch's connection is refused by the engine.
//
// Commit fails — and nothing of the batch stays — when the engine ended the transaction on its
// own on the way (a deadlock victim on MariaDB, a full disk on SQLite), so a caller can redo
// the work knowing none of it was kept. The write generation moves on at commit and at
// rollback. On SQLite the batch holds the write lock from its start: keep batches short.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::sql {

namespace detail {
// One thread's batch on one pool; kept in a per-thread list, innermost first.
struct BatchFrame {
    const Pool* pool = nullptr;
    std::shared_ptr<Lease> lease;
    std::shared_ptr<int> savepoints;  // open savepoints on lease, for their names
    BatchFrame* below = nullptr;
    bool transaction = true;  // false for a ConnectionPin: the connection, no transaction
};
// The innermost frame of this thread for `pool`; null when none.
BatchFrame* batchFrameFor(const Pool& pool);
}  // namespace detail

class BatchScope {
public:
    // Begins at once; when that fails, ok() is false, status() says why and nothing is pinned.
    explicit BatchScope(Pool& pool);
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

    bool ok() const { return begun_.ok(); }
    const Status& status() const { return begun_; }
    // Ends the scope; afterwards the pool's calls go back to the pool as usual.
    Status commit();
    Status rollback();

private:
    Pool& pool_;
    Status begun_;
    std::optional<Tx> tx_;
    std::unique_ptr<detail::BatchFrame> frame_;
    bool outermost_ = false;
    bool marked_ = false;  // the outermost scope set the savepoint that shows the transaction lives
};

// ConnectionPin: this thread's calls through the pool run on one connection, as in a BatchScope,
// but outside any transaction: each runs on its own (autocommit), a Tx begun on the pool begins
// a transaction there, and a BatchScope opened inside begins and commits a real transaction
// there, not a savepoint. For a run of batches that wants one connection's state across them
// (its page cache, settings it changes and puts back at the end). Ends in the reverse order of
// the scopes opened inside it, on the thread that opened it.
class ConnectionPin {
public:
    // Takes a connection at once; when none comes, ok() is false and nothing is pinned.
    explicit ConnectionPin(Pool& pool);
    ~ConnectionPin();
    ConnectionPin(const ConnectionPin&) = delete;
    ConnectionPin& operator=(const ConnectionPin&) = delete;

    bool ok() const { return frame_ != nullptr; }

private:
    std::unique_ptr<detail::BatchFrame> frame_;
};

// withBatch(pool, fn): fn() -> Status or Result<T> inside one BatchScope, so that the store
// calls it makes on `pool` commit together or not at all. Committed when fn succeeds (a commit
// error is returned), rolled back when it fails or throws. An outermost batch that meets a
// write conflict (sql/write_conflict.hpp) runs again whole, fn included; one inside another
// batch leaves that to the outer one.
template <class F>
auto withBatch(Pool& pool, F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    for (int attempt = 1;; ++attempt) {
        const detail::BatchFrame* outer = detail::batchFrameFor(pool);
        const bool outermost = !outer || !outer->transaction;
        R r = [&]() -> R {
            BatchScope batch(pool);
            if (!batch.ok()) return R(batch.status().error());
            R ran = fn();
            if (!ran.ok()) {
                (void)batch.rollback();
                return ran;
            }
            if (Status st = batch.commit(); !st) return R(st.error());
            return ran;
        }();
        if (!r.ok() && outermost && detail::retryAfterConflict(r.error(), pool.dialect(), attempt)) continue;
        return r;
    }
}

// SQLite, on the connection this thread has pinned: a long run of write batches keeps a 32 MB
// page cache and checkpoints every 8,000 pages of WAL, so the index pages its batches dirty stay
// cached from batch to batch and each is copied into the file once per stretch.
// restoreWriteRunSettings puts the engine's defaults back before the connection is lent again.
void tuneForWriteRun(Pool& pool);
void restoreWriteRunSettings(Pool& pool);

}  // namespace qv::sql
