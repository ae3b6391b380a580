/*
 * Finds the meeting invitation in a message, keeps it in the store and applies cancellations to
 * the calendar. EnsureMessageInvite tries the stored invite first, then a stored calendar
 * attachment, then, when forced, the raw message. loadInvite calls it unforced, and a second time
 * forced only if probing is asked for, the message text holds a trigger and the probe is not
 * blocked. applyCancel works on an invite already read, and the last two functions shape an
 * answer's status and an event's description.
 */
#include "calendar/invites.hpp"

#include <array>

#include "calendar/ics/ics.hpp"
#include "config/config.hpp"
#include "mail/mime/body.hpp"
#include "mail/sync/body_fetch.hpp"
#include "store/accounts.hpp"
#include "store/calendar/events.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/messages.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::calendar {

namespace {

// Words of invitation mail, and the join or invite link paths of widely used meeting, webinar
// and team-chat services: such mail may carry its calendar part in a form the first read
// missed. Matched against lower-cased text.
constexpr std::array<std::string_view, 18> kProbeTriggers{
    "invitation",
    "invited",
    "updated meeting",
    "updated event",
    "canceled",
    "cancelled",
    "declined:",
    "accepted:",
    "tentative:",
    "zoom.us/j/",
    "meet.google.com/",
    "teams.microsoft.com/l/meetup-join",
    "webex.com/meet",
    "gotomeeting.com/join",
    "whereby.com/",
    "bluejeans.com/",
    "slack.com/archives/",
    "discord.gg/",
};

constexpr size_t kProbeBodyBytes = 512 * 1024;

// A failed read is not passed on as an error: the invite was written just before, and a later call
// can find it with its first lookup.
Result<std::optional<store::MessageInvite>> readBack(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto got = store::GetInviteForMessage(db, email, messageID);
    if (!got) return std::optional<store::MessageInvite>();  // a failing read-back gives none
    return std::move(*got);
}

}  // namespace

std::optional<CalendarPart> extractCalendarPart(std::string_view raw) {
    mail::mime::ParsedBody parsed = mail::mime::parseEmailBody(raw);
    for (auto& part : parsed.Attachments) {
        if (!text::equalFoldASCII(part.ContentType, "text/calendar")) continue;
        // The method is looked for in ContentID, as "METHOD:REQUEST", the form EnsureMessageInvite
        // also stores. Any other content id is cleared, which lets ParseCalendar use the METHOD
        // line of the calendar itself.
        std::string method = text::toUpperASCII(text::trimSpace(part.ContentID));
        if (text::startsWith(method, "METHOD:")) method = text::trimSpace(method.substr(7));
        else method.clear();
        return CalendarPart{std::move(part.Data), std::move(method)};
    }
    return std::nullopt;
}

// An empty result means there is no invitation to show; an error means the first lookup, the
// download or the final write failed. Trouble with the stored attachment is only logged, so a
// forced call can still go on to the raw message.
Result<std::optional<store::MessageInvite>> EnsureMessageInvite(sql::Pool& db, mail::sync::WarmSessions* sessions,
                                                                std::string_view email, std::string_view password,
                                                                int64_t messageID, bool force) {
    using Found = std::optional<store::MessageInvite>;
    auto stored = store::GetInviteForMessage(db, email, messageID);
    if (!stored) return Error("GetInviteForMessage: " + stored.error().message);
    if (*stored) return std::move(*stored);

    auto att = store::GetCalendarAttachmentForMessage(db, email, messageID);
    if (!att) {
        log::printf("[invite] {}: GetCalendarAttachmentForMessage msg {}: {}", email, messageID, att.error().message);
    } else if (!att->Content.empty()) {
        auto ev = ics::ParseCalendar(att->Content, att->Method);
        if (!ev) {
            log::printf("[invite] {}: parse stored calendar msg {}: {}", email, messageID, ev.error().message);
        } else if (Status s = store::UpsertInviteForMessage(db, email, messageID, *ev); !s) {
            log::printf("[invite] {}: upsert from stored attachment msg {}: {}", email, messageID, s.error().message);
        } else {
            return readBack(db, email, messageID);
        }
    }

    if (!force || password.empty() || !sessions) return Found();
    auto raw = mail::sync::DumpMessageRaw(db, *sessions, email, password, messageID);
    if (!raw) return Error("DumpMessageRaw: " + raw.error().message);
    auto part = extractCalendarPart(*raw);
    if (!part) return Found();
    auto ev = ics::ParseCalendar(part->Text, part->Method);
    if (!ev) {
        log::printf("[invite] {}: parse calendar msg {}: {}", email, messageID, ev.error().message);
        return Found();
    }
    // Losing the attachment copy is only logged, since the invite written below is what gets
    // returned; failing to write that one is an error.
    if (auto id = store::InsertAttachment(db, email, messageID, "invite.ics", "text/calendar", "METHOD:" + ev->Method,
                                          part->Text);
        !id)
        log::printf("[invite] {}: store ics attachment msg {}: {}", email, messageID, id.error().message);
    if (Status s = store::UpsertInviteForMessage(db, email, messageID, *ev); !s)
        return Error("upsert invite: " + s.error().message);
    return readBack(db, email, messageID);
}

