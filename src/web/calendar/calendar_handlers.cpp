/*
 * Answers the calendar page and its script's JSON calls: reading events, calendars and shares, and
 * changing them. A write takes the caller's address from the request, reads the body or the id,
 * checks the form, then the caller's right on the calendar, and only then touches the store. Event
 * changes end in announce, which hands broadcastCalendarEventChange to the task group or runs it
 * in place. Handlers share nothing but the dependencies set at construction. Reads mostly answer a
 * store failure with an empty list, while failed writes return the error.
 */
#include "web/calendar/calendar_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "calendar/color.hpp"
#include "calendar/times.hpp"
#include "config/zone.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "store/calendar/calendars.hpp"
#include "store/calendar/events.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/mail/labels.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/task_group.hpp"
#include "web/calendar/calendar_json.hpp"
#include "web/calendar/event_range.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

// 64 * 1024 is 65,536, the limit passed with each JSON body read here.
constexpr uint64_t kBodyLimit = 64 * 1024;
constexpr std::string_view kLoadEventsFailed = "Failed to load events";
constexpr std::string_view kLoadCalendarsFailed = "Failed to load calendars";

Reply notAuthorized() { return Reply::jsonError(403, "Not authorized"); }
Reply invalidRequest() { return Reply::jsonError(400, "Invalid request"); }
Reply invalidID() { return Reply::jsonError(400, "Invalid ID"); }

// Used by the two delete handlers; the other writes answer through success or created.
Reply successPlain() {
    // Sent without the JSON content type, as the page script has always read it.
    Reply out;
    out.body = json::encode(ordered_json{{"success", true}});
    return out;
}

Reply success() { return Reply::json(200, ordered_json{{"success", true}}); }

Reply created(int64_t id) { return Reply::json(200, ordered_json{{"id", id}, {"success", true}}); }

// The rights a share can grant for changing events. Reading is not among them:
// UpdateCalendarSettings checks CanRead itself.
enum class Right { Create, Update, Delete };

// The caller owns the calendar, or holds a share of it with the right. An unknown calendar
// or a store failure: no.
bool mayChange(sql::Pool& db, int64_t calendarID, std::string_view caller, Right right) {
    // The owner is looked up first because an owner needs no share row; a share is read only for
    // somebody else.
    auto owner = store::GetCalendarOwner(db, calendarID);
    if (!owner) return false;
    if (*owner == caller) return true;
    auto share = store::GetCalendarShare(db, calendarID, caller);
    // Two layers are tested: the outer one is a failed lookup, the inner one a lookup that found
    // no share. Both refuse.
    if (!share || !*share) return false;
    const store::CalendarShare& s = **share;
    switch (right) {
        case Right::Create:
            return s.CanCreate;
        case Right::Update:
            return s.CanUpdate;
        case Right::Delete:
            return s.CanDelete;
    }
    // Reached only by a value outside the enum, which gets no right.
    return false;
}

// For operations a share can't grant, whatever its flags. A failed lookup counts as not owned, so
// callers answer 403 for an unknown calendar as well.
bool ownedBy(sql::Pool& db, int64_t calendarID, std::string_view caller) {
    auto owner = store::GetCalendarOwner(db, calendarID);
    return owner && *owner == caller;
}

}  // namespace

CalendarHandler::CalendarHandler(CalendarDeps deps) : deps_(std::move(deps)) {
    // Checked once here because the handlers dereference the zones and the clock without testing
    // them.
    util::required(deps_.displayZone, "the calendar's display zone");
    util::required(deps_.localZone, "the calendar's local zone");
    util::required(deps_.clock, "the calendar's clock");
}

// Handlers keep the returned pointer in a local, or use it within one expression, so the pool
// stays alive while they work with it.
std::shared_ptr<sql::Pool> CalendarHandler::db() const { return deps_.store->pool(); }

Time CalendarHandler::now() const { return deps_.clock->now(); }

// Each list is loaded on its own, and one that fails stays empty, so the page still renders with
// the rest.
Result<Reply> CalendarHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return redirectReply(r, "/login", 303);
    const std::shared_ptr<sql::Pool> pool = db();
    std::vector<store::Calendar> calendars;
    if (auto c = store::GetCalendars(*pool, email)) calendars = std::move(*c);
    else log::printf("[calendar] GetCalendars failed for {}: {}", email, c.error().message);
    // This month with a week either side, so the first and last weeks of the grid are filled.
    calendar::Range month = calendar::CurrentMonthRange(now(), *deps_.localZone);
    std::vector<store::CalendarEvent> events;
    if (auto e =
            store::GetCalendarEvents(*pool, email, month.from - std::chrono::days(7), month.to + std::chrono::days(7)))
        events = std::move(*e);
    std::vector<store::Label> labels;
    if (auto l = store::GetLabels(*pool, email)) labels = std::move(*l);
    return pageReply(*deps_.shell, deps_.shellDeps, r, "calendar",
                     {{"Email", email},
                      {"Calendars", calendarsValue(calendars)},
                      {"Events", eventsValue(events)},
                      {"Labels", labelsValue(labels)}});
}

