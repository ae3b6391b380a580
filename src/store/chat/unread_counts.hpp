// The chat unread rule (messages.hpp) as counts, for the store's own use: the total behind the
// badge and the per-conversation counts of the conversation list.
//
// Where the store keeps the counts (sql/chat_counts.hpp) they are read from its rows. Without
// them (the triggers could not be made) the rule is counted: SQLite answers the rule as one join, reading each
// conversation's index range above the mark. MariaDB plans that join as a lookup on the conversation alone (the mark is
// another table's column, so `id > mark` cannot bound the range) and reads every message of every conversation the user
// is in. There the marks are read first and the ranges above them written into the count as constants.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store::detail {

struct ChatReadMark {
    int64_t conversationID = 0;
    int64_t lastRead = 0;
};

// Unread messages per member conversation, for a list that has just read the user's marks:
// `marks` needs only the conversations whose last message lies above the mark. SQLite counts
// every member conversation by the join instead. Conversations with none are left out.
Result<std::map<int64_t, int64_t>> chatUnreadAbove(sql::Pool& db, std::string_view email,
                                                   std::span<const ChatReadMark> marks);

// Unread messages per member conversation of the user; conversations with none are left out.
Result<std::map<int64_t, int64_t>> chatUnreadByConversation(sql::Pool& db, std::string_view email);

// Unread messages over all the user's conversations (uncached).
Result<int64_t> chatUnreadTotal(sql::Pool& db, std::string_view email);

}  // namespace qv::store::detail