// Expects lower-cased text, like the triggers themselves. They match anywhere, even inside a word:
// "uninvited" counts as "invited".
bool hasProbeTrigger(std::string_view lowered) {
    for (auto t : kProbeTriggers)
        if (lowered.find(t) != std::string_view::npos) return true;
    return false;
}

std::optional<store::MessageInvite> loadInvite(sql::Pool& db, const config::Config& cfg,
                                               mail::sync::WarmSessions* sessions, std::string_view email,
                                               int64_t messageID, bool probe) {
    auto user = store::GetUser(db, email);
    if (!user || !*user) return std::nullopt;
    auto password = cfg.DecryptPassword((*user)->EncryptedPassword);
    if (!password) return std::nullopt;

    auto found = EnsureMessageInvite(db, sessions, email, *password, messageID, false);
    // An error here does not end the call: with probe set, the raw message may still give the
    // invite.
    if (!found) log::printf("[invite] {}: ensure msg {}: {}", email, messageID, found.error().message);
    else if (*found) return std::move(*found);
    if (!probe) return std::nullopt;

    // The words stand near the top of such mail: a bounded part of each body is enough, and a
    // huge message costs no more to open than the page shows of it.
    auto msg = store::GetMessage(db, email, messageID, kProbeBodyBytes);
    if (!msg || !*msg) return std::nullopt;
    const std::string lowered = text::toLowerASCII((*msg)->Subject + "\n" + (*msg)->BodyHTML + "\n" + (*msg)->BodyText);
    // The text test comes first, so ProbeBlocked is asked only about mail that holds a trigger.
    if (!hasProbeTrigger(lowered) || store::ProbeBlocked(db, email, messageID)) return std::nullopt;
    auto probed = EnsureMessageInvite(db, sessions, email, *password, messageID, true);
    const bool ok = probed && *probed;
    // Runs before the error return, so that a failed download is recorded as a probe too, with ok
    // false.
    store::MarkProbed(db, email, messageID, ok);
    if (!probed) {
        log::printf("[invite] {}: probe msg {}: {}", email, messageID, probed.error().message);
        return std::nullopt;
    }
    return std::move(*probed);
}

CancelOutcome applyCancel(sql::Pool& db, std::string_view email, const store::MessageInvite& cancel,
                          std::string_view sender) {
    CancelOutcome out;
    // Empty organizer addresses are turned away here because sameAddress would find two of them
    // equal.
    if (cancel.Method != "CANCEL" || cancel.UID.empty() || cancel.OrganizerEmail.empty()) return out;
    const auto sameAddress = [](std::string_view a, std::string_view b) {
        return text::toLower(text::trimSpace(a)) == text::toLower(text::trimSpace(b));
    };
    if (!sameAddress(cancel.OrganizerEmail, sender)) return out;
    auto answered = store::GetAnsweredInvite(db, email, cancel.UID, cancel.RecurrenceID);
    if (!answered) {
        log::printf("[invite] {}: answered invite of msg {}: {}", email, cancel.MessageID, answered.error().message);
        return out;
    }
    // The cancel must match an invitation the user answered, come from the same organizer and not
    // be an older revision: after an answer to sequence 2, a cancel with 1 is ignored and one with
    // 2 goes on.
    if (!*answered || !sameAddress((*answered)->OrganizerEmail, cancel.OrganizerEmail) ||
        cancel.Sequence < (*answered)->Sequence)
        return out;
    auto event = store::FindInviteEvent(db, email, cancel.UID, cancel.RecurrenceID);
    if (!event) {
        log::printf("[invite] {}: invite event of msg {}: {}", email, cancel.MessageID, event.error().message);
        return out;
    }
    if (!*event) return out;
    // An event already cancelled is not written again; its ids are still returned, without Changed
    // being set here.
    if ((*event)->Status != store::kEventCancelled) {
        if (Status st = store::CancelCalendarEvent(db, (*event)->ID); !st) {
            log::printf("[invite] {}: cancel event of msg {}: {}", email, cancel.MessageID, st.error().message);
            return out;
        }
        out.Changed = true;
    }
    out.EventID = (*event)->ID;
    out.CalendarID = (*event)->CalendarID;
    return out;
}

// Case and surrounding blanks do not matter: " Accept " gives "accepted". Any other word gives an
// empty text, which tells it from an answer.
std::string statusFromAction(std::string_view action) {
    const std::string a = text::toLower(text::trimSpace(action));
    if (a == "accept" || a == "accepted") return "accepted";
    if (a == "decline" || a == "declined") return "declined";
    if (a == "tentative") return "tentative";
    return {};
}

// Puts one line per attendee before the description; an attendee without a name shows the address
// twice. With no attendees the description is returned as it is.
std::string inviteEventDescription(const store::MessageInvite& inv) {
    if (inv.Attendees.empty()) return inv.Description;
    std::string out = "Attendees:\n";
    for (const auto& a : inv.Attendees) out += "- " + (a.Name.empty() ? a.Email : a.Name) + " <" + a.Email + ">\n";
    out += "\n";
    out += inv.Description;
    return out;
}

}  // namespace qv::calendar
