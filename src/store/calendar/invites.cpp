/*
 * Stores each message's invitation as a row of message_invites and mirrors meetings as events in
 * the account's Invites calendar. An invitation goes in through UpsertInviteForMessage, gets its
 * answer from SetInviteRSVP, comes back through readInvite and leaves as JSON through writeJSON.
 * The mirrored event is tied to its meeting only by the text inviteEventKey builds, kept in the
 * event's recurrence_rule, so the functions that write, find or delete it by meeting must all
 * build the key there. The calendar has to exist before an event is written, which is why
 * EnsureInvitesCalendar supplies the calendar id. Probe records sit apart in app_meta under
 * probeKey.
 */
#include "store/calendar/invites.hpp"

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/calendar/events.hpp"
#include "store/column_text.hpp"
#include "store/exec_status.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// The MariaDB/MySQL column lengths (characters) of message_invites and calendar_events.
constexpr size_t kMethodChars = 16, kUIDChars = 512, kRecurrenceChars = 64, kSummaryChars = 512, kLocationChars = 512,
                 kOrganizerChars = 255, kRRuleChars = 512, kStatusChars = 32, kEventKeyChars = 512;
// The limit given to columnText for texts without a length above: the description, and the
// attendee fields, which end up inside one JSON text.
constexpr size_t kUnlimited = 0;

// A zero time is bound as an empty value and readInvite turns an absent column back into zeroTime,
// so an unset time survives being stored and read.
sql::Value optionalTime(Time t) { return isZero(t) ? sql::Value() : sql::Value(t); }

// Serves both the stored attendees column and the API's JSON, so a key renamed here changes both,
// and parseAttendees must follow. The email is written even when empty; the other fields are left
// out. An attendee with only the role CHAIR becomes {"email":"","role":"CHAIR"}.
void writeAttendee(json::Writer& w, const calendar::ics::Attendee& a) {
    w.beginObject().key("email").string(a.Email);
    if (!a.Name.empty()) w.key("name").string(a.Name);
    if (!a.Role.empty()) w.key("role").string(a.Role);
    if (!a.PartStat.empty()) w.key("partstat").string(a.PartStat);
    w.endObject();
}

// An empty list is stored as the JSON text null, not as []. parseAttendees accepts arrays only, so
// it reads back as an empty list.
std::string attendeesJSON(const std::vector<calendar::ics::Attendee>& list) {
    std::string out;
    json::Writer w(out);
    if (list.empty()) {
        w.null();
        return out;
    }
    w.beginArray();
    for (const auto& a : list) writeAttendee(w, a);
    w.endArray();
    return out;
}

// A stored list that does not read gives none, without error.
std::vector<calendar::ics::Attendee> parseAttendees(std::string_view text) {
    std::vector<calendar::ics::Attendee> out;
    if (text.empty()) return out;
    // The false argument turns exceptions off: malformed text comes back as a discarded value,
    // which the next test catches.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return out;
    // A key that is absent or holds something other than a string reads as empty, which restores
    // the fields writeAttendee left out.
    auto str = [](const nlohmann::json& o, const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& o : doc) {
        // One element of the wrong type is passed over and the rest of the list is still used.
        if (!o.is_object()) continue;
        // Filled by position, so the order must stay that of the Attendee fields: email, name,
        // role, part status.
        out.push_back({str(o, "email"), str(o, "name"), str(o, "role"), str(o, "partstat")});
    }
    return out;
}

// Message 42 gives "invite_probe:", the account, then ":42". ProbeBlocked and MarkProbed must
// share this form; with another one, records already stored would no longer be found and their
// messages would count as not probed.
std::string probeKey(std::string_view email, int64_t messageID) {
    return "invite_probe:" + std::string(email) + ":" + std::to_string(messageID);
}

}  // namespace

