/*
 * Loads the calendar invitation of a message, applies cancellations and answers invitations. RSVP
 * first gathers what can refuse the request, then records the status, updates the calendar, mails
 * the organizer and files the sent copy, in that order. Once recording starts, a failed step is
 * logged and the later ones still run where they can, without undoing earlier ones. Sent copies
 * may outlive their request, so they are counted in sentCopies_, which the destructor waits on.
 */
#include "web/invite_handlers.hpp"

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "calendar/ics/ics.hpp"
#include "calendar/invites.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "mail/outbox/message.hpp"
#include "mail/writeback/append_sent.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

std::string_view subjectPrefix(std::string_view status) {
    if (status == "accepted") return "Accepted: ";
    if (status == "declined") return "Declined: ";
    // Whatever is neither accepted nor declined counts as tentative; RSVP has already turned away
    // actions that give no status.
    return "Tentative: ";
}

// UID, Sequence and RecurrenceID let the organizer's calendar match the reply to the right meeting
// and, in a series, to the right occurrence. The attendee and the answer are not set here;
// BuildReply takes them as arguments.
calendar::ics::Event replyEvent(const store::MessageInvite& inv) {
    calendar::ics::Event ev;
    ev.UID = inv.UID;
    ev.Sequence = inv.Sequence;
    ev.RecurrenceID = inv.RecurrenceID;
    ev.Summary = inv.Summary;
    ev.Location = inv.Location;
    ev.OrganizerEmail = inv.OrganizerEmail;
    ev.OrganizerName = inv.OrganizerName;
    ev.StartAt = inv.StartAt;
    ev.EndAt = inv.EndAt;
    return ev;
}

Reply jsonReply(const nlohmann::ordered_json& body) { return Reply::json(200, body); }

}  // namespace

bool isPlainAddress(std::string_view a) {
    if (a.empty()) return false;
    // Read as unsigned, since with a signed char the bytes of non-ASCII letters would be negative
    // and fail the test against 0x20.
    for (unsigned char c : a) {
        if (c <= 0x20 || c == 0x7F || c == ',' || c == '<' || c == '>' || c == ';' || c == '"') return false;
    }
    return a.find('@') != std::string_view::npos;
}

InviteHandler::InviteHandler(InviteDeps deps)
    : deps_(std::move(deps)), sentCopies_(std::make_shared<util::PendingTasks>()) {}

InviteHandler::~InviteHandler() { sentCopies_->waitNone(); }

void InviteHandler::waitBackground() const { sentCopies_->waitNone(); }

// Get asks for the probe, RSVP does not.
std::optional<store::MessageInvite> InviteHandler::loadInvite(std::string_view email, int64_t messageID,
                                                              bool probe) const {
    auto pool = deps_.store->pool();
    return calendar::loadInvite(*pool, *deps_.cfg, deps_.sessions.get(), email, messageID, probe);
}

int64_t InviteHandler::applyCancel(std::string_view email, const store::MessageInvite& inv,
                                   std::string_view sender) const {
    if (inv.Method != "CANCEL") return 0;
    auto pool = deps_.store->pool();
    const calendar::CancelOutcome done = calendar::applyCancel(*pool, email, inv, sender);
    // Pages are told only when something changed, so applying the same cancellation again need not
    // refresh them. The event id is returned in either case.
    if (done.Changed && deps_.broadcast)
        deps_.broadcast(email, "calendar_event_changed",
                        nlohmann::json{{"calendar_id", done.CalendarID}, {"action", "invite_cancel"}});
    return done.EventID;
}

Result<Reply> InviteHandler::Get(http::Request& r) const {
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    auto inv = loadInvite(auth::GetEmail(r), *id, true);
    // Built by hand because store::writeJSON appends to a string. A message without an invitation
    // yields {"invite":null}, not an error.
    std::string body = "{\"invite\":";
    if (inv) store::writeJSON(body, *inv);
    else body += "null";
    body += "}\n";
    Reply out;
    out.headers.set("Content-Type", "application/json");
    out.body = std::move(body);
    return out;
}

