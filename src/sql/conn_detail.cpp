/*
 * Runs statements on one leased connection, reusing prepared ones from a least-recently-used cache
 * and holding a pass through the write gate while data may change. execOn and queryOn get their
 * entry from statement() and mark it busy through StmtUse, which is what makes a later call for
 * the same text prepare a private copy. begin, commit and rollback track inTx_, which decides when
 * the pass goes back.
 */
#include "sql/conn_detail.hpp"

#include <fmt/format.h>

#include "sql/pool.hpp"
#include "sql/rows.hpp"

namespace qv::sql::detail {

PooledConn::PooledConn(std::unique_ptr<driver::Connection> conn, WriteGate* gate)
    : conn_(std::move(conn)), gate_(gate), openedAt_(std::chrono::steady_clock::now()) {}

// Statements go before the connection that prepared them.
PooledConn::~PooledConn() {
    leaveWrite();
    index_.clear();
    lru_.clear();
}

Status PooledConn::begin() {
    Status st = conn_->begin();
    if (st) inTx_ = true;
    return st;
}

Status PooledConn::commit() {
    Status st = conn_->commit();
    // A refused commit is rolled back by the caller, which ends the transaction.
    if (st) {
        inTx_ = false;
        leaveWrite();
    }
    return st;
}

Status PooledConn::rollback() {
    Status st = conn_->rollback();
    // Cleared whatever the driver answered, unlike in commit, so a failed rollback cannot leave
    // the pass held.
    inTx_ = false;
    leaveWrite();
    return st;
}

Status PooledConn::enterWrite() {
    // Without a gate writing_ stays false, so leaveWrite returns before it touches the null
    // pointer. A second write in the same transaction also stops here and keeps the one pass.
    if (writing_ || !gate_) return Status::Ok();
    if (Status st = gate_->enter(); !st) return st;
    writing_ = true;
    return Status::Ok();
}

void PooledConn::writeEnded() {
    if (!inTx_) leaveWrite();
}

void PooledConn::leaveWrite() {
    if (!writing_) return;
    writing_ = false;
    gate_->leave();
}

Result<std::shared_ptr<CachedStmt>> PooledConn::statement(std::string_view sql) {
    auto it = index_.find(sql);
    if (it != index_.end()) {
        auto entry = it->second;
        if (!entry->second->busy) {
            // Splicing moves the list node without copying it, so the iterator and the string view
            // in index_ stay valid.
            lru_.splice(lru_.begin(), lru_, entry);
            return entry->second;
        }
        // Still in use by open rows or a Stmt on this connection: a private copy for this caller.
        auto fresh = conn_->prepare(sql);
        if (!fresh) return fresh.error();
        return std::make_shared<CachedStmt>(std::move(fresh).value(), entry->second->writes);
    }
    auto prepared = conn_->prepare(sql);
    if (!prepared) return prepared.error();
    auto entry = std::make_shared<CachedStmt>(std::move(prepared).value(), mayWrite(sql));
    entry->bytes = entry->stmt->memoryUsed();
    if (entry->bytes > kStmtCacheEntryBytes) return entry;
    lru_.emplace_front(std::string(sql), entry);
    // The key views the list's own copy of the text, since the caller's sql may not outlive this
    // call.
    index_.emplace(std::string_view(lru_.front().first), lru_.begin());
    bytes_ += entry->bytes;
    // Nine entries of 120,000 bytes make 1,080,000, over the limit of 1,048,576, so the oldest
    // goes and 960,000 remain.
    while (lru_.size() > kStmtCacheSize || (bytes_ > kStmtCacheBytes && lru_.size() > 1)) {
        // A busy statement evicted here lives on with its user and is freed after it.
        bytes_ -= lru_.back().second->bytes;
        // Must come before pop_back, which frees the string this key views.
        index_.erase(std::string_view(lru_.back().first));
        lru_.pop_back();
    }
    return entry;
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PooledConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease::~Lease() { pool_->release(std::move(conn_)); }

Status checkArgCount(const driver::Statement& stmt, size_t given) {
    if (static_cast<int>(given) != stmt.numInput())
        return Error(fmt::format("sql: expected {} arguments, got {}", stmt.numInput(), given));
    return Status::Ok();
}

Result<ExecResult> execStmt(driver::Statement& stmt, std::span<const Value> args) {
    if (Status st = checkArgCount(stmt, args.size()); !st) return st.error();
    return stmt.exec(args);
}

Result<ExecResult> execOn(PooledConn& conn, std::string_view sql, std::span<const Value> args) {
    auto entry = conn.statement(sql);
    if (!entry) return entry.error();
    StmtUse use(std::move(entry).value());
    return gated(conn, use.writes(), [&] { return execStmt(use.stmt(), args); });
}

Result<Rows> queryOn(const LeasePtr& lease, std::string_view sql, std::span<const Value> args) {
    auto entry = lease->conn().statement(sql);
    if (!entry) return entry.error();
    // Shared, because the busy mark has to outlast this call while the rows are still being read.
    auto use = std::make_shared<StmtUse>(std::move(entry).value());
    return queryStmt(lease, std::move(use), args);
}

}  // namespace qv::sql::detail
