/*
 * Answers the requests that schedule, list, cancel and reschedule mail, and renders the outbox as
 * a full page or as a fragment. The three changing handlers check the delegation first, then the
 * input, and call the store last, so a refused request changes nothing. The account's email comes
 * from the request's auth context and goes to the store with the call. parseScheduleTime supplies
 * both the instant to store and the text to answer, while the outbox helpers turn stored rows into
 * template values for the two views.
 */
#include "web/mail/outbox_handlers.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include "auth/context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/mail/compose_handlers.hpp"
#include "web/mail/mail_records_json.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::web {

namespace {

// The store takes a missing list as nullopt, so an empty Cc or Bcc becomes "no list" here.
// outboxTexts does the reverse when the rows are shown.
store::RecipientList outboxList(std::vector<std::string> list) {
    if (list.empty()) return std::nullopt;
    return list;
}

// An absent list becomes an empty one, so the template gets a list in both cases.
std::vector<tmpl::Value> outboxTexts(const store::RecipientList& l) {
    std::vector<tmpl::Value> out;
    if (l)
        for (const auto& s : *l) out.emplace_back(s);
    return out;
}

// Only the presence of attachments reaches the template, read from whether the stored JSON text is
// empty. Schedule leaves that text empty when no file was sent. The due time is passed twice, as a
// time value and as RFC 3339 text.
tmpl::Value outboxScheduledValue(const std::vector<store::ScheduledEmail>& rows) {
    std::vector<tmpl::Value> out;
    out.reserve(rows.size());
    for (const auto& e : rows) {
        out.push_back(tmpl::Value::record({
            {"ID", e.ID},
            {"Email", e.Email},
            {"To", tmpl::Value(outboxTexts(e.To))},
            {"Cc", tmpl::Value(outboxTexts(e.Cc))},
            {"Bcc", tmpl::Value(outboxTexts(e.Bcc))},
            {"Subject", e.Subject},
            {"BodyText", e.BodyText},
            {"ScheduledAt", e.ScheduleAt},
            {"ScheduledAtISO", formatRFC3339(e.ScheduleAt)},
            {"Status", e.Status},
            {"Error", e.Error},
            {"HasAttachments", !e.AttachmentsJSON.empty()},
        }));
    }
    return tmpl::Value(std::move(out));
}

bool outboxIsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The parsed instant no longer tells which offset the client wrote, so the offset is read again
// from the end of the text. For example, "2030-03-01T23:30:15.7+02:00" gives the instant 21:30:15
// UTC and the echo "2030-03-01T23:30:15+02:00".
Result<ScheduleTime> parseScheduleTime(std::string_view text) {
    auto at = parseRFC3339(text);
    if (!at) return at.error();
    // parseRFC3339 accepted it, so the text ends in "Z" or a "±hh:mm" offset.
    int offsetMinutes = 0;
    std::string suffix = "Z";
    // An offset is six characters long, so its sign stands sixth from the end. In a text ending in
    // "Z" that place holds a digit, a colon or a dot, and the suffix stays "Z".
    if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
        outboxIsDigit(text[text.size() - 5])) {
        std::string_view off = text.substr(text.size() - 6);
        const int h = (off[1] - '0') * 10 + (off[2] - '0');
        const int m = (off[4] - '0') * 10 + (off[5] - '0');
        // "-05:30" gives -1 * (5 * 60 + 30) = -330 minutes. The sign must apply to hours and
        // minutes together.
        offsetMinutes = (off[0] == '-' ? -1 : 1) * (h * 60 + m);
        // "+00:00" and "-00:00" both come to 0 and are echoed as "Z".
        if (offsetMinutes != 0) suffix = std::string(off);
    }
    // The fraction is dropped before the instant and the echo are made, so both name the same
    // second.
    const Time whole = truncateToSeconds(*at);
    // Adding the offset gives the client's wall clock: 21:30:15 UTC plus 120 minutes is 23:30:15.
    // The date is taken from this shifted value, since it can differ from the UTC date.
    const auto local = std::chrono::floor<std::chrono::seconds>(whole) + std::chrono::minutes(offsetMinutes);
    ScheduleTime out;
    out.at = whole;
    // Flooring to the day keeps the remainder between 0 and 24 hours, even for instants before
    // 1970.
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(local - day);
    out.echo = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                           hms.minutes().count(), hms.seconds().count()) +
               suffix;
    return out;
}

