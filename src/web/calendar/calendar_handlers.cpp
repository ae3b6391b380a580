#include "web/calendar/calendar_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "calendar/color.hpp"
#include "calendar/times.hpp"
#include "config/zone.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "store/user_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/task_group.hpp"
#include "web/calendar/calendar_json.hpp"
#include "web/calendar/event_range.hpp"
#include "web/mail/message_action_handlers.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNotAuthorized = "Not authorized";

// A member of a request body: absent and null take the zero value; any other type makes the
// body undecodable.
struct BodyReader {
    const nlohmann::json& body;
    bool ok = true;

    const nlohmann::json* member(std::string_view name) {
        auto it = body.find(name);
        if (it == body.end() || it->is_null()) return nullptr;
        return &*it;
    }
    std::string text(std::string_view name) {
        const nlohmann::json* v = member(name);
        if (!v) return {};
        if (!v->is_string()) return fail<std::string>();
        return v->get<std::string>();
    }
    int64_t id(std::string_view name) {
        const nlohmann::json* v = member(name);
        if (!v) return 0;
        auto n = jsonInt64(*v);
        return n ? *n : fail<int64_t>();
    }
    bool flag(std::string_view name, bool whenAbsent = false) {
        const nlohmann::json* v = member(name);
        if (!v) return whenAbsent;
        if (!v->is_boolean()) return fail<bool>();
        return v->get<bool>();
    }

private:
    template <class T>
    T fail() {
        ok = false;
        return T{};
    }
};

// The body as one JSON object; otherwise answers 400 "Invalid request" (or 413) and none.
std::optional<nlohmann::json> readBody(const http::Request& r, http::ResponseWriter& w) {
    nlohmann::json body;
    switch (readJSONBodyMax(r, w, body, actions::kFormBodyLimit)) {
        case BodyRead::TooLarge: return std::nullopt;
        case BodyRead::Invalid: break;
        case BodyRead::Ok:
            if (body.is_object()) return body;
            break;
    }
    writeJSONError(w, 400, "Invalid request");
    return std::nullopt;
}

// The "id" query value; otherwise answers 400 "Invalid ID".
std::optional<int64_t> readID(const http::Request& r, http::ResponseWriter& w) {
    auto id = queryInt(r, "id");
    if (!id) writeJSONError(w, 400, "Invalid ID");
    return id;
}

void writeSuccessPlain(http::ResponseWriter& w) {
    // Sent without the JSON content type, as the page script has always read it.
    w.writeHeader(200);
    w.write(json::encode(ordered_json{{"success", true}}));
}

void writeSuccess(http::ResponseWriter& w) { http::writeJSON(w, 200, ordered_json{{"success", true}}); }

enum class Right { Create, Update, Delete };

// The caller owns the calendar, or holds a share of it with the right. An unknown calendar
// or a store failure: no.
bool mayChange(sql::Pool& db, int64_t calendarID, std::string_view caller, Right right) {
    auto owner = store::GetCalendarOwner(db, calendarID);
    if (!owner) return false;
    if (*owner == caller) return true;
    auto share = store::GetCalendarShare(db, calendarID, caller);
    if (!share || !*share) return false;
    const store::CalendarShare& s = **share;
    switch (right) {
        case Right::Create: return s.CanCreate;
        case Right::Update: return s.CanUpdate;
        case Right::Delete: return s.CanDelete;
    }
    return false;
}

bool ownedBy(sql::Pool& db, int64_t calendarID, std::string_view caller) {
    auto owner = store::GetCalendarOwner(db, calendarID);
    return owner && *owner == caller;
}

bool isDuplicate(const Error& e) {
    return e.message.find("UNIQUE constraint failed") != std::string::npos ||
           e.message.find("Duplicate entry") != std::string::npos;
}

}  // namespace

CalendarHandler::CalendarHandler(CalendarDeps deps) : deps_(std::move(deps)) {
    util::required(deps_.displayZone, "the calendar's display zone");
    util::required(deps_.localZone, "the calendar's local zone");
    util::required(deps_.clock, "the calendar's clock");
}

std::shared_ptr<sql::Pool> CalendarHandler::db() const { return deps_.store->pool(); }

Time CalendarHandler::now() const { return deps_.clock->now(); }

