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

Result<int64_t> CountTodaysUpcomingEvents(sql::Pool& db, std::string_view email, Time now, Time dayEnd) {
    const sql::Value args[] = {email, email, email, dayEnd, now};
    return detail::queryCount(
        db,
        "SELECT COUNT(*) FROM calendar_events e "
        "JOIN calendars c ON c.id = e.calendar_id "
        "LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ? "
        "WHERE (c.email = ? OR EXISTS (SELECT 1 FROM calendar_shares s WHERE s.calendar_id = c.id "
        "AND s.shared_with_email = ? AND s.can_read = TRUE)) "
        "AND (ds.id IS NULL OR ds.is_enabled = TRUE) "
        "AND e.start_at <= ? AND e.end_at >= ?",
        args);
}

Result<int64_t> CountUnreadChatMessages(sql::Pool& db, std::string_view email) {
    return cachedCount<int64_t>(db, email, "chat unread", [&] { return badgeUnreadChat(db, email); });
}

Result<InboxTotals> CountInboxTotals(sql::Pool& db, std::string_view email) {
    auto counts = GetInboxCounts(db, email);
    if (!counts) return counts.error();
    return InboxTotals{counts->Unread, counts->Total - counts->Unread};
}

}  // namespace qv::store