// Takes the message as a multipart form or as JSON; both fill the same fields and scheduleAt, and
// the checks after that are shared. Attachments come only from the form, so a JSON request stores
// an empty attachments text.
Result<Reply> ComposeHandler::Schedule(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "send")) return *refused;
    const std::string email = auth::GetEmail(r);
    if (r.body && r.body->size() > kComposeMaxRequestBytes) return tooLargeReply();
    ComposeRequest fields;
    std::string scheduleAt, attachmentsJSON;
    const std::string_view ct = r.headers.get("Content-Type");
    // Only the first 19 characters are compared, because the header goes on with the boundary
    // parameter.
    if (ct.size() >= 19 && ct.substr(0, 19) == "multipart/form-data") {
        auto parsed = parseComposeRequest(r);
        if (!parsed) return composeRefusal(parsed.error());
        fields = std::move(parsed->fields);
        scheduleAt = std::move(parsed->scheduleAt);
        if (!parsed->files.empty()) {
            std::vector<store::ScheduledAttachmentJSON> list;
            list.reserve(parsed->files.size());
            for (const auto& f : parsed->files) list.push_back({f.Filename, f.ContentType, base64::encode(f.Content)});
            attachmentsJSON = store::EncodeScheduledAttachments(list);
            // The list has at least one file here, so an empty text cannot mean "no attachments".
            // Storing it would schedule the mail without its files.
            if (attachmentsJSON.empty()) return Reply::jsonError(500, "Failed to encode attachments");
        }
    } else {
        // Any unreadable body, one too large included, is the same 400.
        ObjectBody body = readObjectBody(r, kComposeMaxRequestBytes);
        if (!body.ok() || !composeFieldsFromJSON(body.value, fields, &scheduleAt))
            return Reply::jsonError(400, "Invalid request");
    }
    auto recipients = composeRecipients(fields);
    if (!recipients) return Reply::jsonError(400, recipients.error().message);
    auto when = parseScheduleTime(scheduleAt);
    if (!when) return Reply::jsonError(400, "Invalid schedule time format. Use ISO 8601.");
    // The time must be strictly later than now, and it has already lost its fraction: 12:00:05.9
    // counts as 12:00:05 and is refused when the clock says 12:00:05.2.
    if (!(when->at > now())) return Reply::jsonError(400, "Schedule time must be in the future");
    // Tested apart from composeRecipients, so a message with only Cc or Bcc recipients is refused
    // as well.
    if (recipients->to.empty()) return Reply::jsonError(400, "No recipients");
    if (fields.subject.size() > store::kScheduledSubjectBytes)
        return Reply::jsonError(400, fmt::format("Subject too long (max {} bytes)", store::kScheduledSubjectBytes));
    // The three lists are moved into the call, so recipients must not be read after it. The
    // client's offset is not passed on; it lives only in the echo.
    auto id = store::CreateScheduledEmail(*db(), email, outboxList(std::move(recipients->to)),
                                          outboxList(std::move(recipients->cc)), outboxList(std::move(recipients->bcc)),
                                          fields.subject, fields.body, fields.html, when->at, attachmentsJSON);
    if (!id) {
        // The store's message goes to the log, while the client gets a fixed text.
        log::printf("[compose] {}: schedule: {}", email, id.error().message);
        return Reply::jsonError(500, "Failed to schedule");
    }
    return Reply::json(200, nlohmann::json{{"id", *id}, {"scheduled_at", when->echo}, {"success", true}});
}

Result<Reply> ComposeHandler::ListScheduled(http::Request& r) const {
    auto rows = store::GetScheduledEmails(*db(), auth::GetEmail(r));
    if (!rows) return Reply::jsonError(500, "Failed to list scheduled emails");
    // An empty outbox is answered as JSON null, not as an empty array.
    if (rows->empty()) return Reply::json(200, nlohmann::ordered_json(nullptr));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : *rows) list.push_back(web::toJSON(e));
    return Reply::json(200, list);
}

// The id comes from the client, so the account's email is handed to the store along with it.
Result<Reply> ComposeHandler::CancelScheduled(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "send")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid ID");
    if (Status st = store::CancelScheduledEmail(*db(), *id, auth::GetEmail(r)); !st)
        return storeRefusal("[compose] cancel scheduled", st.error(), 404, {"scheduled email not found"});
    return Reply::json(200, nlohmann::json{{"success", true}});
}

Result<Reply> ComposeHandler::RescheduleScheduled(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "send")) return *refused;
    ObjectBody body = readObjectBody(r, kComposeMaxRequestBytes);
    Members m(body.value);
    const int64_t id = m.id("id");
    const std::string scheduleAt = m.textOr("schedule_at");
    // One test covers the body and both members read above, so id and scheduleAt must not be used
    // before it.
    if (!body.ok() || !m.ok()) return Reply::jsonError(400, "Invalid request");
    auto when = parseScheduleTime(scheduleAt);
    if (!when) return Reply::jsonError(400, "Invalid schedule time format");
    if (!(when->at > now())) return Reply::jsonError(400, "Schedule time must be in the future");
    if (Status st = store::RescheduleScheduledEmail(*db(), id, auth::GetEmail(r), when->at); !st)
        return storeRefusal("[compose] reschedule", st.error(), 404, {"scheduled email not found"});
    return Reply::json(200, nlohmann::json{{"scheduled_at", when->echo}, {"success", true}});
}

// A failed read of the scheduled mail shows as an empty list, and the page is still rendered with
// the sidebar's labels and totals.
Result<Reply> ComposeHandler::OutboxPage(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto pool = db();
    auto rows = store::GetScheduledEmails(*pool, email);
    mailview::SidebarReads side = mailview::readSidebar(*pool, email);
    if (!deps_.shell) return Reply::plainError(500, "Template error");
    return pageReply(*deps_.shell, deps_.shellDeps, r, "outbox",
                     {
                         {"Email", email},
                         {"ScheduledEmails", outboxScheduledValue(rows ? *rows : std::vector<store::ScheduledEmail>{})},
                         {"Labels", side.labels},
                         {"TotalUnread", side.totalUnread},
                         {"TotalRead", side.totalRead},
                     });
}

// Renders only the outbox_content block, so it passes no sidebar values. As on the full page, a
// failed read shows as an empty list.
Result<Reply> ComposeHandler::OutboxFragment(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto rows = store::GetScheduledEmails(*db(), email);
    tmpl::Value page = tmpl::Value::record({
        {"Email", email},
        {"ScheduledEmails", outboxScheduledValue(rows ? *rows : std::vector<store::ScheduledEmail>{})},
    });
    // The lambda holds page by reference, so it has to run before this function returns.
    auto content = [&](std::string& out) { return deps_.views->outbox().execute(out, "outbox_content", page); };
    return renderedHTML(content);
}

}  // namespace qv::web