// Store failures answer 200 with an error member beside the lists, so the script gets a readable
// body in either case. Only an unusable range is a 400.
Result<Reply> CalendarHandler::EventsAPI(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto range = eventRange(r, now(), *deps_.localZone);
    if (!range) return Reply::jsonError(400, "Invalid start or end");
    const std::shared_ptr<sql::Pool> pool = db();
    auto events = store::GetCalendarEvents(*pool, email, range->from, range->to);
    if (!events) {
        log::printf("[calendar] GetCalendarEvents failed for {}: {}", email, events.error().message);
        return Reply::json(200, ordered_json{{"error", kLoadEventsFailed}, {"events", ordered_json::array()}});
    }
    // The events are already loaded at this point, so a failure here still delivers them, with an
    // empty calendar list.
    auto calendars = store::GetCalendars(*pool, email);
    if (!calendars) {
        log::printf("[calendar] GetCalendars failed for {}: {}", email, calendars.error().message);
        return Reply::json(200, ordered_json{{"error", kLoadCalendarsFailed},
                                             {"events", listOrEmpty(*events)},
                                             {"calendars", ordered_json::array()}});
    }
    // On success an empty list of either kind is sent as null, while the failure replies above
    // send an empty array. The script has to accept both.
    return eventsReply(listOrNull(*calendars), *events, CalendarsMember::First);
}

// The checks run from cheap to costly: the form first, then the rights in the store, then the
// times, and last the write. Nothing is stored or announced unless all of them pass.
Result<Reply> CalendarHandler::writeEvent(http::Request& r, bool update) const {
    const std::string email = auth::GetEmail(r);
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members in(body.value);
    // Create reads no id from the body; the 0 is never used, since each later use of id is under
    // update.
    const int64_t id = update ? in.id("id") : 0;
    store::EventFields f;
    f.CalendarID = in.id("calendar_id");
    f.Title = in.textOr("title");
    f.Description = in.textOr("description");
    f.Location = in.textOr("location");
    // Kept as text until the rights are settled; ResolveEventTimes turns them into instants
    // further down.
    const std::string startText = in.textOr("start_at"), endText = in.textOr("end_at");
    f.IsAllDay = in.flag("is_all_day");
    // One test covers all the fields read above, so it must come after the last of them and before
    // any value is relied on.
    if (!in.ok()) return invalidRequest();
    if (update && id <= 0) return invalidID();
    if (f.Title.empty()) return Reply::jsonError(400, "Title required");
    // Both limits are evaluated before the loop starts, and the title's message wins when both
    // fields are too long.
    for (auto over : {store::tooLongFor("Title", f.Title, store::kEventTitleChars),
                      store::tooLongFor("Location", f.Location, store::kEventLocationChars)})
        if (over) return Reply::jsonError(400, *over);

    const std::shared_ptr<sql::Pool> pool = db();
    int64_t previousCalendar = 0;
    if (update) {
        // The right is checked on the calendar the event is in now, not on the one the body names;
        // otherwise a caller could name a calendar of their own to change somebody else's event.
        // An unknown event gets the same 403 as a forbidden one.
        auto current = store::GetCalendarIDForEvent(*pool, id);
        if (!current || !mayChange(*pool, *current, email, Right::Update)) return notAuthorized();
        previousCalendar = *current;
        // A calendar_id of 0 leaves the event where it is. It must be filled in before the
        // comparison below, which would otherwise see a move to calendar 0.
        if (f.CalendarID == 0) f.CalendarID = previousCalendar;
    }
    // Moving an event into another calendar adds it there.
    if ((!update || f.CalendarID != previousCalendar) && !mayChange(*pool, f.CalendarID, email, Right::Create))
        return notAuthorized();

    // Texts are read in the display zone, not the local zone that sets the page's month. A text
    // that can't be resolved is the caller's mistake, so its message goes out as a 400.
    auto times = calendar::ResolveEventTimes(startText, endText, f.IsAllDay, *deps_.displayZone, now());
    if (!times) return Reply::jsonError(400, times.error().message);
    f.StartAt = times->start;
    f.EndAt = times->end;

    if (update) {
        if (Status st = store::UpdateCalendarEvent(*pool, id, f); !st) return st.error();
        announce(f.CalendarID, "update");
        // After a move from 4 to 9 both calendars are announced, as an account that shares only 4
        // would otherwise not hear that the event has left.
        if (previousCalendar != f.CalendarID) announce(previousCalendar, "update");
        return success();
    }
    auto made = store::CreateCalendarEvent(*pool, f, email);
    if (!made) return made.error();
    announce(f.CalendarID, "create");
    return created(*made);
}

