#include "web/mail/outbox_handlers.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "mail/outbox/base64.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "store/user_settings.hpp"
#include "util/log.hpp"
#include <fmt/format.h>
#include "util/text.hpp"
#include "web/mail/compose_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/reply.hpp"
#include "web/mail/message_action_handlers.hpp"

namespace qv::web {

namespace {

using actions::writeErrorJSON;

store::RecipientList outboxList(std::vector<std::string> list) {
    if (list.empty()) return std::nullopt;
    return list;
}

std::vector<tmpl::Value> outboxTexts(const store::RecipientList& l) {
    std::vector<tmpl::Value> out;
    if (l)
        for (const auto& s : *l) out.emplace_back(s);
    return out;
}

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

Result<ScheduleTime> parseScheduleTime(std::string_view text) {
    auto at = parseRFC3339(text);
    if (!at) return at.error();
    // parseRFC3339 accepted it, so the text ends in "Z" or a "±hh:mm" offset.
    int offsetMinutes = 0;
    std::string suffix = "Z";
    if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
        outboxIsDigit(text[text.size() - 5])) {
        std::string_view off = text.substr(text.size() - 6);
        const int h = (off[1] - '0') * 10 + (off[2] - '0');
        const int m = (off[4] - '0') * 10 + (off[5] - '0');
        offsetMinutes = (off[0] == '-' ? -1 : 1) * (h * 60 + m);
        if (offsetMinutes != 0) suffix = std::string(off);
    }
    const Time whole = truncateToSeconds(*at);
    const auto local = std::chrono::floor<std::chrono::seconds>(whole) + std::chrono::minutes(offsetMinutes);
    ScheduleTime out;
    out.at = whole;
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(local - day);
    out.echo = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                           hms.minutes().count(), hms.seconds().count()) +
               suffix;
    return out;
}

Result<Reply> ComposeHandler::Schedule(http::Request& r) const {
    if (auto refused = actions::delegationRefusal(r, "send")) return *refused;
    const std::string email = auth::GetEmail(r);
    if (r.body && r.body->size() > kComposeMaxRequestBytes) return Reply::jsonError(413, "request body too large");
    ComposeRequest fields;
    std::string scheduleAt, attachmentsJSON;
    const std::string_view ct = r.headers.get("Content-Type");
    if (ct.size() >= 19 && ct.substr(0, 19) == "multipart/form-data") {
        auto parsed = parseComposeRequest(r);
        if (!parsed) return composeRefusal(parsed.error());
        fields = std::move(parsed->fields);
        scheduleAt = std::move(parsed->scheduleAt);
        if (!parsed->files.empty()) {
            std::vector<store::ScheduledAttachmentJSON> list;
            list.reserve(parsed->files.size());
            for (const auto& f : parsed->files)
                list.push_back({f.Filename, f.ContentType, mail::outbox::base64Encode(f.Content)});
            attachmentsJSON = store::EncodeScheduledAttachments(list);
            if (attachmentsJSON.empty()) return Error("Failed to encode attachments");
        }
    } else {
        auto body = r.body->readAll(kComposeMaxRequestBytes);
        nlohmann::json doc = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
        if (!body || doc.is_discarded() || !doc.is_object()) return Reply::jsonError(400, "Invalid request");
        auto take = [&](const char* key, std::string& dst) {
            auto it = doc.find(key);
            if (it == doc.end() || it->is_null()) return true;
            if (!it->is_string()) return false;
            dst = it->get<std::string>();
            return true;
        };
        if (!(take("to", fields.to) && take("cc", fields.cc) && take("bcc", fields.bcc) &&
              take("subject", fields.subject) && take("body", fields.body) && take("html", fields.html) &&
              take("schedule_at", scheduleAt)))
            return Reply::jsonError(400, "Invalid request");
    }
    if (auto refused = controlCharacterRefusal(fields)) return *refused;
    auto when = parseScheduleTime(scheduleAt);
    if (!when) return Reply::jsonError(400, "Invalid schedule time format. Use ISO 8601.");
    if (!(when->at > now())) return Reply::jsonError(400, "Schedule time must be in the future");
    auto to = splitAndTrim(fields.to);
    if (to.empty()) return Reply::jsonError(400, "No recipients");
    if (fields.subject.size() > store::kScheduledSubjectBytes)
        return Reply::jsonError(400, fmt::format("Subject too long (max {} bytes)", store::kScheduledSubjectBytes));
    auto id = store::CreateScheduledEmail(*db(), email, outboxList(std::move(to)), outboxList(splitAndTrim(fields.cc)),
                                          outboxList(splitAndTrim(fields.bcc)), fields.subject, fields.body,
                                          fields.html, when->at, attachmentsJSON);
    if (!id) return Error("Failed to schedule: " + id.error().message);
    return Reply::json(200, nlohmann::json{{"id", *id}, {"scheduled_at", when->echo}, {"success", true}});
}

