#include "sql/batch.hpp"

#include "sql/conn_detail.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql {

namespace {

thread_local detail::BatchFrame* batchTop = nullptr;

// A frame goes on top of this thread's list when its scope starts, and leaves the list (from
// wherever it is) when its scope ends.
void pushFrame(detail::BatchFrame* frame) {
    frame->below = batchTop;
    batchTop = frame;
}

void unlinkFrame(const detail::BatchFrame* frame) {
    for (detail::BatchFrame** at = &batchTop; *at; at = &(*at)->below) {
        if (*at == frame) {
            *at = frame->below;
            return;
        }
    }
}

// Set right after BEGIN, on an engine that does not tell whether a transaction is open: still
// there at commit only if the engine kept the transaction open.
constexpr const char* kBatchMark = "qv_batch";

Status batchRun(detail::PooledConn& conn, const std::string& sql) {
    auto r = detail::execOn(conn, sql, {});
    if (!r) return r.error();
    return Status::Ok();
}

}  // namespace

namespace detail {
BatchFrame* batchFrameFor(const Pool& pool) {
    for (BatchFrame* f = batchTop; f; f = f->below)
        if (f->pool == &pool) return f;
    return nullptr;
}
}  // namespace detail

BatchScope::BatchScope(Pool& pool) : pool_(pool) {
    auto frame = std::make_unique<detail::BatchFrame>();
    frame->pool = &pool;
    const detail::BatchFrame* outer = detail::batchFrameFor(pool);
    if (outer && outer->transaction) {
        auto tx = pool.begin();  // a savepoint of the outer batch
        if (!tx) {
            begun_ = tx.error();
            return;
        }
        frame->lease = outer->lease;
        frame->savepoints = outer->savepoints;
        tx_.emplace(std::move(tx).value());
    } else {
        // A pinned connection, or one of the pool's.
        auto lease = outer ? Result<std::shared_ptr<detail::Lease>>(outer->lease) : pool.acquire();
        if (!lease) {
            begun_ = lease.error();
            return;
        }
        if (Status st = (*lease)->conn().begin(); !st) {
            begun_ = st;
            return;
        }
        tx_.emplace(*lease);
        // An engine that tells whether a transaction is open needs no mark. The mark would keep
        // a savepoint open for the whole batch, and the engine then journals every page the
        // batch changes a second time, and walks that journal at each statement's end.
        marked_ = !(*lease)->conn().backend().inTransaction().has_value();
        if (Status st = marked_ ? batchRun((*lease)->conn(), std::string("SAVEPOINT ") + kBatchMark) : Status::Ok();
            !st) {
            begun_ = st;
            (void)tx_->rollback();
            tx_.reset();
            return;
        }
        frame->lease = std::move(lease).value();
        frame->savepoints = std::make_shared<int>(0);
        outermost_ = true;
    }
    pushFrame(frame.get());
    frame_ = std::move(frame);
}

ConnectionPin::ConnectionPin(Pool& pool) {
    auto lease = pool.acquire();
    if (!lease) return;
    frame_ = std::make_unique<detail::BatchFrame>();
    frame_->pool = &pool;
    frame_->lease = std::move(lease).value();
    frame_->savepoints = std::make_shared<int>(0);
    frame_->transaction = false;
    pushFrame(frame_.get());
}

ConnectionPin::~ConnectionPin() {
    if (frame_) unlinkFrame(frame_.get());
}

BatchScope::~BatchScope() {
    if (frame_) (void)rollback();
}

Status BatchScope::commit() {
    if (!frame_) return Error("sql: batch has already ended");
    unlinkFrame(frame_.get());
    const std::shared_ptr<detail::Lease> lease = std::move(frame_->lease);
    frame_.reset();
    if (outermost_) {
        Status st = marked_ ? batchRun(lease->conn(), std::string("RELEASE SAVEPOINT ") + kBatchMark)
                    : lease->conn().backend().inTransaction().value_or(true) ? Status::Ok()
                                                                             : Status(Error("no transaction is open"));
        if (!st) {
            (void)tx_->rollback();
            noteWrite();
            return st.error().wrap("sql: batch transaction was lost");
        }
    }
    return tx_->commit();
}

Status BatchScope::rollback() {
    if (!frame_) return Error("sql: batch has already ended");
    unlinkFrame(frame_.get());
    frame_.reset();
    Status st = tx_->rollback();
    // Reads on this thread inside the batch (cached counts) may have seen what is now undone.
    noteWrite();
    return st;
}

void tuneForWriteRun(Pool& pool) {
    (void)pool.exec("PRAGMA cache_size(-32768)");
    (void)pool.exec("PRAGMA wal_autocheckpoint(8000)");
}

void restoreWriteRunSettings(Pool& pool) {
    (void)pool.exec("PRAGMA cache_size(-2000)");
    (void)pool.exec("PRAGMA wal_autocheckpoint(1000)");
}

}  // namespace qv::sql
