#include "store/calendar/events.hpp"

#include <chrono>
#include <unordered_map>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"

namespace qv::store {

namespace {

// The one visibility rule, over calendars c: the viewer's display settings joined as ds, then
// the test. Its three placeholders are the viewer, in the order of the join and the two
// ownership tests.
#define QV_VIEWER_SETTINGS "LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ? "
#define QV_VISIBLE                                                                        \
    "(c.email = ? OR EXISTS (SELECT 1 FROM calendar_shares s WHERE s.calendar_id = c.id " \
    "AND s.shared_with_email = ? AND s.can_read = TRUE)) AND (ds.id IS NULL OR ds.is_enabled = TRUE) "

// The calendars the viewer sees and has not switched off, with the name and colour it sees them in.
constexpr const char* kVisibleCalendarsQuery =
    "SELECT c.id, c.name, CASE WHEN ds.color_override IS NOT NULL AND ds.color_override <> '' "
    "THEN ds.color_override ELSE c.color END FROM calendars c " QV_VIEWER_SETTINGS "WHERE " QV_VISIBLE;

// The reads below name the visible calendars as constants and read events alone: so MariaDB searches
// each calendar's slice of an index that leads with calendar_id, where a join on calendar_id
// walks every event the calendar ever had. An event wholly inside the
// range also starts at or before its end, which bounds the slice (and leaves out a malformed event
// that ends before it starts and starts after the range).
std::string eventsQuery(size_t calendars) {
    return "SELECT e.id, e.calendar_id, e.title, COALESCE(e.description, ''), COALESCE(e.location, ''), e.start_at, "
           "e.end_at, COALESCE(e.is_all_day, FALSE), COALESCE(e.recurrence_rule, ''), e.created_by, "
           "e.status FROM calendar_events e WHERE e.calendar_id IN (" +
           detail::placeholders(calendars) +
           ") AND e.start_at >= ? AND e.start_at <= ? AND e.end_at <= ? ORDER BY e.start_at ASC, e.id ASC";
}

// An event running now may have begun any time before, so the count is read in two parts. One
// that lasts at most a day (long_span false) and ends at or after now began within the day before
// now: its search is bounded on start_at on both sides. The rare longer ones are searched from
// now on by their end. An event ending before it starts is short, where the same tests hold.
constexpr auto kLongSpan = std::chrono::hours(24);  // the schema's long_span threshold

std::string countTodayQuery(size_t calendars) {
    const std::string in = "e.calendar_id IN (" + detail::placeholders(calendars) + ")";
    return "SELECT (SELECT COUNT(*) FROM calendar_events e WHERE " + in +
           " AND e.long_span = FALSE AND e.start_at >= ? AND e.start_at <= ? AND e.end_at >= ? AND e.status = '')"
           " + (SELECT COUNT(*) FROM calendar_events e WHERE " +
           in + " AND e.long_span = TRUE AND e.end_at >= ? AND e.start_at <= ? AND e.status = '')";
}

#undef QV_VIEWER_SETTINGS
#undef QV_VISIBLE

struct VisibleCalendar {
    int64_t id = 0;
    std::string name, color;
};

Result<std::vector<VisibleCalendar>> visibleCalendars(sql::Pool& db, std::string_view viewer) {
    auto rows = db.query(kVisibleCalendarsQuery, viewer, viewer, viewer);
    if (!rows) return rows.error();
    std::vector<VisibleCalendar> out;
    Status st = rows->each([&](const sql::Rows& r) {
        VisibleCalendar c;
        if (Status s = r.scan(c.id, c.name, c.color); !s) return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

std::vector<sql::Value> idArgs(const std::vector<VisibleCalendar>& calendars) {
    std::vector<sql::Value> args;
    args.reserve(calendars.size() + 2);
    for (const auto& c : calendars) args.emplace_back(c.id);
    return args;
}

}  // namespace

Result<std::vector<CalendarEvent>> GetCalendarEvents(sql::Pool& db, std::string_view viewer, Time from, Time to) {
    auto calendars = visibleCalendars(db, viewer);
    if (!calendars) return calendars.error();
    std::vector<CalendarEvent> out;
    if (calendars->empty()) return out;
    std::unordered_map<int64_t, const VisibleCalendar*> byId;
    for (const auto& c : *calendars) byId.emplace(c.id, &c);
    std::vector<sql::Value> args = idArgs(*calendars);
    args.emplace_back(from);
    args.emplace_back(to);
    args.emplace_back(to);
    auto rows = db.queryArgs(eventsQuery(calendars->size()), args);
    if (!rows) return rows.error();
    Status st = rows->each([&](const sql::Rows& r) {
        CalendarEvent e;
        if (Status s = r.scan(e.ID, e.CalendarID, e.Title, e.Description, e.Location, e.StartAt, e.EndAt, e.IsAllDay,
                              e.RecurrenceRule, e.CreatedBy, e.Status);
            !s)
            return s;
        if (auto c = byId.find(e.CalendarID); c != byId.end()) {
            e.CalendarName = c->second->name;
            e.CalendarColor = c->second->color;
        }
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
    return detail::execStatus(
        db.exec("UPDATE calendar_events SET calendar_id = ?, title = ?, description = ?, location = ?, is_all_day = ?, "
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
    auto calendars = visibleCalendars(db, viewer);
    if (!calendars) return calendars.error();
    if (calendars->empty()) return int64_t{0};
    std::vector<sql::Value> args = idArgs(*calendars);
    args.emplace_back(now - kLongSpan);
    args.emplace_back(dayEnd);
    args.emplace_back(now);
    for (const auto& c : *calendars) args.emplace_back(c.id);
    args.emplace_back(now);
    args.emplace_back(dayEnd);
    return detail::queryCount(db, countTodayQuery(calendars->size()), args);
}

}  // namespace qv::store