void CalendarHandler::Page(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return http::redirect(r, w, "/login", 303);
    const std::shared_ptr<sql::Pool> pool = db();
    std::vector<store::Calendar> calendars;
    if (auto c = store::GetCalendars(*pool, email)) calendars = std::move(*c);
    else log::printf("[calendar] GetCalendars failed for {}: {}", email, c.error().message);
    // This month with a week either side, so the first and last weeks of the grid are filled.
    calendar::Range month = calendar::CurrentMonthRange(now(), *deps_.localZone);
    std::vector<store::CalendarEvent> events;
    if (auto e = store::GetCalendarEvents(*pool, email, month.from - std::chrono::days(7), month.to + std::chrono::days(7)))
        events = std::move(*e);
    tmpl::Value settings;
    bool dark = false;
    if (auto s = store::GetUserSettings(*pool, email)) {
        settings = settingsValue(*s);
        dark = s->DarkMode;
    }
    std::vector<store::Label> labels;
    if (auto l = store::GetLabels(*pool, email)) labels = std::move(*l);
    tmpl::Value page = tmpl::Value::record({{"Email", email},
                                            {"Calendars", calendarsValue(calendars)},
                                            {"Events", eventsValue(events)},
                                            {"DarkMode", dark},
                                            {"IsAdmin", auth::GetIsAdmin(r)},
                                            {"Settings", settings},
                                            {"Labels", labelsValue(labels)}});
    renderAppShell(*deps_.shell, deps_.shellDeps, r, w, "calendar", page);
}

void CalendarHandler::EventsAPI(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto range = eventRange(r, now(), *deps_.localZone);
    if (!range) return writeJSONError(w, 400, "Invalid start or end");
    const std::shared_ptr<sql::Pool> pool = db();
    auto events = store::GetCalendarEvents(*pool, email, range->from, range->to);
    if (!events) {
        return http::writeJSON(w, 200,
                               ordered_json{{"error", events.error().message}, {"events", ordered_json::array()}});
    }
    auto calendars = store::GetCalendars(*pool, email);
    if (!calendars) {
        return http::writeJSON(w, 200,
                               ordered_json{{"error", calendars.error().message},
                                            {"events", listOrEmpty(*events)},
                                            {"calendars", ordered_json::array()}});
    }
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    http::writeEncodedJSON(w, 200, eventsReply(listOrNull(*calendars), *events, CalendarsMember::First));
}

bool CalendarHandler::writeEvent(http::Request& r, http::ResponseWriter& w, bool update) const {
    const std::string email = auth::GetEmail(r);
    auto body = readBody(r, w);
    if (!body) return false;
    BodyReader in{*body};
    const int64_t id = update ? in.id("id") : 0;
    store::EventFields f;
    f.CalendarID = in.id("calendar_id");
    f.Title = in.text("title");
    f.Description = in.text("description");
    f.Location = in.text("location");
    const std::string startText = in.text("start_at"), endText = in.text("end_at");
    f.IsAllDay = in.flag("is_all_day");
    if (!in.ok) return writeJSONError(w, 400, "Invalid request"), false;
    if (update && id <= 0) return writeJSONError(w, 400, "Invalid ID"), false;
    if (f.Title.empty()) return writeJSONError(w, 400, "Title required"), false;
    for (auto over : {store::tooLongFor("Title", f.Title, store::kEventTitleChars),
                      store::tooLongFor("Location", f.Location, store::kEventLocationChars)})
        if (over) return writeJSONError(w, 400, *over), false;

    const std::shared_ptr<sql::Pool> pool = db();
    int64_t previousCalendar = 0;
    if (update) {
        auto current = store::GetCalendarIDForEvent(*pool, id);
        if (!current || !mayChange(*pool, *current, email, Right::Update))
            return writeJSONError(w, 403, kNotAuthorized), false;
        previousCalendar = *current;
        if (f.CalendarID == 0) f.CalendarID = previousCalendar;
    }
    // Moving an event into another calendar adds it there.
    if ((!update || f.CalendarID != previousCalendar) && !mayChange(*pool, f.CalendarID, email, Right::Create))
        return writeJSONError(w, 403, kNotAuthorized), false;

    auto times = calendar::ResolveEventTimes(startText, endText, f.IsAllDay, *deps_.displayZone, now());
    if (!times) return writeJSONError(w, 400, times.error().message), false;
    f.StartAt = times->start;
    f.EndAt = times->end;

    if (update) {
        if (Status st = store::UpdateCalendarEvent(*pool, id, f); !st)
            return writeJSONError(w, 500, st.error().message), false;
        announce(f.CalendarID, "update");
        if (previousCalendar != f.CalendarID) announce(previousCalendar, "update");
        writeSuccess(w);
        return true;
    }
    auto created = store::CreateCalendarEvent(*pool, f, email);
    if (!created) return writeJSONError(w, 500, created.error().message), false;
    announce(f.CalendarID, "create");
    http::writeJSON(w, 200, ordered_json{{"id", *created}, {"success", true}});
    return true;
}