void ComposeHandler::ListScheduled(http::Request& r, http::ResponseWriter& w) const {
    auto rows = store::GetScheduledEmails(*db(), auth::GetEmail(r));
    if (!rows) return writeErrorJSON(w, "Failed to list scheduled emails", 500);
    if (rows->empty()) return http::writeJSON(w, 200, nlohmann::ordered_json(nullptr));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : *rows) list.push_back(store::toJSON(e));
    http::writeJSON(w, 200, list);
}

void ComposeHandler::CancelScheduled(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "send")) return;
    auto id = actions::queryID(r, "id");
    if (!id) return writeErrorJSON(w, "Invalid ID", 400);
    if (Status st = store::CancelScheduledEmail(*db(), *id, auth::GetEmail(r)); !st)
        return writeErrorJSON(w, st.error().message, 400);
    http::writeJSON(w, 200, nlohmann::json{{"success", true}});
}

void ComposeHandler::RescheduleScheduled(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "send")) return;
    auto body = r.body->readAll(kComposeMaxRequestBytes);
    nlohmann::json doc = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
    if (!body || doc.is_discarded() || !doc.is_object()) return writeErrorJSON(w, "Invalid request", 400);
    int64_t id = 0;
    std::string scheduleAt;
    if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
        auto v = actions::jsonInt64(*it);
        if (!v) return writeErrorJSON(w, "Invalid request", 400);
        id = *v;
    }
    if (auto it = doc.find("schedule_at"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return writeErrorJSON(w, "Invalid request", 400);
        scheduleAt = it->get<std::string>();
    }
    auto when = parseScheduleTime(scheduleAt);
    if (!when) return writeErrorJSON(w, "Invalid schedule time format", 400);
    if (!(when->at > now())) return writeErrorJSON(w, "Schedule time must be in the future", 400);
    if (Status st = store::RescheduleScheduledEmail(*db(), id, auth::GetEmail(r), when->at); !st)
        return writeErrorJSON(w, st.error().message, 400);
    http::writeJSON(w, 200, nlohmann::json{{"scheduled_at", when->echo}, {"success", true}});
}

void ComposeHandler::OutboxPage(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto pool = db();
    auto rows = store::GetScheduledEmails(*pool, email);
    mailview::SidebarReads side = mailview::readSidebar(*pool, email);
    auto settings = store::GetUserSettings(*pool, email);
    tmpl::Value page = tmpl::Value::record({
        {"Email", email},
        {"ScheduledEmails", outboxScheduledValue(rows ? *rows : std::vector<store::ScheduledEmail>{})},
        {"Labels", side.labels},
        {"TotalUnread", side.totalUnread},
        {"TotalRead", side.totalRead},
        {"DarkMode", settings ? settings->DarkMode : false},
        {"IsAdmin", auth::GetIsAdmin(r)},
        {"Settings", settings ? settingsValue(*settings) : tmpl::Value()},
    });
    if (!deps_.shell) return http::writeError(w, "Template error", 500);
    renderAppShell(*deps_.shell, deps_.shellDeps, r, w, "outbox", page);
}

void ComposeHandler::OutboxFragment(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto rows = store::GetScheduledEmails(*db(), email);
    tmpl::Value page = tmpl::Value::record({
        {"Email", email},
        {"ScheduledEmails", outboxScheduledValue(rows ? *rows : std::vector<store::ScheduledEmail>{})},
    });
    auto content = [&](std::string& out) { return deps_.views->outbox().execute(out, "outbox_content", page); };
    sendReply(w, renderedHTML(content));
}

}  // namespace qv::web