namespace {

// The order must match the scan in readInvite column by column. The trailing space lets callers
// append their WHERE clause directly.
constexpr const char* kInviteColumns =
    "SELECT id, email, message_id, method, uid, sequence, recurrence_id, summary, location, description, "
    "organizer_email, organizer_name, attendees, start_at, end_at, is_all_day, rrule, status, rsvp_status, "
    "replied_at FROM message_invites ";

// The first row of a query over kInviteColumns; none without error when there is no row.
Result<std::optional<MessageInvite>> readInvite(Result<sql::Row> row) {
    // Separates "no row" from a real failure. The row may be dereferenced only after both tests
    // below have passed.
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) return std::optional<MessageInvite>();
    MessageInvite m;
    // These columns may be NULL, so they are scanned into optionals and then given the plain empty
    // or zero value that MessageInvite uses for "absent".
    std::optional<std::string> description, attendees;
    std::optional<Time> start, end, replied;
    if (Status s = row->scan(m.ID, m.Email, m.MessageID, m.Method, m.UID, m.Sequence, m.RecurrenceID, m.Summary,
                             m.Location, description, m.OrganizerEmail, m.OrganizerName, attendees, start, end,
                             m.AllDay, m.RRule, m.Status, m.RSVPStatus, replied);
        !s)
        return s.error();
    m.Description = description.value_or("");
    m.Attendees = parseAttendees(attendees.value_or(""));
    m.StartAt = start.value_or(zeroTime());
    m.EndAt = end.value_or(zeroTime());
    m.RepliedAt = replied.value_or(zeroTime());
    return std::optional<MessageInvite>(std::move(m));
}

}  // namespace

// Should the message have more than one row, the lowest id wins, so repeated reads agree.
Result<std::optional<MessageInvite>> GetInviteForMessage(sql::Pool& db, std::string_view email, int64_t messageID) {
    return readInvite(db.queryRow(
        std::string(kInviteColumns) + "WHERE email = ? AND message_id = ? ORDER BY id LIMIT 1", email, messageID));
}

// An empty recurrenceID is compared like any other value: it finds only rows stored with an empty
// one, not the answers to single occurrences. Two answers given at the same time are settled by
// the higher id.
Result<std::optional<MessageInvite>> GetAnsweredInvite(sql::Pool& db, std::string_view email, std::string_view uid,
                                                       std::string_view recurrenceID) {
    return readInvite(db.queryRow(std::string(kInviteColumns) +
                                      "WHERE email = ? AND uid = ? AND recurrence_id = ? AND method <> 'CANCEL' "
                                      "AND rsvp_status IN ('accepted', 'tentative') ORDER BY replied_at DESC, id DESC "
                                      "LIMIT 1",
                                  email, uid, recurrenceID));
}

// Inserts, or rewrites the row that a unique key reports as a duplicate. rsvp_status and
// replied_at appear in neither column list, which is what preserves an earlier answer when the
// message is read again. A column added to the insert needs its own VALUES() assignment too, or
// existing rows keep the old value.
Status UpsertInviteForMessage(sql::Pool& db, std::string_view email, int64_t messageID,
                              const calendar::ics::Event& ev) {
    // The texts are put through columnText before they are serialised, so attendeesJSON works on
    // valid UTF-8 and the finished JSON is never cut in the middle.
    std::vector<calendar::ics::Attendee> attendees;
    attendees.reserve(ev.Attendees.size());
    for (const auto& a : ev.Attendees)
        attendees.push_back({columnText(a.Email, kUnlimited), columnText(a.Name, kUnlimited),
                             columnText(a.Role, kUnlimited), columnText(a.PartStat, kUnlimited)});
    // Sequence is an INT column on MariaDB/MySQL.
    const int64_t sequence = std::clamp<int64_t>(ev.Sequence, INT32_MIN, INT32_MAX);
    // Bound by position: the order is that of the column list in the INSERT below, one value for
    // each of its 17 placeholders.
    const sql::Value args[] = {
        email,
        messageID,
        columnText(ev.Method, kMethodChars),
        columnText(ev.UID, kUIDChars),
        sequence,
        columnText(ev.RecurrenceID, kRecurrenceChars),
        columnText(ev.Summary, kSummaryChars),
        columnText(ev.Location, kLocationChars),
        columnText(ev.Description, kUnlimited),
        columnText(ev.OrganizerEmail, kOrganizerChars),
        columnText(ev.OrganizerName, kOrganizerChars),
        attendeesJSON(attendees),
        optionalTime(ev.StartAt),
        optionalTime(ev.EndAt),
        ev.AllDay,
        columnText(ev.RRule, kRRuleChars),
        columnText(ev.Status, kStatusChars),
    };
    return detail::execStatus(db.execArgs(
        "INSERT INTO message_invites (email, message_id, method, uid, sequence, recurrence_id, summary, location, "
        "description, organizer_email, organizer_name, attendees, start_at, end_at, is_all_day, rrule, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE method = VALUES(method), "
        "uid = VALUES(uid), sequence = VALUES(sequence), recurrence_id = VALUES(recurrence_id), "
        "summary = VALUES(summary), location = VALUES(location), description = VALUES(description), "
        "organizer_email = VALUES(organizer_email), organizer_name = VALUES(organizer_name), "
        "attendees = VALUES(attendees), start_at = VALUES(start_at), end_at = VALUES(end_at), "
        "is_all_day = VALUES(is_all_day), rrule = VALUES(rrule), status = VALUES(status)",
        args));
}

