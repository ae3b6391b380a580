// Write conflicts: a MariaDB/MySQL transaction the engine gave up on because of another
// writer — a deadlock victim (error 1213) or a lock wait past its time-out (error 1205) — kept
// nothing and may simply run again. withTx, withBatch and a statement outside a transaction
// run it again whole, a bounded number of times, after a short wait that grows and is spread
// at random (victims that retried at once would meet again), each retry logged. SQLite's busy
// writer has already waited out its busy time-out and is not retried.
#pragma once

#include "sql/dialect.hpp"
#include "util/result.hpp"

namespace qv::sql::detail {

bool isWriteConflict(const Error& e, Dialect d);

// After run `attempt` (from 1) failed with `e`: when `e` is a write conflict and runs are left
// (a bound of the module's own), logs it, waits, and returns true; otherwise returns false.
bool retryAfterConflict(const Error& e, Dialect d, int attempt);

}  // namespace qv::sql::detail
