#include "store/calendar/events.hpp"

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "util/json.hpp"

namespace qv::store {

namespace {

// The one visibility rule, over calendars c: the viewer's display settings joined as ds, then
// the test. Its three placeholders are the viewer, in the order of the join and the two
// ownership tests.
#define QV_VIEWER_SETTINGS "LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ? "
#define QV_VISIBLE                                                                                      \
    "(c.email = ? OR EXISTS (SELECT 1 FROM calendar_shares s WHERE s.calendar_id = c.id "               \
    "AND s.shared_with_email = ? AND s.can_read = TRUE)) AND (ds.id IS NULL OR ds.is_enabled = TRUE) "

// Calendars drive the join so each reaches its events through the (calendar_id, start_at) index.
constexpr const char* kEventsQuery =
    "SELECT e.id, e.calendar_id, e.title, COALESCE(e.description, ''), COALESCE(e.location, ''), e.start_at, "
    "e.end_at, COALESCE(e.is_all_day, FALSE), COALESCE(e.recurrence_rule, ''), e.created_by, c.name, "
    "CASE WHEN ds.color_override IS NOT NULL AND ds.color_override <> '' THEN ds.color_override ELSE c.color END "
    "FROM calendars c JOIN calendar_events e ON e.calendar_id = c.id " QV_VIEWER_SETTINGS "WHERE " QV_VISIBLE
    "AND e.start_at >= ? AND e.end_at <= ? ORDER BY e.start_at ASC, e.id ASC";

// Past events pile up over the years while the rest of today's are few: each visible calendar
// is searched from now on in the (calendar_id, end_at, start_at) index, which holds all the count
// needs. Placeholders: the viewer three times, then now and the day's end.
constexpr const char* kCountTodayQuery =
    "SELECT COUNT(*) FROM calendar_events e WHERE e.calendar_id IN (SELECT c.id FROM calendars c "
    QV_VIEWER_SETTINGS "WHERE " QV_VISIBLE ") AND e.end_at >= ? AND e.start_at <= ?";

#undef QV_VIEWER_SETTINGS
#undef QV_VISIBLE

}  // namespace

Result<std::vector<CalendarEvent>> GetCalendarEvents(sql::Pool& db, std::string_view viewer, Time from, Time to) {
    auto rows = db.query(kEventsQuery, viewer, viewer, viewer, from, to);
    if (!rows) return rows.error();
    std::vector<CalendarEvent> out;
    Status st = rows->each([&](const sql::Rows& r) {
        CalendarEvent e;
        if (Status s = r.scan(e.ID, e.CalendarID, e.Title, e.Description, e.Location, e.StartAt, e.EndAt, e.IsAllDay,
                              e.RecurrenceRule, e.CreatedBy, e.CalendarName, e.CalendarColor);
            !s)
            return s;
        out.push_back(std::move(e));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<int64_t> CreateCalendarEvent(sql::Pool& db, const EventFields& e, std::string_view creator) {
    auto res = db.exec(
        "INSERT INTO calendar_events (calendar_id, title, description, location, is_all_day, start_at, end_at, "
        "created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        e.CalendarID, e.Title, e.Description, e.Location, e.IsAllDay, e.StartAt, e.EndAt, creator);
    if (!res) return res.error();
    return res->lastInsertId;
}

Status UpdateCalendarEvent(sql::Pool& db, int64_t id, const EventFields& e) {
    return detail::execStatus(db.exec(
        "UPDATE calendar_events SET calendar_id = ?, title = ?, description = ?, location = ?, is_all_day = ?, "
        "start_at = ?, end_at = ?, updated_at = NOW() WHERE id = ?",
        e.CalendarID, e.Title, e.Description, e.Location, e.IsAllDay, e.StartAt, e.EndAt, id));
}

Status DeleteCalendarEvent(sql::Pool& db, int64_t id) {
    return detail::execStatus(db.exec("DELETE FROM calendar_events WHERE id = ?", id));
}

Result<int64_t> GetCalendarIDForEvent(sql::Pool& db, int64_t id) {
    auto row = db.queryRow("SELECT calendar_id FROM calendar_events WHERE id = ?", id);
    if (!row) return row.error();
    return row->int64(0);
}

Result<int64_t> CountTodaysUpcomingEvents(sql::Pool& db, std::string_view viewer, Time now, Time dayEnd) {
    const sql::Value args[] = {viewer, viewer, viewer, now, dayEnd};
    return detail::queryCount(db, kCountTodayQuery, args);
}

nlohmann::ordered_json toJSON(const CalendarEvent& e) {
    return nlohmann::ordered_json{
        {"id", e.ID},
        {"calendar_id", e.CalendarID},
        {"title", e.Title},
        {"description", e.Description},
        {"location", e.Location},
        {"start_at", formatRFC3339(e.StartAt)},
        {"end_at", formatRFC3339(e.EndAt)},
        {"is_all_day", e.IsAllDay},
        {"recurrence_rule", e.RecurrenceRule},
        {"created_by", e.CreatedBy},
        {"calendar_name", e.CalendarName},
        {"calendar_color", e.CalendarColor},
    };
}

void writeJSON(json::Writer& out, const CalendarEvent& e) {
    out.beginObject();
    out.key("id").number(e.ID).key("calendar_id").number(e.CalendarID);
    out.key("title").string(e.Title).key("description").string(e.Description).key("location").string(e.Location);
    out.key("start_at").string(formatRFC3339(e.StartAt)).key("end_at").string(formatRFC3339(e.EndAt));
    out.key("is_all_day").boolean(e.IsAllDay).key("recurrence_rule").string(e.RecurrenceRule);
    out.key("created_by").string(e.CreatedBy).key("calendar_name").string(e.CalendarName);
    out.key("calendar_color").string(e.CalendarColor);
    out.endObject();
}

}  // namespace qv::store