Result<Reply> CalendarHandler::CreateEvent(http::Request& r) const { return writeEvent(r, false); }

Result<Reply> CalendarHandler::UpdateEvent(http::Request& r) const { return writeEvent(r, true); }

Result<Reply> CalendarHandler::DeleteEvent(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto id = queryInt(r, "id");
    if (!id) return invalidID();
    const std::shared_ptr<sql::Pool> pool = db();
    // Looked up before the delete, because the rights check and the announcement both need the
    // calendar, and the event can't tell it once it is gone.
    auto calendarID = store::GetCalendarIDForEvent(*pool, *id);
    if (!calendarID) return successPlain();  // nothing there: nothing to delete or announce
    if (!mayChange(*pool, *calendarID, email, Right::Delete)) return notAuthorized();
    if (Status st = store::DeleteCalendarEvent(*pool, *id); !st) return st.error();
    announce(*calendarID, "delete");
    return successPlain();
}

// Needs no rights check, as the calendar is created under the caller's own address.
Result<Reply> CalendarHandler::CreateCalendar(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members in(body.value);
    const std::string name = in.textOr("name");
    std::string color = in.textOr("color");
    if (!in.ok()) return invalidRequest();
    if (name.empty()) return Reply::jsonError(400, "Name required");
    if (auto over = store::tooLongFor("Name", name, store::kCalendarNameChars)) return Reply::jsonError(400, *over);
    // The default is filled in before the check, so it passes through the same validation as a
    // color that was sent.
    if (color.empty()) color = calendar::kDefaultColor;
    if (!calendar::ValidColor(color)) return Reply::jsonError(400, "Invalid color");
    auto id = store::CreateCalendar(*db(), email, name, color);
    if (!id) {
        // Only a duplicate is something the user can mend by choosing another name, so it gets a
        // 409 with a message; other errors are returned as they are.
        if (id.error().is(ErrorKind::Duplicate))
            return Reply::jsonError(409, "You already have a calendar named \"" + name + "\"");
        return id.error();
    }
    return created(*id);
}

// Only the owner may do this. CanDelete on a share covers the events in a calendar, not the
// calendar itself.
Result<Reply> CalendarHandler::DeleteCalendar(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto id = queryInt(r, "id");
    if (!id) return invalidID();
    const std::shared_ptr<sql::Pool> pool = db();
    if (!ownedBy(*pool, *id, email)) return notAuthorized();
    if (Status st = store::DeleteCalendar(*pool, *id); !st) return st.error();
    return successPlain();
}

Result<Reply> CalendarHandler::CalendarsAPI(http::Request& r) const {
    auto calendars = store::GetCalendars(*db(), auth::GetEmail(r));
    if (!calendars) {
        log::printf("[calendar] GetCalendars failed for {}: {}", auth::GetEmail(r), calendars.error().message);
        return Reply::json(200, ordered_json{{"error", kLoadCalendarsFailed}, {"calendars", ordered_json::array()}});
    }
    return Reply::json(200, ordered_json{{"calendars", listOrEmpty(*calendars)}});
}

// Only the owner may share, so a sharee can't pass a calendar on or widen their own rights.
Result<Reply> CalendarHandler::ShareCalendar(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members in(body.value);
    const int64_t calendarID = in.id("calendar_id");
    const std::string sharedWith = in.textOr("shared_with");
    store::ShareRights rights;
    rights.CanCreate = in.flag("can_create");
    rights.CanRead = in.flag("can_read");
    rights.CanUpdate = in.flag("can_update");
    rights.CanDelete = in.flag("can_delete");
    if (!in.ok()) return invalidRequest();
    if (calendarID == 0 || sharedWith.empty()) return Reply::jsonError(400, "Calendar ID and shared_with required");
    const std::shared_ptr<sql::Pool> pool = db();
    if (!ownedBy(*pool, calendarID, email)) return notAuthorized();
    if (Status st = store::ShareCalendar(*pool, calendarID, sharedWith, rights); !st) return st.error();
    return success();
}

