/*
 * Defines the member names and their order for each calendar record sent to the browser. Lists and
 * page data are built from the toJSON overloads, while writeJSON streams an event into a reply
 * without building a JSON value first. An event thus has two forms, which must be changed
 * together.
 */
#include "web/calendar/calendar_records_json.hpp"

#include <nlohmann/json.hpp>

#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "store/json_forms.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace qv::web {

nlohmann::ordered_json toJSON(const store::Calendar& c) {
    // An ordered_json keeps members in the order written here, where a plain nlohmann::json would
    // sort them by name.
    return nlohmann::ordered_json{
        {"id", c.ID},
        {"email", c.Email},
        {"name", c.Name},
        {"color", c.Color},
        {"is_default", c.IsDefault},
        {"timezone", c.Timezone},
        {"sort_order", c.SortOrder},
        {"is_shared", c.IsShared},
        {"owner_email", c.OwnerEmail},
        {"owner_name", c.OwnerName},
        {"color_override", c.ColorOverride},
        {"is_enabled", c.IsEnabled},
        {"permissions", c.Permissions},
    };
}

nlohmann::ordered_json toJSON(const store::CalendarShare& s) {
    return nlohmann::ordered_json{
        {"id", s.ID},
        {"calendar_id", s.CalendarID},
        {"calendar_name", s.CalendarName},
        {"shared_with_email", s.SharedWithEmail},
        {"can_create", s.CanCreate},
        {"can_read", s.CanRead},
        {"can_update", s.CanUpdate},
        {"can_delete", s.CanDelete},
    };
}

nlohmann::ordered_json toJSON(const store::ShareCandidate& u) {
    // These two names are capitalised, unlike those of the other records, and a reader must match
    // them exactly.
    return nlohmann::ordered_json{{"Email", u.Email}, {"DisplayName", u.DisplayName}};
}

// Must keep the same members, order and time format as writeJSON below; otherwise events on the
// page would differ from those loaded later.
nlohmann::ordered_json toJSON(const store::CalendarEvent& e) {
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

void writeJSON(json::Writer& out, const store::CalendarEvent& e) {
    out.beginObject();
    out.key("id").number(e.ID).key("calendar_id").number(e.CalendarID);
    out.key("title").string(e.Title).key("description").string(e.Description).key("location").string(e.Location);
    // Times go out as RFC 3339 text through the same function as in toJSON.
    out.key("start_at").string(formatRFC3339(e.StartAt)).key("end_at").string(formatRFC3339(e.EndAt));
    out.key("is_all_day").boolean(e.IsAllDay).key("recurrence_rule").string(e.RecurrenceRule);
    out.key("created_by").string(e.CreatedBy).key("calendar_name").string(e.CalendarName);
    out.key("calendar_color").string(e.CalendarColor);
    out.endObject();
}

}  // namespace qv::web
