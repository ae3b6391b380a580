// Calendar records (calendars, shares, share candidates, events) as the JSON the API answers with.
// Member order is the wire order.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv::json {
class Writer;
}

namespace qv::store {
struct Calendar;
struct CalendarEvent;
struct CalendarShare;
struct ShareCandidate;
}  // namespace qv::store

namespace qv::web {

nlohmann::ordered_json toJSON(const store::Calendar& c);
nlohmann::ordered_json toJSON(const store::CalendarShare& s);
// Members "Email" and "DisplayName", so spelled.
nlohmann::ordered_json toJSON(const store::ShareCandidate& u);
// Times as RFC 3339 UTC text.
nlohmann::ordered_json toJSON(const store::CalendarEvent& e);
// The same members written straight into a reply (a month holds hundreds of events).
void writeJSON(json::Writer& out, const store::CalendarEvent& e);

}  // namespace qv::web
