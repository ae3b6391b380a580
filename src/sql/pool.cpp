#include "sql/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>

#include "sql/batch.hpp"
#include "sql/conn_detail.hpp"
#include "sql/errors.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql {

std::shared_ptr<Pool> Pool::create(std::unique_ptr<driver::Connector> connector, PoolLimits limits) {
    return std::make_shared<Pool>(Tag{}, std::move(connector), limits);
}

// A new pool may sit where an old one was, on another database: what was counted before does
// not carry over to it.
Pool::Pool(Tag, std::unique_ptr<driver::Connector> connector, PoolLimits limits)
    : connector_(std::move(connector)), limits_(limits), dialect_(connector_->dialect()) {
    noteWrite();
}

// Leases keep the pool alive, so no connection is lent out any more.
Pool::~Pool() = default;

bool Pool::expired(const detail::PooledConn& conn) const {
    return limits_.maxLifetime.count() > 0 && std::chrono::steady_clock::now() - conn.openedAt() >= limits_.maxLifetime;
}

namespace {
thread_local int64_t threadAcquireTimeouts = 0;
}  // namespace

int64_t acquireTimeoutsOnThisThread() { return threadAcquireTimeouts; }

Result<std::shared_ptr<detail::Lease>> Pool::acquire() {
    const auto deadline = std::chrono::steady_clock::now() + limits_.acquireTimeout;
    std::unique_lock lk(mu_);
    bool counted = false;
    for (;;) {
        if (closed_) return Error("sql: database is closed", kClosed);
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            // A connection the server closed while it sat idle is dropped, not handed out.
            if (expired(*conn) || !conn->backend().usable()) {
                --open_;
                lk.unlock();
                conn.reset();
                lk.lock();
                freed_.notify_one();
                continue;
            }
            return std::make_shared<detail::Lease>(shared_from_this(), std::move(conn));
        }
        if (limits_.maxOpen <= 0 || open_ < limits_.maxOpen) {
            ++open_;
            lk.unlock();
            auto opened = connector_->open();
            if (!opened) {
                lk.lock();
                --open_;
                freed_.notify_one();
                return opened.error();
            }
            auto conn = std::make_unique<detail::PooledConn>(std::move(opened).value(), &gate_);
            return std::make_shared<detail::Lease>(shared_from_this(), std::move(conn));
        }
        if (!counted) {
            ++waits_;
            counted = true;
        }
        // Checked before waiting, so a wake-up at the deadline still takes what came back.
        if (std::chrono::steady_clock::now() >= deadline) {
            ++timeouts_;
            ++threadAcquireTimeouts;
            return Error(
                fmt::format("sql: no free connection within {} ms ({} in use)", limits_.acquireTimeout.count(), open_),
                kPoolTimeout);
        }
        freed_.wait_until(lk, deadline);
    }
}

void Pool::release(std::unique_ptr<detail::PooledConn> conn) {
    conn->leaveWrite();
    std::unique_lock lk(mu_);
    const bool keep =
        !closed_ && conn->backend().usable() && !expired(*conn) && static_cast<int>(idle_.size()) < limits_.maxIdle;
    if (keep) {
        conn->markIdle();
        idle_.push_back(std::move(conn));
    } else {
        --open_;
    }
    lk.unlock();
    freed_.notify_one();
    conn.reset();  // closes a connection that was not kept, outside the lock
}

int Pool::closeUnused(std::chrono::milliseconds unusedFor) {
    const auto before = std::chrono::steady_clock::now() - unusedFor;
    std::vector<std::unique_ptr<detail::PooledConn>> stale;
    {
        std::lock_guard lk(mu_);
        // idle_ is taken from the back, so the front holds the longest unused; the back one stays.
        auto end = idle_.empty() ? idle_.begin() : idle_.end() - 1;
        auto cut = std::find_if(idle_.begin(), end, [&](const auto& c) { return c->idleSince() > before; });
        std::move(idle_.begin(), cut, std::back_inserter(stale));
        idle_.erase(idle_.begin(), cut);
        open_ -= static_cast<int>(stale.size());
    }
    const int n = static_cast<int>(stale.size());
    stale.clear();  // closed outside the lock
    return n;
}

Result<ExecResult> Pool::execArgs(std::string_view sql, std::span<const Value> args) {
    if (detail::BatchFrame* f = detail::batchFrameFor(*this)) return detail::execOn(f->lease->conn(), sql, args);
    // A statement on its own is a transaction of its own: one that lost a write conflict kept
    // nothing and runs again.
    for (int attempt = 1;; ++attempt) {
        auto r = [&]() -> Result<ExecResult> {
            auto lease = acquire();
            if (!lease) return lease.error();
            return detail::execOn((*lease)->conn(), sql, args);
        }();
        if (!r && detail::retryAfterConflict(r.error(), dialect_, attempt)) continue;
        return r;
    }
}