void CalendarHandler::CreateEvent(http::Request& r, http::ResponseWriter& w) const { (void)writeEvent(r, w, false); }

void CalendarHandler::UpdateEvent(http::Request& r, http::ResponseWriter& w) const { (void)writeEvent(r, w, true); }

void CalendarHandler::DeleteEvent(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto id = readID(r, w);
    if (!id) return;
    const std::shared_ptr<sql::Pool> pool = db();
    auto calendarID = store::GetCalendarIDForEvent(*pool, *id);
    if (!calendarID) return writeSuccessPlain(w);  // nothing there: nothing to delete or announce
    if (!mayChange(*pool, *calendarID, email, Right::Delete)) return writeJSONError(w, 403, kNotAuthorized);
    if (Status st = store::DeleteCalendarEvent(*pool, *id); !st) return writeJSONError(w, 500, st.error().message);
    announce(*calendarID, "delete");
    writeSuccessPlain(w);
}

void CalendarHandler::CreateCalendar(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto body = readBody(r, w);
    if (!body) return;
    BodyReader in{*body};
    const std::string name = in.text("name");
    std::string color = in.text("color");
    if (!in.ok) return writeJSONError(w, 400, "Invalid request");
    if (name.empty()) return writeJSONError(w, 400, "Name required");
    if (auto over = store::tooLongFor("Name", name, store::kCalendarNameChars)) return writeJSONError(w, 400, *over);
    if (color.empty()) color = calendar::kDefaultColor;
    if (!calendar::ValidColor(color)) return writeJSONError(w, 400, "Invalid color");
    auto id = store::CreateCalendar(*db(), email, name, color);
    if (!id) {
        if (isDuplicate(id.error()))
            return writeJSONError(w, 409, "You already have a calendar named \"" + name + "\"");
        return writeJSONError(w, 500, id.error().message);
    }
    http::writeJSON(w, 200, ordered_json{{"id", *id}, {"success", true}});
}

void CalendarHandler::DeleteCalendar(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto id = readID(r, w);
    if (!id) return;
    const std::shared_ptr<sql::Pool> pool = db();
    if (!ownedBy(*pool, *id, email)) return writeJSONError(w, 403, kNotAuthorized);
    if (Status st = store::DeleteCalendar(*pool, *id); !st) return writeJSONError(w, 500, st.error().message);
    writeSuccessPlain(w);
}

void CalendarHandler::CalendarsAPI(http::Request& r, http::ResponseWriter& w) const {
    auto calendars = store::GetCalendars(*db(), auth::GetEmail(r));
    if (!calendars) {
        return http::writeJSON(w, 200,
                               ordered_json{{"error", calendars.error().message}, {"calendars", ordered_json::array()}});
    }
    http::writeJSON(w, 200, ordered_json{{"calendars", listOrEmpty(*calendars)}});
}

void CalendarHandler::ShareCalendar(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto body = readBody(r, w);
    if (!body) return;
    BodyReader in{*body};
    const int64_t calendarID = in.id("calendar_id");
    const std::string sharedWith = in.text("shared_with");
    store::ShareRights rights;
    rights.CanCreate = in.flag("can_create");
    rights.CanRead = in.flag("can_read");
    rights.CanUpdate = in.flag("can_update");
    rights.CanDelete = in.flag("can_delete");
    if (!in.ok) return writeJSONError(w, 400, "Invalid request");
    if (calendarID == 0 || sharedWith.empty()) return writeJSONError(w, 400, "Calendar ID and shared_with required");
    const std::shared_ptr<sql::Pool> pool = db();
    if (!ownedBy(*pool, calendarID, email)) return writeJSONError(w, 403, kNotAuthorized);
    if (Status st = store::ShareCalendar(*pool, calendarID, sharedWith, rights); !st)
        return writeJSONError(w, 500, st.error().message);
    writeSuccess(w);
}

