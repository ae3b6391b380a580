// The calendar tables as one viewer sees them: calendars (own and shared), shares with their
// four rights, the viewer's display settings, and the accounts a calendar can be shared with.
//
// Plain functions on the caller's pool and thread, single statements, no locks and no
// transactions. Store errors come back unchanged: a second calendar of one owner with the same
// name is the unique-key error ("UNIQUE constraint failed" on SQLite, "Duplicate entry" on
// MariaDB/MySQL); a share with an address that has no account, or settings for a calendar that
// does not exist, the foreign-key error; a lookup by id of a missing row sql::kNoRows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// One calendar as one viewer sees it. Email is the viewer for own and shared calendars alike.
struct Calendar {
    int64_t ID = 0;
    std::string Email;
    std::string Name;
    std::string Color;  // the calendar's own colour
    bool IsDefault = false;
    std::string Timezone;
    int64_t SortOrder = 0;  // the viewer's display order when it has a settings row
    bool IsShared = false;
    std::string OwnerEmail;  // empty for own calendars
    std::string OwnerName;   // owner's display name, else address; empty for own calendars
    std::string ColorOverride;
    bool IsEnabled = true;
    std::string Permissions;  // always empty
};

struct CalendarShare {
    int64_t ID = 0;
    int64_t CalendarID = 0;
    std::string CalendarName;
    std::string SharedWithEmail;
    bool CanCreate = false;
    bool CanRead = true;
    bool CanUpdate = false;
    bool CanDelete = false;
};

// The four rights of a share, as sent.
struct ShareRights {
    bool CanCreate = false;
    bool CanRead = true;
    bool CanUpdate = false;
    bool CanDelete = false;
};

// An account a calendar can be shared with: address, and display name or the address.
struct ShareCandidate {
    std::string Email;
    std::string DisplayName;
};

// Own calendars first, then those shared with viewer (whatever the share's rights), each part
// by the viewer's display order, ties by id.
Result<std::vector<Calendar>> GetCalendars(sql::Pool& db, std::string_view viewer);
// The widest calendar name the column holds, in characters (callers refuse longer ones).
inline constexpr size_t kCalendarNameChars = 255;
Result<int64_t> CreateCalendar(sql::Pool& db, std::string_view owner, std::string_view name, std::string_view color);
// Removes the calendar with its events, shares and display settings; a missing id is success.
Status DeleteCalendar(sql::Pool& db, int64_t id);
Result<std::string> GetCalendarOwner(sql::Pool& db, int64_t id);

// Inserts the share, or gives an existing share of that address the new rights.
Status ShareCalendar(sql::Pool& db, int64_t calendarID, std::string_view sharedWith, ShareRights rights);
Status UnshareCalendar(sql::Pool& db, int64_t calendarID, std::string_view sharedWith);
// Ordered by address (the column's collation).
Result<std::vector<CalendarShare>> GetCalendarShares(sql::Pool& db, int64_t calendarID);
// The share of one address, or none.
Result<std::optional<CalendarShare>> GetCalendarShare(sql::Pool& db, int64_t calendarID, std::string_view sharedWith);

// Inserts or replaces viewer's colour override (empty: none) and enabled flag; the display
// order stays.
Status UpdateCalendarDisplaySettings(sql::Pool& db, int64_t calendarID, std::string_view viewer,
                                     std::string_view colorOverride, bool enabled);

// Every account but viewer, by display name (none first), ties by address.
Result<std::vector<ShareCandidate>> GetSharableUsers(sql::Pool& db, std::string_view viewer);

}  // namespace qv::store
