#include "store/badge_counts.hpp"

#include <span>

#include "sql/pool.hpp"
#include "store/counts_cache.hpp"
#include "store/labels.hpp"

namespace qv::store {

namespace {

constexpr std::string_view kBadgeNoInbox = "no_inbox";

Result<int64_t> badgeCount(sql::Pool& db, std::string_view query, std::span<const sql::Value> args) {
    auto row = db.queryRowArgs(query, args);
    if (!row) return row.error();
    return row->int64(0);
}

Result<int64_t> badgeUnreadChat(sql::Pool& db, std::string_view email) {
    const sql::Value args[] = {email, email, email};
    return badgeCount(db,
                      "SELECT COUNT(*) FROM chat_messages m "
                      "JOIN chat_participants p ON p.conversation_id = m.conversation_id AND p.email = ? "
                      "LEFT JOIN chat_thread_reads t ON t.root_id = m.thread_root_id AND t.email = ? "
                      "WHERE m.id > p.last_read_msg_id AND m.sender_email <> ? "
                      "AND (m.thread_root_id IS NULL OR m.id > COALESCE(t.last_read_msg_id, 0))",
                      args);
}

Result<InboxTotals> badgeInboxTotals(sql::Pool& db, std::string_view email, int64_t id) {
    // Each part is driven by an index of its own: the inbox links, then the archived and the
    // unread flags (far fewer than the inbox) joined to their inbox links.
    auto row = db.queryRow(
        "SELECT (SELECT COUNT(*) FROM message_labels WHERE email = ? AND label_id = ?), "
        "(SELECT COUNT(*) FROM message_flags mf CROSS JOIN message_labels ml ON ml.email = mf.email "
        "AND ml.message_id = mf.message_id WHERE mf.email = ? AND mf.is_archived = TRUE AND ml.label_id = ?), "
        "(SELECT COUNT(*) FROM message_flags mf CROSS JOIN message_labels ml ON ml.email = mf.email "
        "AND ml.message_id = mf.message_id WHERE mf.email = ? AND mf.is_read = FALSE AND mf.is_archived = FALSE "
        "AND ml.label_id = ?)",
        email, id, email, id, email, id);
    if (!row) return row.error();
    int64_t links = 0, archived = 0, unread = 0;
    if (Status st = row->scan(links, archived, unread); !st) return st.error();
    return InboxTotals{unread, links - archived - unread};
}

}  // namespace

Result<int64_t> CountTodaysUpcomingEvents(sql::Pool& db, std::string_view email, Time now, Time dayEnd) {
    const sql::Value args[] = {email, email, email, dayEnd, now};
    return badgeCount(db,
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
    // Zeros without an inbox or when it cannot be looked up, but only an answer is kept: a
    // failed lookup is tried again by the next read.
    auto totals = cachedCount<InboxTotals>(db, email, "inbox totals", [&]() -> Result<InboxTotals> {
        auto inbox = InboxLabelID(db, email);
        if (!inbox) return Error("no inbox label", std::string(kBadgeNoInbox));
        return badgeInboxTotals(db, email, *inbox);
    });
    if (!totals && totals.error().is(kBadgeNoInbox)) return InboxTotals{};
    return totals;
}

}  // namespace qv::store
