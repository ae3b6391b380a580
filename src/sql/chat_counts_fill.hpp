// The chat counts' fill (sql/chat_counts.hpp): each participant's unread count computed one
// conversation at a time from three reads — its members and marks, its messages with their
// members as senders, its thread marks — instead of one count per participant. The counts of a
// store whose members never read (each one the whole conversation) cost one read of it, not
// one per member.
#pragma once

#include "util/result.hpp"

namespace qv::sql {
class Tx;
}

namespace qv::sql::detail {

// Replaces every row of chat_unread_counts with the counts of the stored messages and marks.
Status fillChatCounts(Tx& tx);

}  // namespace qv::sql::detail
