// The mailbox counts kept by the store itself: one `label_counts` row per account and label
// with the label's links split by the flags of the linked messages. Triggers on message_labels
// and message_flags (and, on MariaDB/MySQL, where the foreign-key cascades fire no trigger, on
// messages before a delete) change it in the same statement as every write to those tables,
// whichever code writes, so a count read is one row however large the mailbox.
//
// Columns (all counts of `message_labels` rows of the label):
//   links        every link;
//   archived     links of messages whose flags say archived;
//   unread_live  links of unread, not archived messages;
//   unread_all   links of unread messages, archived or not;
//   read_live    links of read, not archived messages.
// A link of a message without a flags row counts in `links` only, as the joined queries have it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {

class Pool;
struct KeptSpec;

// The migration name recorded once the counts are filled and kept; readers ask for it.
inline constexpr std::string_view kMailCountsMigration = "label_counts_v1";

// Creates the table and its triggers when not yet recorded, fills the table from the stored
// links and flags, and records kMailCountsMigration; on SQLite all of it in one transaction.
// Idempotent. On failure nothing is recorded and the readers keep counting with queries.
Status ensureMailCounts(Pool& pool);

// Drops the counting triggers and the record that the counts are kept, so that the next
// ensureMailCounts makes them again and recounts. For a database about to be filled by a table
// copy: the copied label_counts rows are already the source's counts, and triggers firing on
// the copied links and flags would count them again, at a statement or two per row.
Status dropMailCounts(Pool& pool);

// Whether the pool's store keeps the counts (false on a failed read).
bool mailCountsKept(Pool& pool);

// The counts as one kept value (sql/kept_by_triggers.hpp), for a table copy's target.
KeptSpec mailCountsSpec(const Pool& pool);

// The counts recomputed from message_labels and message_flags as the table rows would hold
// them, for the fill and for the checks that compare: a SELECT of email, label_id, links,
// archived, unread_live, unread_all, read_live for every (account, label) with a link.
std::string mailCountsRecount(Pool& pool);

// SQLite: adds to the counts every link of the messages whose id is above `afterMessageID`, with
// their flags as they are now, in one statement: for a batch that stored those messages with the
// triggers off (sql/new_messages_upkeep.hpp).
Status countLinksOfMessagesAfter(Pool& pool, int64_t afterMessageID);

}  // namespace qv::sql
