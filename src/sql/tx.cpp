/*
 * Runs the statements and the end of a transaction, or of a savepoint, on one leased connection.
 * Every public call passes checkOpen() first. commit() and rollback() then set done_ before they
 * send anything, so an end that fails is not tried again by the destructor, and finish() comes
 * last because it gives up the lease.
 */
#include "sql/tx.hpp"

#include "sql/conn_detail.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql {

Tx::Tx(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}

Tx::Tx(std::shared_ptr<detail::Lease> lease, std::string savepoint, std::shared_ptr<int> depth)
    : lease_(std::move(lease)), savepoint_(std::move(savepoint)), depth_(std::move(depth)) {}

Tx::Tx(Tx&& other) noexcept
    : lease_(std::move(other.lease_)),
      savepoint_(std::move(other.savepoint_)),
      depth_(std::move(other.depth_)),
      done_(other.done_) {
    // Moving a bool only copies it, so the source is marked as ended by hand; the end belongs to
    // one owner.
    other.done_ = true;
}

Tx& Tx::operator=(Tx&& other) noexcept {
    if (this != &other) {
        // The transaction held so far would lose its only owner while still open, so it is rolled
        // back before the members are replaced; its result is dropped.
        if (!done_) (void)rollback();
        lease_ = std::move(other.lease_);
        savepoint_ = std::move(other.savepoint_);
        depth_ = std::move(other.depth_);
        done_ = other.done_;
        other.done_ = true;
    }
    return *this;
}

Tx::~Tx() {
    if (!done_) (void)rollback();
}

Status Tx::checkOpen() const {
    if (done_ || !lease_) return Error("sql: transaction has already been committed or rolled back");
    return Status::Ok();
}

Result<ExecResult> Tx::execArgs(std::string_view sql, std::span<const Value> args) {
    if (Status st = checkOpen(); !st) return st.error();
    return detail::execOn(lease_->conn(), sql, args);
}

Result<Rows> Tx::queryArgs(std::string_view sql, std::span<const Value> args) {
    if (Status st = checkOpen(); !st) return st.error();
    // Passes the shared lease, not the bare connection as execArgs does, because rows are read
    // after this call has returned.
    return detail::queryOn(lease_, sql, args);
}

Result<Row> Tx::queryRowArgs(std::string_view sql, std::span<const Value> args) {
    return detail::firstRow(queryArgs(sql, args));
}

Result<Stmt> Tx::prepare(std::string_view sql) {
    if (Status st = checkOpen(); !st) return st.error();
    auto entry = lease_->conn().statement(sql);
    if (!entry) return entry.error();
    return Stmt(lease_, std::make_shared<detail::StmtUse>(std::move(entry).value()));
}

// Leaves out checkOpen(): its callers have already set done_, and the check would refuse their own
// savepoint statements.
Status Tx::runOwn(const std::string& sql) {
    auto r = detail::execOn(lease_->conn(), sql, {});
    if (!r) return r.error();
    return Status::Ok();
}

// depth_ is null for a transaction of its own, so only a savepoint lowers the count. No statement
// may follow, since lease_ is null afterwards.
void Tx::finish() {
    if (depth_) --*depth_;
    depth_.reset();
    lease_.reset();
}

Status Tx::commit() {
    if (Status st = checkOpen(); !st) return st;
    done_ = true;
    if (!savepoint_.empty()) {
        Status st = runOwn("RELEASE SAVEPOINT " + savepoint_);
        if (!st) {
            // Leave nothing of this Tx behind in the enclosing transaction.
            (void)runOwn("ROLLBACK TO SAVEPOINT " + savepoint_);
            (void)runOwn("RELEASE SAVEPOINT " + savepoint_);
            noteWrite();
        }
        finish();
        return st;
    }
    Status st = lease_->conn().commit();
    // A commit the engine refused leaves the transaction open; end it before the connection
    // goes back to the pool.
    if (!st) (void)lease_->conn().rollback();
    finish();
    return st;
}

Status Tx::rollback() {
    if (Status st = checkOpen(); !st) return st;
    done_ = true;
    if (!savepoint_.empty()) {
        Status st = runOwn("ROLLBACK TO SAVEPOINT " + savepoint_);
        Status released = runOwn("RELEASE SAVEPOINT " + savepoint_);
        // Reads on this thread inside the batch may have seen what is now undone.
        noteWrite();
        finish();
        // The first failure is the one reported: the release's result counts only when ROLLBACK TO
        // succeeded.
        return st ? released : st;
    }
    Status st = lease_->conn().rollback();
    finish();
    return st;
}

}  // namespace qv::sql
