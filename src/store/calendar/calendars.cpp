/*
 * Reads and writes calendars, their shares and each viewer's display settings. GetCalendars merges
 * own and shared calendars in one query, laying the viewer's settings over the calendar's own
 * values. Shares and settings are written as insert-or-update, so callers need not know whether a
 * row exists. None of these functions checks whether the caller may act on a calendar;
 * GetCalendarOwner and GetCalendarShare supply the facts for that decision.
 */
#include "store/calendar/calendars.hpp"

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

namespace {

// The viewer's settings row joins every part; a missing row reads as "no override, shown,
// the calendar's own order".
constexpr const char* kCalendarsQuery =
    "SELECT c.id, ?, c.name, c.color, COALESCE(c.is_default, FALSE), COALESCE(c.timezone, 'UTC'), "
    "COALESCE(ds.sort_order, c.sort_order, 0) AS sort_key, FALSE AS is_shared, '' AS owner_email, '' AS owner_name, "
    "COALESCE(ds.color_override, ''), COALESCE(ds.is_enabled, TRUE) "
    "FROM calendars c "
    "LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ? "
    "WHERE c.email = ? "
    "UNION "
    "SELECT c.id, ?, c.name, c.color, COALESCE(c.is_default, FALSE), COALESCE(c.timezone, 'UTC'), "
    "COALESCE(ds.sort_order, c.sort_order, 0), TRUE, c.email, COALESCE(u.display_name, c.email), "
    "COALESCE(ds.color_override, ''), COALESCE(ds.is_enabled, TRUE) "
    "FROM calendar_shares s "
    "JOIN calendars c ON c.id = s.calendar_id "
    "LEFT JOIN users u ON u.email = c.email "
    "LEFT JOIN calendar_display_settings ds ON ds.calendar_id = c.id AND ds.user_email = ? "
    "WHERE s.shared_with_email = ? "
    "ORDER BY is_shared, sort_key, 1";

// Ends in a space because callers append their WHERE clause directly. A NULL right reads as its
// default: reading allowed, the other three denied.
constexpr const char* kShareColumns =
    "SELECT s.id, s.calendar_id, c.name, s.shared_with_email, COALESCE(s.can_create, FALSE), "
    "COALESCE(s.can_read, TRUE), COALESCE(s.can_update, FALSE), COALESCE(s.can_delete, FALSE) "
    "FROM calendar_shares s JOIN calendars c ON c.id = s.calendar_id ";

// Follows the column order of kShareColumns; the two must change together.
Status scanShare(const sql::Rows& r, CalendarShare& s) {
    return r.scan(s.ID, s.CalendarID, s.CalendarName, s.SharedWithEmail, s.CanCreate, s.CanRead, s.CanUpdate,
                  s.CanDelete);
}

}  // namespace

Result<std::vector<Calendar>> GetCalendars(sql::Pool& db, std::string_view viewer) {
    // Each half of the UNION takes the viewer three times: as the returned email, in the settings
    // join and in the filter. The joined order puts own calendars first, since is_shared is FALSE
    // for them. Within a half, a calendar with order 3 sorts at 1 if the viewer's settings say 1,
    // and at 3 if the viewer has no settings row.
    auto rows = db.query(kCalendarsQuery, viewer, viewer, viewer, viewer, viewer, viewer);
    if (!rows) return rows.error();
    std::vector<Calendar> out;
    Status st = rows->each([&](const sql::Rows& r) {
        Calendar c;
        // Positional, in the order of the SELECT list. Permissions has no column there and keeps
        // its empty default.
        if (Status s = r.scan(c.ID, c.Email, c.Name, c.Color, c.IsDefault, c.Timezone, c.SortOrder, c.IsShared,
                              c.OwnerEmail, c.OwnerName, c.ColorOverride, c.IsEnabled);
            !s)
            return s;
        out.push_back(std::move(c));
        return Status::Ok();
    });
    // A failure midway drops the rows collected so far, so a short list is never taken for the
    // full one.
    if (!st) return st.error();
    return out;
}

Result<int64_t> CreateCalendar(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view color) {
    auto res = db.exec("INSERT INTO calendars (email, name, color) VALUES (?, ?, ?)", owner, name, color);
    if (!res) return res.error();
    return res->lastInsertId;
}

