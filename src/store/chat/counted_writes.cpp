#include "store/chat/counted_writes.hpp"

#include "sql/pool.hpp"
#include "sql/tx.hpp"

namespace qv::store::detail {

namespace {

Result<sql::ExecResult> lockedExec(sql::Pool& db, const ChatCountRows& rows, std::string_view query,
                                   std::span<const sql::Value> args) {
    return sql::withTx(db, [&](sql::Tx& tx) -> Result<sql::ExecResult> {
        // Only an order of locks: a store without the kept counts (no table) still writes.
        (void)tx.execArgs(rows.query, rows.args);
        return tx.execArgs(query, args);
    });
}

}  // namespace

ChatCountRows chatConversationCounts(int64_t conversationID) {
    return {"UPDATE chat_unread_counts SET unread = unread WHERE conversation_id = ?", {conversationID}};
}

ChatCountRows chatMemberCounts(int64_t conversationID, std::string_view email) {
    return {"UPDATE chat_unread_counts SET unread = unread WHERE email = ? AND conversation_id = ?",
            {email, conversationID}};
}

ChatCountRows chatAccountCounts(std::string_view email) {
    return {"UPDATE chat_unread_counts SET unread = unread WHERE email = ?", {email}};
}

ChatCountRows chatThreadMemberCounts(int64_t rootID, std::string_view email) {
    return {
        "UPDATE chat_unread_counts SET unread = unread WHERE email = ? AND conversation_id = "
        "(SELECT conversation_id FROM chat_messages WHERE id = ?)",
        {email, rootID}};
}

Result<sql::ExecResult> chatCountedExec(sql::Pool& db, const ChatCountRows& rows, std::string_view query,
                                        std::span<const sql::Value> args) {
    if (db.dialect() == sql::Dialect::SQLite) return db.execArgs(query, args);
    return lockedExec(db, rows, query, args);
}

}  // namespace qv::store::detail
