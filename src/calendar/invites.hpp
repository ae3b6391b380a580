// Invitations found in mail: reading a message's calendar part (stored with the message, or,
// when asked to, fetched again over IMAP) into the store, the one-time probe of mail that only
// looks like an invitation, and the small rules of answering one.
//
// Runs on the caller's thread with the caller's pool; IMAP goes through the given warm
// sessions (the environment's connector). Failures on the way are logged with "[invite]" and
// end in no invitation, so showing a message never fails because of its calendar part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/calendar/invites.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::config {
class Config;
}
namespace qv::mail::sync {
class WarmSessions;
}

namespace qv::calendar {

struct CalendarPart {
    std::string Text;
    std::string Method;  // the part's Content-Type method parameter, upper-case; may be empty
};
// The first text/calendar part of a raw message, in document order.
std::optional<CalendarPart> extractCalendarPart(std::string_view raw);

// The message's stored invitation; else one read from its stored calendar part; else, only
// with force, a password and sessions, one read from the message fetched over IMAP (its part
// then stored as "invite.ics"). Errors: "GetInviteForMessage: …", "DumpMessageRaw: …",
// "upsert invite: …"; nullopt without error when there is no invitation.
Result<std::optional<store::MessageInvite>> EnsureMessageInvite(sql::Pool& db, mail::sync::WarmSessions* sessions,
                                                                std::string_view email, std::string_view password,
                                                                int64_t messageID, bool force);

// Whether lower-cased mail text holds a word or a meeting-service link path of invitations.
bool hasProbeTrigger(std::string_view lowered);

// The invitation of the account's message for display or an answer. Needs the account and its
// password (else none). With probe, mail that looks like an invitation but has no stored part
// is fetched over IMAP once per account and message, ever.
std::optional<store::MessageInvite> loadInvite(sql::Pool& db, const config::Config& cfg,
                                               mail::sync::WarmSessions* sessions, std::string_view email,
                                               int64_t messageID, bool probe);

// What an organizer's cancellation did to the meeting's event in the account's calendar.
struct CancelOutcome {
    int64_t EventID = 0;     // the cancelled event, still in the Invites calendar; 0: none
    int64_t CalendarID = 0;  // its calendar
    bool Changed = false;    // marked cancelled by this call
};
// A CANCEL counts when it comes from the organizer of a meeting the account accepted or
// tentatively accepted: the same UID and recurrence id, a SEQUENCE not lower than the answered
// invitation's, the same organizer address (any letter case), and the message sent from that
// address. The mirrored event is then marked cancelled. Anything else changes nothing and gives
// an empty outcome; store failures are logged with "[invite]".
CancelOutcome applyCancel(sql::Pool& db, std::string_view email, const store::MessageInvite& cancel,
                          std::string_view sender);

// "accepted", "declined", "tentative" from the answer words (trimmed, any case); else empty.
std::string statusFromAction(std::string_view action);

// The mirrored event's description: the attendee list, an empty line, then the invitation's.
std::string inviteEventDescription(const store::MessageInvite& inv);

}  // namespace qv::calendar
