// The chat unread counts kept by the store itself: one `chat_unread_counts` row per participant
// row (email, conversation_id) holding how many of the conversation's messages are unread for
// that participant by the unread rule — above the conversation mark, not the participant's own,
// and a thread reply also above the participant's mark for its thread. Triggers on
// chat_messages, chat_participants and chat_thread_reads change it in the same statement as
// every write to them, whichever code writes: a new message adds one to each participant it is
// unread for; a moved mark, a new member or a thread mark counts that one row again. So the
// badge total is one short range read however many messages wait.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {

class Pool;
struct KeptSpec;

// The migration name recorded once the counts are filled and kept; readers ask for it.
inline constexpr std::string_view kChatCountsMigration = "chat_unread_counts_v1";

// Creates the table and its triggers, fills the table from the stored messages and marks, and
// records kChatCountsMigration; on SQLite all of it in one transaction. Idempotent. On failure
// nothing is recorded and the readers keep counting with queries.
Status ensureChatCounts(Pool& pool);

// Drops the triggers and the record, so the next ensureChatCounts makes them again and recounts:
// for a database a table copy fills next, or a bulk load that would fire them for every row.
Status dropChatCounts(Pool& pool);

// Whether the pool's store keeps the counts (false on a failed read).
bool chatCountsKept(Pool& pool);

// The counts as one kept value (sql/kept_by_triggers.hpp), for a table copy's target.
KeptSpec chatCountsSpec(const Pool& pool);

// The unread rule over the message alias `m` for the participant address `email` (an SQL
// expression: a column, a trigger row's field or `?`), less the conversation and its mark, which
// the caller names: `join` goes after "FROM chat_messages m", `test` into the WHERE clause.
struct ChatUnreadRule {
    std::string join;
    std::string test;
};
ChatUnreadRule chatUnreadRule(std::string_view email);

// The counts recomputed by the rule itself as the table rows would hold them, for the checks
// that compare: a SELECT of email, conversation_id, unread for every participant row (one
// count per participant: slow where many members never read).
std::string chatCountsRecount();

}  // namespace qv::sql
