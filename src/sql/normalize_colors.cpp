/*
 * Replaces stored calendar colours that fail isCalendarColor with the default, first in the
 * calendars table, then in the viewers' overrides. Each pass reads its whole result and collects
 * the bad rows, then closes the result and sends one UPDATE per row. The close comes first because
 * an open result holds its connection and exec may need another from the pool.
 */
#include <optional>
#include <vector>

#include "sql/normalize.hpp"
#include "sql/pool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::sql {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A row to repair, used by both passes: calendar rows leave email empty, and color keeps the old
// text for the log.
struct CalendarColorRow {
    int64_t calendarId = 0;
    std::string email;  // the viewer, for overrides
    std::string color;
};

}  // namespace

bool isCalendarColor(std::string_view color) {
    // The length is tested first, so color[0] is not read from an empty text; "#fff" fails here
    // with four characters.
    if (color.size() != 7 || color[0] != '#') return false;
    for (char c : color.substr(1))
        if (!isHexDigit(c)) return false;
    return true;
}

Status normalizeCalendarTableColors(Pool& pool) {
    auto rows = pool.query("SELECT id, color FROM calendars");
    if (!rows) return rows.error();
    std::vector<CalendarColorRow> invalid;
    while (rows->next()) {
        CalendarColorRow r;
        if (Status st = rows->scan(r.calendarId, r.color); !st) return st;
        if (!isCalendarColor(r.color)) invalid.push_back(std::move(r));
    }
    // next() also ends the loop on a read error, so the status is checked before anything is
    // written.
    if (!rows->status()) return rows->status();
    rows->close();
    for (const auto& r : invalid) {
        if (auto res = pool.exec("UPDATE calendars SET color = ? WHERE id = ?", kDefaultCalendarColor, r.calendarId);
            !res)
            return res.error();
        log::printf("[db] normalized invalid calendar color for calendar {} (was {})", r.calendarId,
                    text::quote(r.color));
    }
    return Status::Ok();
}

Status normalizeCalendarOverrideColors(Pool& pool) {
    auto rows = pool.query("SELECT calendar_id, user_email, color_override FROM calendar_display_settings");
    if (!rows) return rows.error();
    std::vector<CalendarColorRow> invalid;
    while (rows->next()) {
        CalendarColorRow r;
        std::optional<std::string> color;
        if (Status st = rows->scan(r.calendarId, r.email, color); !st) return st;
        // NULL, like the empty text, is no override of the viewer's own.
        if (!color || color->empty() || isCalendarColor(*color)) continue;
        r.color = std::move(*color);
        invalid.push_back(std::move(r));
    }
    if (!rows->status()) return rows->status();
    rows->close();
    // Outside a batch each UPDATE commits alone: after a failure the rows already done stay
    // repaired.
    for (const auto& r : invalid) {
        auto res = pool.exec(
            "UPDATE calendar_display_settings SET color_override = ? WHERE calendar_id = ? AND user_email = ?",
            kDefaultCalendarColor, r.calendarId, r.email);
        if (!res) return res.error();
        log::printf("[db] normalized invalid color override for calendar {} user {} (was {})", r.calendarId, r.email,
                    text::quote(r.color));
    }
    return Status::Ok();
}

Status NormalizeCalendarColors(Pool& pool) {
    if (Status st = normalizeCalendarTableColors(pool); !st) return st;
    return normalizeCalendarOverrideColors(pool);
}

}  // namespace qv::sql