Result<Rows> Pool::queryArgs(std::string_view sql, std::span<const Value> args) {
    if (detail::BatchFrame* f = detail::batchFrameFor(*this)) return detail::queryOn(f->lease, sql, args);
    auto lease = acquire();
    if (!lease) return lease.error();
    return detail::queryOn(*lease, sql, args);
}

Result<Row> Pool::queryRowArgs(std::string_view sql, std::span<const Value> args) {
    return detail::firstRow(queryArgs(sql, args));
}

Result<Conn> Pool::conn() {
    if (detail::BatchFrame* f = detail::batchFrameFor(*this)) return Conn(f->lease);
    auto lease = acquire();
    if (!lease) return lease.error();
    return Conn(std::move(lease).value());
}

Result<Tx> Pool::begin() {
    detail::BatchFrame* f = detail::batchFrameFor(*this);
    if (f && f->transaction) {
        // Named by depth: the names stay few, so the statement cache keeps them.
        std::string name = "qv_sp" + std::to_string(*f->savepoints + 1);
        auto set = detail::execOn(f->lease->conn(), "SAVEPOINT " + name, {});
        if (!set) return set.error();
        ++*f->savepoints;
        return Tx(f->lease, std::move(name), f->savepoints);
    }
    // A pinned connection (a frame without a transaction), or one of the pool's.
    auto lease = f ? Result<std::shared_ptr<detail::Lease>>(f->lease) : acquire();
    if (!lease) return lease.error();
    if (Status st = (*lease)->conn().begin(); !st) return st.error();
    return Tx(std::move(lease).value());
}

Status Pool::ping() {
    if (detail::BatchFrame* f = detail::batchFrameFor(*this)) return f->lease->conn().backend().ping();
    auto lease = acquire();
    if (!lease) return lease.error();
    return (*lease)->conn().backend().ping();
}

namespace {
// The highest stamp any pool has given: a probe opened later starts above it, so a new pool's
// generations never meet an earlier pool's entries (cache keys name pools by address).
std::atomic<uint64_t> gStampHigh{0};
}  // namespace

std::optional<uint64_t> Pool::changeStamp() const {
    if (dialect_ != Dialect::SQLite) return std::nullopt;
    std::lock_guard lk(probeMu_);
    std::optional<uint64_t> stamp;
    if (!probeStmt_ && !isClosed()) {
        auto conn = connector_->open();
        auto stmt =
            conn ? (*conn)->prepare("PRAGMA data_version") : Result<std::unique_ptr<driver::Statement>>(conn.error());
        if (stmt) {
            probe_ = std::move(*conn);
            probeStmt_ = std::move(*stmt);
            probeBase_ = std::max(probeLast_, gStampHigh.load()) + 1;
        }
    }
    if (probeStmt_) {
        if (auto rows = probeStmt_->query({})) {
            std::vector<Value> row;
            if (auto more = (*rows)->next(row); more && *more && !row.empty())
                if (const int64_t* v = row[0].asInt(); v && *v >= 0) stamp = probeBase_ + static_cast<uint64_t>(*v);
        }
        if (!stamp) {  // asked afresh next time, on a new connection
            probeStmt_.reset();
            probe_.reset();
        }
    }
    // A store that cannot be asked gets a new stamp at every call: nothing cached is served.
    probeLast_ = stamp ? *stamp : probeLast_ + 1;
    for (uint64_t high = gStampHigh.load(); high < probeLast_ && !gStampHigh.compare_exchange_weak(high, probeLast_);) {
    }
    return probeLast_;
}

void Pool::close() {
    {
        std::lock_guard lk(probeMu_);
        probeStmt_.reset();
        probe_.reset();
    }
    std::vector<std::unique_ptr<detail::PooledConn>> idle;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        open_ -= static_cast<int>(idle_.size());
        idle.swap(idle_);
    }
    freed_.notify_all();
}

Status Pool::closeWrites(std::chrono::milliseconds drainLimit) { return gate_.close(drainLimit); }

void Pool::openWrites() { gate_.open(); }

bool Pool::writesClosed() const { return gate_.closed(); }

bool Pool::isClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

PoolStats Pool::stats() const {
    std::lock_guard lk(mu_);
    PoolStats s;
    s.open = open_;
    s.idle = static_cast<int>(idle_.size());
    s.inUse = open_ - s.idle;
    s.waits = waits_;
    s.timeouts = timeouts_;
    return s;
}

}  // namespace qv::sql
