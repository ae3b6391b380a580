/*
 * Counts the writes under way and lets close() wait for the count to reach zero, with one mutex
 * over count and flag. Each enter() that succeeds needs exactly one leave(); a refused one took no
 * pass and must not call it.
 */
#include "sql/write_gate.hpp"

#include <fmt/format.h>

#include "sql/errors.hpp"
#include "sql/write_generation.hpp"

namespace qv::sql::detail {

namespace {
thread_local int64_t threadWritesRefused = 0;
}  // namespace

int64_t writesRefusedOnThisThread() { return threadWritesRefused; }

Status WriteGate::enter() {
    std::lock_guard lk(mu_);
    if (closed_) {
        ++threadWritesRefused;
        return Error("sql: the database is being switched; writes wait for the new one", kClosed);
    }
    ++passes_;
    return Status::Ok();
}

void WriteGate::leave() {
    std::lock_guard lk(mu_);
    if (--passes_ == 0) drained_.notify_all();
}

Status WriteGate::close(std::chrono::milliseconds drainLimit) {
    std::unique_lock lk(mu_);
    // Set before the wait, which releases the mutex: new writes are refused meanwhile, so the
    // count can only fall.
    closed_ = true;
    if (drained_.wait_for(lk, drainLimit, [&] { return passes_ == 0; })) return Status::Ok();
    closed_ = false;
    // Whole seconds, cut off: a limit of 1500 ms reads "1 s".
    return Error(fmt::format("{} writes still under way after {} s", passes_,
                             std::chrono::duration_cast<std::chrono::seconds>(drainLimit).count()));
}

void WriteGate::open() {
    std::lock_guard lk(mu_);
    closed_ = false;
}

bool WriteGate::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

// Unlisted openings count as writes, so a query starting with WITH returns true.
bool mayWrite(std::string_view sql) {
    return !startsWithKeyword(sql, {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "SAVEPOINT", "RELEASE", "ROLLBACK",
                                    "COMMIT", "BEGIN", "START", "SET"});
}

}  // namespace qv::sql::detail