// The status is stored as given, without a check. GetAnsweredInvite looks for exactly 'accepted'
// and 'tentative', so callers must use those spellings. A later answer replaces both the earlier
// one and its time.
Status SetInviteRSVP(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view status, Time at) {
    return detail::execStatus(
        db.exec("UPDATE message_invites SET rsvp_status = ?, replied_at = ? WHERE email = ? AND message_id = ?", status,
                at, email, messageID));
}

// The iCalendar method travels in the attachment's content_id. No matching attachment gives an
// empty result, not an error.
Result<CalendarAttachment> GetCalendarAttachmentForMessage(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto row = db.queryRow(
        "SELECT content, COALESCE(content_id, '') FROM attachments WHERE email = ? AND message_id = ? "
        "AND content_type = 'text/calendar' ORDER BY id LIMIT 1",
        email, messageID);
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    CalendarAttachment out;
    if (!found) return out;
    // The content may be NULL even though the row exists; Content then stays empty while Method is
    // still filled in.
    std::optional<sql::Bytes> content;
    std::string cid;
    if (Status s = row->scan(content, cid); !s) return s.error();
    if (content) out.Content = std::move(content->data);
    // Trimming and upper-casing come first so that the prefix test works in any case: "
    // method:request " becomes "METHOD:REQUEST", and dropping its 7 leading characters leaves
    // "REQUEST". Without the prefix, the whole upper-cased id is taken as the method.
    std::string method = text::toUpperASCII(text::trimSpace(cid));
    if (text::startsWith(method, "METHOD:")) method.erase(0, 7);
    out.Method = std::move(method);
    return out;
}

// Looks the calendar up, inserts it when absent, and looks again if the insert fails.
Result<int64_t> EnsureInvitesCalendar(sql::Pool& db, std::string_view email) {
    auto find = [&]() -> Result<std::optional<int64_t>> {
        auto row = db.queryRow("SELECT id FROM calendars WHERE email = ? AND name = 'Invites'", email);
        auto [found, st] = detail::foundRow(row);
        if (!st) return st.error();
        if (!found) return std::optional<int64_t>();
        auto id = row->int64(0);
        if (!id) return id.error();
        return std::optional<int64_t>(*id);
    };
    auto existing = find();
    if (!existing) return existing.error();
    // Two layers: the outer result says whether the query worked, the inner optional whether a
    // calendar was found.
    if (*existing) return **existing;
    auto ins = db.exec("INSERT INTO calendars (email, name, color) VALUES (?, 'Invites', '#10b981')", email);
    if (ins) return ins->lastInsertId;
    auto again = find();  // another request made it at the same moment
    if (again && *again) return **again;
    // When the second lookup finds nothing either, the caller gets the insert's error, which is
    // the actual cause.
    return ins.error();
}

// Uid "abc" gives "INVITE:abc", and with recurrence id "r1" it gives "INVITE:abc|r1", so one
// occurrence has its own event beside the series. The cut applies to the whole key, prefix
// included. Since lookups build the key here as well, a shortened key still matches the stored
// one.
std::string inviteEventKey(std::string_view uid, std::string_view recurrenceID) {
    std::string key = "INVITE:" + std::string(uid);
    if (!recurrenceID.empty()) key += "|" + std::string(recurrenceID);
    return columnText(key, kEventKeyChars);
}

// Looks for the event first, then inserts or updates by id. The update leaves calendar_id,
// recurrence_rule, created_by and status as they were; account is used only for a new event.
Result<int64_t> UpsertCalendarEventByUID(sql::Pool& db, int64_t calendarID, std::string_view uid,
                                         std::string_view recurrenceID, const MirroredEvent& ev,
                                         std::string_view account) {
    const std::string key = inviteEventKey(uid, recurrenceID);
    const std::string title = columnText(ev.Title, kSummaryChars), location = columnText(ev.Location, kLocationChars),
                      description = columnText(ev.Description, kUnlimited);
    // If several events share the key, the lowest id is the one kept up to date; FindInviteEvent
    // picks by the same order.
    auto row =
        db.queryRow("SELECT id FROM calendar_events WHERE calendar_id = ? AND recurrence_rule = ? ORDER BY id LIMIT 1",
                    calendarID, key);
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) {
        auto ins = db.exec(
            "INSERT INTO calendar_events (calendar_id, title, description, location, start_at, end_at, is_all_day, "
            "recurrence_rule, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            calendarID, title, description, location, ev.StartAt, ev.EndAt, ev.AllDay, key, account);
        if (!ins) return ins.error();
        return ins->lastInsertId;
    }
    auto id = row->int64(0);
    if (!id) return id.error();
    auto upd = db.exec(
        "UPDATE calendar_events SET title = ?, description = ?, location = ?, start_at = ?, end_at = ?, is_all_day = ?, "
        "updated_at = NOW() WHERE id = ?",
        title, description, location, ev.StartAt, ev.EndAt, ev.AllDay, *id);
    if (!upd) return upd.error();
    return *id;
}