Status DeleteCalendar(sql::Pool& db, int64_t id) {
    // Names only `calendars`; removal of the dependent rows is left to the database schema.
    return detail::execStatus(db.exec("DELETE FROM calendars WHERE id = ?", id));
}

Result<std::string> GetCalendarOwner(sql::Pool& db, int64_t id) {
    auto row = db.queryRow("SELECT email FROM calendars WHERE id = ?", id);
    if (!row) return row.error();
    std::string owner;
    if (Status s = row->scan(owner); !s) return s.error();
    return owner;
}

Status ShareCalendar(sql::Pool& db, int64_t calendarID, std::string_view sharedWith, ShareRights rights) {
    // Unchanged rights change no row on MariaDB; that is still success.
    return detail::execStatus(db.exec(
        "INSERT INTO calendar_shares (calendar_id, shared_with_email, can_create, can_read, can_update, can_delete) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE can_create = VALUES(can_create), can_read = VALUES(can_read), "
        "can_update = VALUES(can_update), can_delete = VALUES(can_delete)",
        calendarID, sharedWith, rights.CanCreate, rights.CanRead, rights.CanUpdate, rights.CanDelete));
}

Status UnshareCalendar(sql::Pool& db, int64_t calendarID, std::string_view sharedWith) {
    // Removing a share that does not exist matches no row and is success.
    return detail::execStatus(
        db.exec("DELETE FROM calendar_shares WHERE calendar_id = ? AND shared_with_email = ?", calendarID, sharedWith));
}

Result<std::vector<CalendarShare>> GetCalendarShares(sql::Pool& db, int64_t calendarID) {
    auto rows =
        db.query(std::string(kShareColumns) + "WHERE s.calendar_id = ? ORDER BY s.shared_with_email ASC", calendarID);
    if (!rows) return rows.error();
    std::vector<CalendarShare> out;
    Status st = rows->each([&](const sql::Rows& r) {
        CalendarShare s;
        if (Status rs = scanShare(r, s); !rs) return rs;
        out.push_back(std::move(s));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::optional<CalendarShare>> GetCalendarShare(sql::Pool& db, int64_t calendarID, std::string_view sharedWith) {
    // Uses query, not queryRow, so a missing share is simply zero rows: the callback never runs
    // and the optional stays empty, with no kNoRows error to sort out.
    auto rows = db.query(std::string(kShareColumns) + "WHERE s.calendar_id = ? AND s.shared_with_email = ?", calendarID,
                         sharedWith);
    if (!rows) return rows.error();
    std::optional<CalendarShare> out;
    Status st = rows->each([&](const sql::Rows& r) {
        CalendarShare s;
        if (Status rs = scanShare(r, s); !rs) return rs;
        out = std::move(s);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Status UpdateCalendarDisplaySettings(sql::Pool& db, int64_t calendarID, std::string_view viewer,
                                     std::string_view colorOverride, bool enabled) {
    // sort_order is not named in either part, which is why an existing display order survives. An
    // empty colorOverride is stored as given and reads back as no override.
    return detail::execStatus(
        db.exec("INSERT INTO calendar_display_settings (calendar_id, user_email, color_override, is_enabled) "
                "VALUES (?, ?, ?, ?) "
                "ON DUPLICATE KEY UPDATE color_override = VALUES(color_override), is_enabled = VALUES(is_enabled)",
                calendarID, viewer, colorOverride, enabled));
}

Result<std::vector<ShareCandidate>> GetSharableUsers(sql::Pool& db, std::string_view viewer) {
    // Sorting uses the raw display_name column, not the COALESCE value shown. Accounts without a
    // name therefore form a group of their own, ordered by address, instead of mixing in among the
    // names.
    auto rows = db.query(
        "SELECT email, COALESCE(display_name, email) FROM users WHERE email <> ? ORDER BY display_name ASC, email ASC",
        viewer);
    if (!rows) return rows.error();
    std::vector<ShareCandidate> out;
    Status st = rows->each([&](const sql::Rows& r) {
        ShareCandidate u;
        if (Status rs = r.scan(u.Email, u.DisplayName); !rs) return rs;
        out.push_back(std::move(u));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace qv::store