Result<Reply> InviteHandler::RSVP(http::Request& r) const {
    // Comes first because answering sends mail in the account's name, so a delegated request has
    // to pass the "send" check.
    if (auto refused = delegationRefusal(r, "send")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    const std::string status = calendar::statusFromAction(r.query().get("action"));
    if (status.empty()) return Reply::jsonError(400, "Invalid action");
    const std::string email = auth::GetEmail(r);
    auto inv = loadInvite(email, *id, false);
    if (!inv) return Reply::jsonError(404, "No calendar invite on this message");

    auto pool = deps_.store->pool();
    // User and password are fetched before anything is written, so a failure here leaves the
    // stored answer and the calendar as they were.
    auto user = store::GetUser(*pool, email);
    if (!user || !*user) return Reply::jsonError(500, "User not found");
    auto password = deps_.cfg->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return Reply::jsonError(500, "Password decrypt failed");

    const calendar::ics::Event ev = replyEvent(*inv);
    // One reading of the clock serves both the stored answer and the reply, so their times agree.
    const Time now = deps_.clock ? deps_.clock->now() : SystemClock::instance().now();

    if (Status s = store::SetInviteRSVP(*pool, email, *id, status, now); !s)
        log::printf("[invite] {}: SetInviteRSVP msg {}: {}", email, *id, s.error().message);
    if (auto cal = store::EnsureInvitesCalendar(*pool, email); !cal) {
        log::printf("[invite] {}: EnsureInvitesCalendar: {}", email, cal.error().message);
    } else {
        if (status == "declined") {
            // UID and recurrence id are passed together, so declining one occurrence names that
            // occurrence and not just the series.
            if (Status s = store::DeleteCalendarEventByUID(*pool, *cal, inv->UID, inv->RecurrenceID); !s)
                log::printf("[invite] delete event: {}", s.error().message);
        } else {
            // An invitation without an end gets one hour: a start at 14:00 is mirrored as 14:00 to
            // 15:00.
            store::MirroredEvent m{inv->Summary,
                                   calendar::inviteEventDescription(*inv),
                                   inv->Location,
                                   inv->StartAt,
                                   isZero(inv->EndAt) ? inv->StartAt + std::chrono::hours(1) : inv->EndAt,
                                   inv->AllDay};
            if (auto e = store::UpsertCalendarEventByUID(*pool, *cal, inv->UID, inv->RecurrenceID, m, email); !e)
                log::printf("[invite] upsert event: {}", e.error().message);
        }
        if (deps_.broadcast)
            deps_.broadcast(email, "calendar_event_changed",
                            nlohmann::json{{"calendar_id", *cal}, {"action", "invite_rsvp"}});
    }

    // Each return from here on is a 200. Only reply_sent and reply_error tell the client what
    // became of the mail.
    nlohmann::ordered_json answer{{"success", true}, {"rsvp", status}, {"reply_sent", false}};
    const std::string& organizer = inv->OrganizerEmail;
    // With no organizer, or when the account is the organizer, there is nobody to write to:
    // reply_sent stays false and no reply_error is set.
    if (organizer.empty() || text::equalFoldASCII(text::toLower(organizer), text::toLower(email)))
        return jsonReply(answer);
    if (!isPlainAddress(organizer)) {
        // The address comes from the invitation and may hold control characters, so it is quoted
        // for the log.
        log::printf("[invite] {}: RSVP reply to {} failed: not a single plain address", email, text::quote(organizer));
        answer["reply_error"] = "organizer address is not a single plain address";
        return jsonReply(answer);
    }

    // iCalendar writes participation states in capitals, so "accepted" goes in as "ACCEPTED".
    const std::string ics = calendar::ics::BuildReply(ev, email, text::toUpperASCII(status), now);
    mail::outbox::OutgoingMessage msg;
    msg.From = email;
    msg.To = {organizer};
    // The summary is the inviter's text and ends up in a mail header, so characters unfit for one
    // are stripped.
    msg.Subject = mail::outbox::StripHeaderUnsafe(std::string(subjectPrefix(status)) + inv->Summary);
    msg.BodyText = ics;
    msg.Attachments.push_back({"invite-reply.ics", "text/calendar; method=REPLY", mail::outbox::bytesContent(ics), ""});
    msg.Username = email;
    msg.Password = *password;
    // An unset send becomes an ordinary error and takes the same path as a refused submission.
    Result<std::string> raw = deps_.send ? deps_.send(msg) : Result<std::string>(Error("no mail relay configured"));
    if (!raw) {
        log::printf("[invite] {}: RSVP reply to {} failed: {}", email, organizer, raw.error().message);
        // The relay's words stay in the log line above.
        answer["reply_error"] = "The mail server did not accept the reply";
        return jsonReply(answer);
    }
    answer["reply_sent"] = true;
    // The bytes send returned are the ones filed, so the Sent copy matches what went out. With
    // none returned there is nothing to file.
    if (!raw->empty()) {
        auto append = deps_.appendToSent;
        if (!append)
            append = [store = deps_.store](std::string_view e, std::string_view p, const config::Config& c,
                                           std::string_view bytes) {
                return mail::writeback::AppendToSent(*store->pool(), e, p, c, bytes);
            };
        // The task owns its strings and shared pointers and captures neither the request nor this,
        // because it may run after RSVP has returned.
        auto copy = [cfg = deps_.cfg, append = std::move(append), email, pw = std::string(*password),
                     bytes = std::move(*raw)] {
            if (Status st = append(email, pw, *cfg, bytes); !st)
                log::printf("[invite] {}: append RSVP reply to Sent failed: {}", email, st.error().message);
        };
        // A copy that could not be run is only logged. The reply has already gone out, so
        // reply_sent stays true.
        if (util::runOnGroupOrHere(deps_.tasks.get(), sentCopies_, std::move(copy)) == util::Placed::NotRun)
            log::printf("[invite] {}: append RSVP reply to Sent failed: server stopping", email);
    }
    return jsonReply(answer);
}

}  // namespace qv::web
