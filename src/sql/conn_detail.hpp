// Internal to the sql module: one open connection with its statement cache, and the lease that
// keeps it out of the pool while a Conn, Tx, Stmt or Rows uses it. Not for store code.
// A PooledConn and its statements are used by one thread at a time (its lease holder).
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/driver.hpp"
#include "sql/write_gate.hpp"

namespace qv::sql {
class Pool;
class Rows;
class Row;
}  // namespace qv::sql

namespace qv::sql::detail {

struct CachedStmt {
    CachedStmt(std::unique_ptr<driver::Statement> s, bool w) : stmt(std::move(s)), writes(w) {}
    std::unique_ptr<driver::Statement> stmt;
    size_t bytes = 0;  // what the engine said it holds when it was prepared
    bool busy = false;
    const bool writes;  // may change data: passes the pool's write gate
};

// Marks a statement busy for as long as it lives, so the cache hands out a fresh one meanwhile.
class StmtUse {
public:
    explicit StmtUse(std::shared_ptr<CachedStmt> s) : s_(std::move(s)) { s_->busy = true; }
    ~StmtUse() { s_->busy = false; }
    StmtUse(const StmtUse&) = delete;
    StmtUse& operator=(const StmtUse&) = delete;
    driver::Statement& stmt() const { return *s_->stmt; }
    bool writes() const { return s_->writes; }

private:
    std::shared_ptr<CachedStmt> s_;
};

class PooledConn {
public:
    // Statements kept per connection; a hot statement is translated and prepared once. The
    // bytes bound the cache too: texts made at run time (an IN list per id count) can hold
    // tens of KiB each, and every connection of the pool keeps its own.
    static constexpr size_t kStmtCacheSize = 256;
    static constexpr size_t kStmtCacheBytes = 1 << 20;
    // A statement larger than this is used once and never kept.
    static constexpr size_t kStmtCacheEntryBytes = kStmtCacheBytes / 8;

    // `gate`: the pool's write gate, which outlives the connection; null: none.
    explicit PooledConn(std::unique_ptr<driver::Connection> conn, WriteGate* gate = nullptr);
    ~PooledConn();

    // The prepared statement for `sql`, from the cache when one is free.
    Result<std::shared_ptr<CachedStmt>> statement(std::string_view sql);
    driver::Connection& backend() { return *conn_; }
    std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }
    // When it last went back to its pool.
    std::chrono::steady_clock::time_point idleSince() const { return idleSince_; }
    void markIdle() { idleSince_ = std::chrono::steady_clock::now(); }
    size_t cachedStatements() const { return lru_.size(); }
    size_t cachedBytes() const { return bytes_; }

    // Transactions begin and end through these, so that a write inside one keeps its pass
    // through the write gate until the transaction is over.
    Status begin();
    Status commit();
    Status rollback();
    // Before a statement that may change data: the pass, taken once and kept while a
    // transaction is open. After it: handed back unless a transaction is open.
    Status enterWrite();
    void writeEnded();
    // Hands back a pass still held (the connection goes back to its pool).
    void leaveWrite();

private:
    using Entry = std::pair<std::string, std::shared_ptr<CachedStmt>>;
    std::unique_ptr<driver::Connection> conn_;
    WriteGate* gate_ = nullptr;
    bool writing_ = false;  // holds a pass of gate_
    bool inTx_ = false;     // a transaction begun through begin() is open
    std::chrono::steady_clock::time_point openedAt_;
    std::chrono::steady_clock::time_point idleSince_;
    std::list<Entry> lru_;                                                    // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view lru_ strings
    size_t bytes_ = 0;                                                        // of the statements in lru_
};

// Holds one connection out of its pool; gives it back when the last holder lets go.
class Lease {
public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PooledConn> conn);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PooledConn& conn() { return *conn_; }

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<PooledConn> conn_;
};

using LeasePtr = std::shared_ptr<Lease>;

Status checkArgCount(const driver::Statement& stmt, size_t given);
// The statement work shared by Pool, Conn, Tx and Stmt.
Result<ExecResult> execOn(PooledConn& conn, std::string_view sql, std::span<const Value> args);
Result<ExecResult> execStmt(driver::Statement& stmt, std::span<const Value> args);
Result<Rows> queryOn(const LeasePtr& lease, std::string_view sql, std::span<const Value> args);
Result<Rows> queryStmt(const LeasePtr& lease, std::shared_ptr<StmtUse> use, std::span<const Value> args);
Result<Row> firstRow(Result<Rows> rows);

// Runs a statement with its pass through the write gate when it may write.
template <class F>
auto gated(PooledConn& conn, bool writes, F&& run) -> decltype(run()) {
    if (writes)
        if (Status st = conn.enterWrite(); !st) return st.error();
    auto r = run();
    if (writes) conn.writeEnded();
    return r;
}

}  // namespace qv::sql::detail
