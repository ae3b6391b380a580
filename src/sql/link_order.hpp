// The list order kept on the label links: `message_labels.sort_time` holds the linked message's
// COALESCE(internal_date, date), the key every message list sorts by, and the index
// (email, label_id, sort_time, message_id) yields a label's links in list order. Triggers keep
// it in the same statement as every write that changes it — a link made or moved to another
// message, a message's dates changed — whichever code writes, on both engines. So a deep page of
// a label is one walk of that index, not a walk of the account's messages with two lookups per
// skipped row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {

class Pool;
struct KeptSpec;

// The migration name recorded once the column is filled and kept; readers ask for it.
inline constexpr std::string_view kLinkOrderMigration = "message_labels_sort_time_v1";

// Adds the column and its index when missing, makes the triggers, fills the column from the
// stored messages and records kLinkOrderMigration; on SQLite all of it in one transaction.
// Idempotent. On failure nothing is recorded and lists read the messages as before.
Status ensureLinkOrder(Pool& pool);

// Drops the triggers and the record, so the next ensureLinkOrder makes them again and refills:
// for a database a table copy fills next (a copy may carry no sort times, or stale ones).
Status dropLinkOrder(Pool& pool);

// The list time of the message whose id is the SQL expression `messageID`, as a scalar subquery:
// what a link to it holds in sort_time.
std::string linkMessageTime(std::string_view messageID);

// Whether the pool's store keeps the order (false on a failed read).
bool linkOrderKept(Pool& pool);

// The order as one kept value (sql/kept_by_triggers.hpp), for a table copy's target. Errors: the
// catalogue read that tells whether the column is there.
Result<KeptSpec> linkOrderSpec(Pool& pool);

// SQLite: gives every link of the messages whose id is above `afterMessageID` its message's time
// where it has another, in one statement: for a batch that stored those messages with the
// triggers off (sql/new_messages_upkeep.hpp).
Status orderLinksOfMessagesAfter(Pool& pool, int64_t afterMessageID);

}  // namespace qv::sql