// Removes every event under the key in this calendar, not just the lowest id that the upsert works
// on.
Status DeleteCalendarEventByUID(sql::Pool& db, int64_t calendarID, std::string_view uid,
                                std::string_view recurrenceID) {
    return detail::execStatus(db.exec("DELETE FROM calendar_events WHERE calendar_id = ? AND recurrence_rule = ?",
                                      calendarID, inviteEventKey(uid, recurrenceID)));
}

// Goes by account and calendar name, so the caller needs no calendar id and a mere lookup does not
// create the calendar.
Result<std::optional<InviteEventState>> FindInviteEvent(sql::Pool& db, std::string_view email, std::string_view uid,
                                                        std::string_view recurrenceID) {
    auto row = db.queryRow(
        "SELECT e.id, e.calendar_id, e.status FROM calendar_events e JOIN calendars c ON c.id = e.calendar_id "
        "WHERE c.email = ? AND c.name = 'Invites' AND e.recurrence_rule = ? ORDER BY e.id LIMIT 1",
        email, inviteEventKey(uid, recurrenceID));
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) return std::optional<InviteEventState>();
    InviteEventState e;
    if (Status s = row->scan(e.ID, e.CalendarID, e.Status); !s) return s.error();
    return std::optional<InviteEventState>(std::move(e));
}

// The row stays and only its status changes: GetCalendarEvents still lists the event, while
// CountTodaysUpcomingEvents, which counts empty statuses only, drops it.
Status CancelCalendarEvent(sql::Pool& db, int64_t eventID) {
    return detail::execStatus(
        db.exec("UPDATE calendar_events SET status = ?, updated_at = NOW() WHERE id = ?", kEventCancelled, eventID));
}

// A missing row arrives as an error just as a failed query does, so one conversion to bool covers
// both. The stored value is not looked at.
bool ProbeBlocked(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto row = db.queryRow("SELECT v FROM app_meta WHERE k = ?", probeKey(email, messageID));
    return static_cast<bool>(row);
}

// INSERT IGNORE keeps the first record: after a "0", a later call with found true leaves the "0"
// in place.
void MarkProbed(sql::Pool& db, std::string_view email, int64_t messageID, bool found) {
    (void)db.exec("INSERT IGNORE INTO app_meta (k, v) VALUES (?, ?)", probeKey(email, messageID), found ? "1" : "0");
}

// Optional texts are left out when empty, while method, uid, summary and organizer_email are
// written even then. The three times are also written when unset, as the formatted zero time, so
// readers must test for that value and not for a missing key.
void writeJSON(std::string& out, const MessageInvite& m) {
    json::Writer w(out);
    w.beginObject();
    w.key("id").number(m.ID).key("message_id").number(m.MessageID);
    w.key("method").string(m.Method).key("uid").string(m.UID).key("sequence").number(m.Sequence);
    if (!m.RecurrenceID.empty()) w.key("recurrence_id").string(m.RecurrenceID);
    w.key("summary").string(m.Summary);
    if (!m.Location.empty()) w.key("location").string(m.Location);
    if (!m.Description.empty()) w.key("description").string(m.Description);
    w.key("organizer_email").string(m.OrganizerEmail);
    if (!m.OrganizerName.empty()) w.key("organizer_name").string(m.OrganizerName);
    // No attendees means no key here, unlike the stored column, which holds null.
    if (!m.Attendees.empty()) {
        w.key("attendees").beginArray();
        for (const auto& a : m.Attendees) writeAttendee(w, a);
        w.endArray();
    }
    w.key("start_at").string(formatRFC3339(m.StartAt)).key("end_at").string(formatRFC3339(m.EndAt));
    w.key("all_day").boolean(m.AllDay);
    if (!m.RRule.empty()) w.key("rrule").string(m.RRule);
    if (!m.Status.empty()) w.key("status").string(m.Status);
    if (!m.RSVPStatus.empty()) w.key("rsvp_status").string(m.RSVPStatus);
    w.key("replied_at").string(formatRFC3339(m.RepliedAt));
    w.endObject();
}

}  // namespace qv::store