Result<Reply> CalendarHandler::UnshareCalendar(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members in(body.value);
    const int64_t calendarID = in.id("calendar_id");
    const std::string sharedWith = in.textOr("shared_with");
    if (!in.ok()) return invalidRequest();
    const std::shared_ptr<sql::Pool> pool = db();
    auto owner = store::GetCalendarOwner(*pool, calendarID);
    // A sharee may leave a share; only the owner removes others'.
    if (!owner || (*owner != email && sharedWith != email)) return notAuthorized();
    if (Status st = store::UnshareCalendar(*pool, calendarID, sharedWith); !st) return st.error();
    return success();
}

Result<Reply> CalendarHandler::CalendarSharesAPI(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto id = queryInt(r, "id");
    if (!id) return invalidID();
    const std::shared_ptr<sql::Pool> pool = db();
    if (!ownedBy(*pool, *id, email)) return notAuthorized();
    auto shares = store::GetCalendarShares(*pool, *id);
    // With no shares, or when they can't be loaded, the reply has no users member at all.
    // Otherwise users is a list, or null when there are no candidates or their query fails.
    if (!shares || shares->empty()) return Reply::json(200, ordered_json{{"shares", ordered_json::array()}});
    auto users = store::GetSharableUsers(*pool, email);
    return Reply::json(200, ordered_json{{"shares", listOrEmpty(*shares)},
                                         {"users", users ? listOrNull(*users) : ordered_json(nullptr)}});
}

Result<Reply> CalendarHandler::UpdateCalendarSettings(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return bodyRefusal(body.status);
    Members in(body.value);
    const int64_t calendarID = in.id("calendar_id");
    const std::string colorOverride = in.textOr("color_override");
    // A body without is_enabled counts as enabled.
    const bool enabled = in.flag("is_enabled", true);
    if (!in.ok()) return invalidRequest();
    if (calendarID == 0) return Reply::jsonError(400, "Calendar ID required");
    // An empty override skips the color check and is handed to the store as it is.
    if (!colorOverride.empty() && !calendar::ValidColor(colorOverride)) return Reply::jsonError(400, "Invalid color");
    // Only the caller's own view changes, but of a calendar they may read: any other answers as
    // an unknown id does, so the answer tells nothing about which ids exist.
    const std::shared_ptr<sql::Pool> pool = db();
    auto owner = store::GetCalendarOwner(*pool, calendarID);
    // Only NoRows goes on to the 404 below; any other store error is returned, so an outage
    // doesn't look like a missing calendar. That is why mayChange and ownedBy, which turn failures
    // into a refusal, don't serve here.
    if (!owner && !owner.error().is(ErrorKind::NoRows)) return owner.error();
    bool readable = owner && *owner == email;
    if (owner && !readable) {
        auto share = store::GetCalendarShare(*pool, calendarID, email);
        if (!share) return share.error();
        readable = *share && (*share)->CanRead;
    }
    if (!readable) return Reply::jsonError(404, "Calendar not found");
    if (Status st = store::UpdateCalendarDisplaySettings(*pool, calendarID, email, colorOverride, enabled); !st)
        return st.error();
    return success();
}

// A failed query looks the same as having no candidates: an empty list.
Result<Reply> CalendarHandler::SharableUsersAPI(http::Request& r) const {
    auto users = store::GetSharableUsers(*db(), auth::GetEmail(r));
    return Reply::json(200, ordered_json{{"users", users ? listOrEmpty(*users) : ordered_json::array()}});
}

// Call this only after the store change has succeeded, since recipients may reload as soon as they
// hear of it.
void CalendarHandler::announce(int64_t calendarID, std::string action) const {
    if (!deps_.broadcast) return;
    // The task holds its own copies: it may outlive the handler.
    auto run = [store = deps_.store, send = deps_.broadcast, calendarID, action] {
        broadcastCalendarEventChange(*store->pool(), send, calendarID, action);
    };
    // The task gets a copy of run, so the original is still there to call below when there is no
    // group or it refuses. The stop token is ignored: an announcement that has begun runs to its
    // end.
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
    // The owner comes first and is skipped among the shares, so they hear once. With owner a and
    // shares for b, a and an empty address, the recipients are a and b. If the shares can't be
    // loaded, the owner is still told.
    std::vector<std::string> recipients{*owner};
    if (auto shares = store::GetCalendarShares(*pool, calendarID)) {
        for (const store::CalendarShare& s : *shares)
            if (!s.SharedWithEmail.empty() && s.SharedWithEmail != *owner) recipients.push_back(s.SharedWithEmail);
    }
    const nlohmann::json data{{"calendar_id", calendarID}, {"action", action}};
    for (const std::string& to : recipients) send(to, "calendar_event_changed", data);
    // The count is of the addresses handed to send, not of confirmed deliveries.
    log::printf("[calendar] Broadcast calendar_event_changed ({}) to {} users for calendar {}", action,
                recipients.size(), calendarID);
}

}  // namespace qv::web
