// Pool: the store's connection pool, the same for every engine. Always held by shared_ptr
// (Pool::create): a live switch may replace the process's pool while requests run, and each
// caller keeps using — and keeps alive — the pool it started with until its work is done.
//
// Thread-safe. Each connection serves one user at a time; exec and queryRow hold one only for
// the call, a Rows/Conn/Tx/Stmt until it is closed or destroyed. When all maxOpen connections
// are lent out a caller waits for one to come back, at most acquireTimeout; then the call fails
// with kind "pool_timeout" (so a second connection taken while holding one on a one-connection
// pool fails instead of hanging). close() refuses new work with kind "closed" and closes each
// lent connection when it comes back.
//
// Inside a BatchScope (sql/batch.hpp) of this pool, the calls of the thread that opened it run
// on the scope's connection instead, and begin() sets a savepoint there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/conn.hpp"
#include "sql/driver.hpp"
#include "sql/runner.hpp"
#include "sql/tx.hpp"
#include "sql/write_gate.hpp"

namespace qv::sql {

namespace detail {
class Lease;
class PooledConn;
}  // namespace detail
class BatchScope;
class ConnectionPin;

struct PoolLimits {
    int maxOpen = 0;                           // 0: no limit
    int maxIdle = 2;                           // connections kept open while unused
    std::chrono::milliseconds maxLifetime{0};  // 0: kept for ever
    // Longest wait for a free connection; zero or less: fail at once when none is free.
    std::chrono::milliseconds acquireTimeout{5000};
};

struct PoolStats {
    int open = 0;
    int idle = 0;
    int inUse = 0;
    int64_t waits = 0;     // acquisitions that had to wait for a connection
    int64_t timeouts = 0;  // of those, the ones that gave up at the deadline
};

// Acquisitions on the calling thread, by any pool, that gave up at the deadline since the
// thread started: compared across a piece of work, it tells whether the store was saturated
// for it even when the error was reported as something else.
int64_t acquireTimeoutsOnThisThread();

class Pool : public Runner<Pool>, public std::enable_shared_from_this<Pool> {
    struct Tag {};

public:
    static std::shared_ptr<Pool> create(std::unique_ptr<driver::Connector> connector, PoolLimits limits);
    Pool(Tag, std::unique_ptr<driver::Connector> connector, PoolLimits limits);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    Dialect dialect() const { return dialect_; }
    const PoolLimits& limits() const { return limits_; }

    Result<ExecResult> execArgs(std::string_view sql, std::span<const Value> args);
    Result<Rows> queryArgs(std::string_view sql, std::span<const Value> args);
    Result<Row> queryRowArgs(std::string_view sql, std::span<const Value> args);
    Result<Conn> conn();
    Result<Tx> begin();
    // Takes a connection (opening one if none is idle) and checks it.
    Status ping();
    // SQLite only: a number that grows whenever any connection commits to the store, in this
    // process or in another one sharing the file (the local core and a desktop beside it), and
    // at every call while the store cannot be asked. Caches of store reads check it. Nothing on
    // MariaDB.
    std::optional<uint64_t> changeStamp() const;
    void close();
    bool isClosed() const;
    // Closes the idle connections nobody has used for `unusedFor`, all but the most recently
    // used one, so a quiet store gives back their page caches and statements. Returns how many.
    int closeUnused(std::chrono::milliseconds unusedFor);
    PoolStats stats() const;

    // The write gate, for a live switch that copies this store: every statement that may
    // change data (detail::mayWrite) passes it. closeWrites shuts it — a write not yet begun
    // is refused with kind "closed" (and counted, detail::writesRefusedOnThisThread), reads go
    // on — and returns once no write is under way any more: a statement outside a transaction
    // at its end, one inside at the commit or rollback. Writes still under way at `drainLimit`
    // open the gate again and fail the call. openWrites lets writes through again.
    Status closeWrites(std::chrono::milliseconds drainLimit);
    void openWrites();
    bool writesClosed() const;

private:
    friend class detail::Lease;
    friend class BatchScope;
    friend class ConnectionPin;
    Result<std::shared_ptr<detail::Lease>> acquire();
    void release(std::unique_ptr<detail::PooledConn> conn);
    bool expired(const detail::PooledConn& conn) const;

    const std::unique_ptr<driver::Connector> connector_;
    const PoolLimits limits_;
    const Dialect dialect_;
    detail::WriteGate gate_;  // outlives every connection: leases keep the pool alive

    mutable std::mutex mu_;  // guards the fields below
    std::condition_variable freed_;
    std::vector<std::unique_ptr<detail::PooledConn>> idle_;
    int open_ = 0;
    int64_t waits_ = 0;
    int64_t timeouts_ = 0;
    bool closed_ = false;

    // The connection that answers changeStamp(): PRAGMA data_version moves when a connection
    // other than the one asking commits, so it is asked on one kept for nothing else.
    mutable std::mutex probeMu_;  // guards the fields below
    mutable std::unique_ptr<driver::Connection> probe_;
    mutable std::unique_ptr<driver::Statement> probeStmt_;
    mutable uint64_t probeBase_ = 0;  // keeps the stamp growing across a reopened probe
    mutable uint64_t probeLast_ = 0;
};

}  // namespace qv::sql
