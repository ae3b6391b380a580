// Every value the store keeps by triggers — the label counts (mail_counts.hpp), the links' list
// order (link_order.hpp) and the chat unread counts (chat_counts.hpp) — for the places that
// handle them all alike: a start, a database switch, a table copy.
#pragma once

#include "util/result.hpp"

namespace qv::sql {

class Pool;

// Each one made and filled unless its record says it is kept. A failure is logged by the value
// and leaves its readers counting with queries.
void ensureKeptValues(Pool& pool);

// Each one's record forgotten, then made and filled again: for a database just switched to. A
// copy carries the rows but they went in beside the triggers, and a database used before may
// hold values of another time.
void refillKeptValues(Pool& pool);

// Each one's triggers and record dropped, and its table or column made: for a database a table
// copy fills next, whose rows would otherwise fire the triggers once each and be counted twice,
// and which takes the source's values with the copy.
Status shapeKeptValuesForCopy(Pool& pool);

// After that copy from a source closed to writes: each value the source kept (its record came
// with the copy) gets its triggers again, no refill; any other is made and filled. Errors: the
// first that failed; the caller stops there (a value left without triggers would go stale).
Status rearmKeptValues(Pool& pool);

}  // namespace qv::sql
