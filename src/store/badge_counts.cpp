#include "store/badge_counts.hpp"

#include <span>

#include "sql/pool.hpp"
#include "store/mail/counts_cache.hpp"
#include "store/exec_status.hpp"
#include "store/mail/message_lists.hpp"

namespace qv::store {

namespace {

Result<int64_t> badgeUnreadChat(sql::Pool& db, std::string_view email) {
    const sql::Value args[] = {email, email, email};
    return detail::queryCount(db,
                              "SELECT COUNT(*) FROM chat_messages m "
                              "JOIN chat_participants p ON p.conversation_id = m.conversation_id AND p.email = ? "
                              "LEFT JOIN chat_thread_reads t ON t.root_id = m.thread_root_id AND t.email = ? "
                              "WHERE m.id > p.last_read_msg_id AND m.sender_email <> ? "
                              "AND (m.thread_root_id IS NULL OR m.id > COALESCE(t.last_read_msg_id, 0))",
                              args);
}

}  // namespace

Result<int64_t> CountUnreadChatMessages(sql::Pool& db, std::string_view email) {
    return cachedCount<int64_t>(db, email, "chat unread", [&] { return badgeUnreadChat(db, email); });
}

Result<InboxTotals> CountInboxTotals(sql::Pool& db, std::string_view email) {
    auto counts = GetInboxCounts(db, email);
    if (!counts) return counts.error();
    return InboxTotals{counts->Unread, counts->Total - counts->Unread};
}

}  // namespace qv::store
