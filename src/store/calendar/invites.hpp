// Meeting invitations found in mail (`message_invites`), the account's answer to each, the
// one-per-message probe records (`app_meta`), the "Invites" calendar and the events that
// mirror answered invitations in it.
//
// Plain functions on the caller's pool and thread, single statements, no locks and no
// transactions. Texts are written as valid UTF-8 and cut, on a character boundary, to their
// MariaDB/MySQL column's length, so a write that succeeds on one store succeeds on the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ics/ics.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The stored invitation of one message with the account's own answer.
struct MessageInvite {
    int64_t ID = 0;
    std::string Email;  // never serialised
    int64_t MessageID = 0;
    std::string Method;
    std::string UID;
    int64_t Sequence = 0;
    std::string RecurrenceID;
    std::string Summary;
    std::string Location;
    std::string Description;
    std::string OrganizerEmail;
    std::string OrganizerName;
    std::vector<calendar::ics::Attendee> Attendees;
    Time StartAt = zeroTime();
    Time EndAt = zeroTime();
    bool AllDay = false;
    std::string RRule;
    std::string Status;
    std::string RSVPStatus;  // "", "accepted", "tentative" or "declined"
    Time RepliedAt = zeroTime();
};

// The invitation of the account's message; nullopt without error when none is stored.
Result<std::optional<MessageInvite>> GetInviteForMessage(sql::Pool& db, std::string_view email, int64_t messageID);

// The account's latest answered (accepted or tentative) invitation of the meeting, cancellations
// left out; none without error.
Result<std::optional<MessageInvite>> GetAnsweredInvite(sql::Pool& db, std::string_view email, std::string_view uid,
                                                       std::string_view recurrenceID);

// Writes the message's invitation, overwriting every field read from the calendar part of an
// existing row; the answer (rsvp_status, replied_at) is kept.
Status UpsertInviteForMessage(sql::Pool& db, std::string_view email, int64_t messageID, const calendar::ics::Event& ev);

// Records the account's answer; no row is not an error.
Status SetInviteRSVP(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view status, Time at);

struct CalendarAttachment {
    std::string Content;  // empty when the message has none
    std::string Method;   // from the content id "METHOD:<m>", upper-case
};
// The message's first own stored text/calendar part (lowest id) for that account.
Result<CalendarAttachment> GetCalendarAttachmentForMessage(sql::Pool& db, std::string_view email, int64_t messageID);

// The id of the account's "Invites" calendar (#10b981), made on first use; a concurrent maker's
// row is found again.
Result<int64_t> EnsureInvitesCalendar(sql::Pool& db, std::string_view email);

// The key under which an answered invitation's event is kept: "INVITE:" + uid [+ "|" + rid].
std::string inviteEventKey(std::string_view uid, std::string_view recurrenceID);

struct MirroredEvent {
    std::string Title, Description, Location;
    Time StartAt, EndAt;
    bool AllDay = false;
};
// Creates or updates the calendar's event under the invitation's key; the event's id.
Result<int64_t> UpsertCalendarEventByUID(sql::Pool& db, int64_t calendarID, std::string_view uid,
                                         std::string_view recurrenceID, const MirroredEvent& ev,
                                         std::string_view account);
Status DeleteCalendarEventByUID(sql::Pool& db, int64_t calendarID, std::string_view uid, std::string_view recurrenceID);

// The event mirroring the meeting in the account's Invites calendar, when there is one.
struct InviteEventState {
    int64_t ID = 0;
    int64_t CalendarID = 0;
    std::string Status;  // kEventCancelled (store/calendar/events.hpp) or empty
};
Result<std::optional<InviteEventState>> FindInviteEvent(sql::Pool& db, std::string_view email, std::string_view uid,
                                                        std::string_view recurrenceID);
// Marks the event cancelled (its organizer cancelled the meeting); a missing id is success.
Status CancelCalendarEvent(sql::Pool& db, int64_t eventID);

// Whether the account's message was probed over IMAP already (any record, whatever it says; a
// failed read counts as not probed).
bool ProbeBlocked(sql::Pool& db, std::string_view email, int64_t messageID);
// Records the probe ("1" found, "0" not) unless one is recorded; failures are ignored.
void MarkProbed(sql::Pool& db, std::string_view email, int64_t messageID, bool found);

// The invitation's JSON form (the invitation API's `invite`).
void writeJSON(std::string& out, const MessageInvite& inv);

}  // namespace qv::store
