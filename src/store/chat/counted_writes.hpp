// The chat writes that change the unread counts the store keeps (sql/chat_counts.hpp), run so
// that concurrent writers meet in one order on MariaDB.
//
// There each write's triggers lock rows of several tables: a new message its own row, then the
// count rows of every participant, reading their marks; a moved mark its participant row, then
// its count row, counting the messages above the mark. A message and a mark of the same
// conversation would wait on each other. So each write first locks the count rows its triggers
// will change, in one transaction with the write: two writes on the same rows take turns at the
// first lock and never hold one the other needs. SQLite writes one at a time: the write runs on
// its own. A deadlock victim (another writer that does not lock first) is run again by withTx
// (sql/write_conflict.hpp), unless a batch of the calling thread holds it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sql/driver.hpp"
#include "sql/value.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store::detail {

// Which count rows a write changes.
struct ChatCountRows {
    std::string_view query;  // an UPDATE that writes them unchanged, which locks them
    std::vector<sql::Value> args;
};
// Every participant's row of a conversation: a message written or removed.
ChatCountRows chatConversationCounts(int64_t conversationID);
// One participant's row: a conversation mark, a join, a leave.
ChatCountRows chatMemberCounts(int64_t conversationID, std::string_view email);
// Every row of one address: all its participant rows removed.
ChatCountRows chatAccountCounts(std::string_view email);
// The participant's row in the conversation of a thread root: a thread mark.
ChatCountRows chatThreadMemberCounts(int64_t rootID, std::string_view email);

Result<sql::ExecResult> chatCountedExec(sql::Pool& db, const ChatCountRows& rows, std::string_view query,
                                        std::span<const sql::Value> args);

template <class... A>
Result<sql::ExecResult> chatCountedExec(sql::Pool& db, const ChatCountRows& rows, std::string_view query,
                                        const A&... args) {
    const sql::Value values[] = {sql::argValue(args)...};
    return chatCountedExec(db, rows, query, std::span<const sql::Value>(values));
}

}  // namespace qv::store::detail
