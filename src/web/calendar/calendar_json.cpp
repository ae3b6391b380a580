/*
 * Turns calendar records into template values for the page and writes the events reply for the
 * script. Page data goes through the records' JSON form and is then converted, so both carry the
 * same members. The reply skips that intermediate form for events and writes each one straight
 * into the body text.
 */
#include "web/calendar/calendar_json.hpp"

namespace qv::web {

namespace {

// A JSON value of the records above as a template value: objects keep their member order.
tmpl::Value fromJSON(const nlohmann::ordered_json& j) {
    // Calls itself for members and items, so nesting is kept to any depth. Signed and unsigned
    // integers both become int64_t; null and other kinds become an empty value.
    switch (j.type()) {
        case nlohmann::ordered_json::value_t::object: {
            std::vector<tmpl::Entry> fields;
            for (auto it = j.begin(); it != j.end(); ++it) fields.push_back({it.key(), fromJSON(it.value())});
            return tmpl::Value::record(std::move(fields));
        }
        case nlohmann::ordered_json::value_t::array: {
            std::vector<tmpl::Value> items;
            for (const auto& v : j) items.push_back(fromJSON(v));
            return tmpl::Value(std::move(items));
        }
        case nlohmann::ordered_json::value_t::string:
            return tmpl::Value(j.get<std::string>());
        case nlohmann::ordered_json::value_t::boolean:
            return tmpl::Value(j.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
        case nlohmann::ordered_json::value_t::number_unsigned:
            return tmpl::Value(j.get<int64_t>());
        case nlohmann::ordered_json::value_t::number_float:
            return tmpl::Value(j.get<double>());
        default:
            return tmpl::Value();
    }
}

}  // namespace

tmpl::Value calendarsValue(const std::vector<store::Calendar>& calendars) { return fromJSON(listOrEmpty(calendars)); }

tmpl::Value eventsValue(const std::vector<store::CalendarEvent>& events) { return fromJSON(listOrEmpty(events)); }

void writeEventList(json::Writer& out, const std::vector<store::CalendarEvent>& events) {
    if (events.empty()) {
        out.null();
        return;
    }
    out.beginArray();
    for (const store::CalendarEvent& e : events) web::writeJSON(out, e);
    out.endArray();
}

Reply eventsReply(const nlohmann::ordered_json& calendars, const std::vector<store::CalendarEvent>& events,
                  CalendarsMember at) {
    std::string body;
    // A starting size to spare regrowth, not a limit: 10 events reserve 1024 + 3840 = 4864 bytes.
    body.reserve(1024 + events.size() * 384);
    json::Writer out(body);
    // Encoded without its line feed because it lands inside the object; the one that ends the body
    // is added after endObject.
    const std::string calendarsText = json::encode(calendars, {.trailingNewline = false});
    out.beginObject();
    // Exactly one of the two tests holds, so calendars is written once, before or after events.
    if (at == CalendarsMember::First) out.key("calendars").encoded(calendarsText);
    out.key("events");
    writeEventList(out, events);
    if (at == CalendarsMember::Last) out.key("calendars").encoded(calendarsText);
    out.endObject();
    body.push_back('\n');
    Reply reply;
    reply.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
    reply.headers.set("Content-Type", "application/json");  // as http::writeEncodedJSON
    reply.body = std::move(body);
    return reply;
}

}  // namespace qv::web