void CalendarHandler::UnshareCalendar(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto body = readBody(r, w);
    if (!body) return;
    BodyReader in{*body};
    const int64_t calendarID = in.id("calendar_id");
    const std::string sharedWith = in.text("shared_with");
    if (!in.ok) return writeJSONError(w, 400, "Invalid request");
    const std::shared_ptr<sql::Pool> pool = db();
    auto owner = store::GetCalendarOwner(*pool, calendarID);
    // A sharee may leave a share; only the owner removes others'.
    if (!owner || (*owner != email && sharedWith != email)) return writeJSONError(w, 403, kNotAuthorized);
    if (Status st = store::UnshareCalendar(*pool, calendarID, sharedWith); !st)
        return writeJSONError(w, 500, st.error().message);
    writeSuccess(w);
}

void CalendarHandler::CalendarSharesAPI(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto id = readID(r, w);
    if (!id) return;
    const std::shared_ptr<sql::Pool> pool = db();
    if (!ownedBy(*pool, *id, email)) return writeJSONError(w, 403, kNotAuthorized);
    auto shares = store::GetCalendarShares(*pool, *id);
    if (!shares || shares->empty()) return http::writeJSON(w, 200, ordered_json{{"shares", ordered_json::array()}});
    auto users = store::GetSharableUsers(*pool, email);
    http::writeJSON(w, 200, ordered_json{{"shares", listOrEmpty(*shares)},
                                         {"users", users ? listOrNull(*users) : ordered_json(nullptr)}});
}

void CalendarHandler::UpdateCalendarSettings(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto body = readBody(r, w);
    if (!body) return;
    BodyReader in{*body};
    const int64_t calendarID = in.id("calendar_id");
    const std::string colorOverride = in.text("color_override");
    const bool enabled = in.flag("is_enabled", true);
    if (!in.ok) return writeJSONError(w, 400, "Invalid request");
    if (calendarID == 0) return writeJSONError(w, 400, "Calendar ID required");
    if (!colorOverride.empty() && !calendar::ValidColor(colorOverride)) return writeJSONError(w, 400, "Invalid color");
    // Only the caller's own view changes, so the calendar is not checked against theirs; but it
    // must exist.
    if (auto owner = store::GetCalendarOwner(*db(), calendarID); !owner) {
        if (owner.error().is(ErrorKind::NoRows)) return writeJSONError(w, 404, "Calendar not found");
        return writeJSONError(w, 500, owner.error().message);
    }
    if (Status st = store::UpdateCalendarDisplaySettings(*db(), calendarID, email, colorOverride, enabled); !st)
        return writeJSONError(w, 500, st.error().message);
    writeSuccess(w);
}

void CalendarHandler::SharableUsersAPI(http::Request& r, http::ResponseWriter& w) const {
    auto users = store::GetSharableUsers(*db(), auth::GetEmail(r));
    http::writeJSON(w, 200, ordered_json{{"users", users ? listOrEmpty(*users) : ordered_json::array()}});
}

void CalendarHandler::announce(int64_t calendarID, std::string action) const {
    if (!deps_.broadcast) return;
    // The task holds its own copies: it may outlive the handler.
    auto run = [store = deps_.store, send = deps_.broadcast, calendarID, action] {
        broadcastCalendarEventChange(*store->pool(), send, calendarID, action);
    };
    if (deps_.tasks && deps_.tasks->trySubmit([run](std::stop_token) { run(); })) return;
    run();
}

void broadcastCalendarEventChange(sql::Pool& db, const CalendarBroadcast& send, int64_t calendarID,
                                  std::string_view action) {
    sql::Pool* pool = &db;
    auto owner = store::GetCalendarOwner(*pool, calendarID);
    if (!owner) {
        log::printf("[calendar] Failed to get owner for calendar {}: {}", calendarID, owner.error().message);
        return;
    }
    std::vector<std::string> recipients{*owner};
    if (auto shares = store::GetCalendarShares(*pool, calendarID)) {
        for (const store::CalendarShare& s : *shares)
            if (!s.SharedWithEmail.empty() && s.SharedWithEmail != *owner) recipients.push_back(s.SharedWithEmail);
    }
    const nlohmann::json data{{"calendar_id", calendarID}, {"action", action}};
    for (const std::string& to : recipients) send(to, "calendar_event_changed", data);
    log::printf("[calendar] Broadcast calendar_event_changed ({}) to {} users for calendar {}", action,
                recipients.size(), calendarID);
}

}  // namespace qv::web
