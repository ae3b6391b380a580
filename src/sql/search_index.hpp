// The SQLite store's substring index over the searched message columns: an FTS5 table with the
// trigram tokenizer (`messages_fts`) over subject, sender address and name and recipients (not
// the bodies), reading its text from `messages`. Triggers note every stored message as not yet
// indexed (`messages_fts_pending`) and keep indexed ones current when they change or go, in
// the same transaction as the write, whoever writes; indexPendingMessages adds the noted ones
// many at a time (after a sync, at start).
//
// It only narrows: its candidates together with the messages not yet indexed and those whose
// indexed text is more than printable ASCII (`messages_fts_wide`: the index holds their accents,
// which searches set aside) are a superset of the rows a search match (sql/search_match.hpp) of
// a folded '%…%' on one of its columns returns on `messages`, so callers keep their own
// conditions and stay exact whether or not a message has been indexed yet.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {

class Pool;

// SQLite only (Ok at once on another dialect): creates the index and its triggers when missing
// (a store indexed by the earlier per-message triggers keeps its index and gets the new
// triggers), in one transaction, then indexes what is noted. Idempotent; an error leaves the
// store as it was, and searches then scan as before.
Status ensureSQLiteSearchIndex(Pool& pool);

// Adds the messages not yet indexed to the index, a few thousand per transaction, so other
// writers wait at most one of them. Ok at once without the index. Once `stop` fires it ends,
// Ok, between two transactions; what is left stays noted for the next catch-up (a sync, the
// next start). An error is logged; the messages stay noted and searches still find them.
Status indexPendingMessages(Pool& pool, std::stop_token stop = {});

// A SELECT of the ids the index cannot rule out without a look (not yet indexed, or wide), one
// column `id`, without repeats, for a caller that unites it (UNION) with the index's candidates.
std::string_view unindexedMessageIDs();

// Whether the pool's store has the index (false on another dialect, and on a failed read).
bool hasSearchIndex(Pool& pool);

// Notes every message whose id is above `afterMessageID` as not yet indexed, in one statement:
// for a batch that stored those messages with the triggers off (sql/new_messages_upkeep.hpp).
Status notePendingMessagesAfter(Pool& pool, int64_t afterMessageID);

}  // namespace qv::sql
