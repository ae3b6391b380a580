// The SQLite store's substring index over the searched message columns: an FTS5 table with the
// trigram tokenizer (`messages_fts`) over subject, sender address and name and recipients (not
// the bodies), reading its text from `messages` and kept current by triggers, so it changes
// in the same transaction as every message write, whoever writes.
//
// It only narrows: a LIKE '%…%' on one of its columns returns a superset of the rows the same
// LIKE on `messages` returns, so callers keep their own LIKE conditions and stay exact.
#pragma once

#include "util/result.hpp"

namespace qv::sql {

class Pool;

// SQLite only (Ok at once on another dialect): creates the index and its triggers when missing
// and fills it from the stored messages, all in one transaction. Idempotent; an error leaves
// the store as it was, and searches then scan as before.
Status ensureSQLiteSearchIndex(Pool& pool);

// Whether the pool's store has the index (false on another dialect, and on a failed read).
bool hasSearchIndex(Pool& pool);

}  // namespace qv::sql
