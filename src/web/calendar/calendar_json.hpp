// The calendar records as JSON replies and as page data for the script (through jsonEncode).
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "tmpl/value.hpp"
#include "util/json.hpp"
#include "web/calendar/calendar_records_json.hpp"
#include "web/reply.hpp"

namespace qv::web {

// The records as a JSON list; null when there are none.
template <class T>
nlohmann::ordered_json listOrNull(const std::vector<T>& items) {
    if (items.empty()) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const T& item : items) out.push_back(web::toJSON(item));
    return out;
}

// The records as a JSON list; empty when there are none.
template <class T>
nlohmann::ordered_json listOrEmpty(const std::vector<T>& items) {
    nlohmann::ordered_json out = listOrNull(items);
    return out.is_null() ? nlohmann::ordered_json::array() : out;
}

// The event list written straight into a reply: null when there are none, as listOrNull.
void writeEventList(json::Writer& out, const std::vector<store::CalendarEvent>& events);
// 200 {"calendars": calendars, "events": [...]} (or events first) as JSON with its line feed,
// never cached.
enum class CalendarsMember { First, Last };
Reply eventsReply(const nlohmann::ordered_json& calendars, const std::vector<store::CalendarEvent>& events,
                  CalendarsMember at);

// The same members as the JSON replies, as template records (an empty list when none).
tmpl::Value calendarsValue(const std::vector<store::Calendar>& calendars);
tmpl::Value eventsValue(const std::vector<store::CalendarEvent>& events);

}  // namespace qv::web
