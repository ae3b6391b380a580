#include "web/mail/label_handlers.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/reply.hpp"
#include "store/badge_counts.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/mail/label.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "tmpl/datefmt.hpp"
#include "tmpl/template.hpp"
#include "tmpl/value.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/text.hpp"
#include "web/mail/mail_records_json.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/shell_lookups.hpp"

namespace qv::web {

namespace {

struct LabelForm {
    int64_t id = 0;
    std::string name;
    std::string color;
    std::optional<int64_t> parentID;  // only above 0
};

// The creation and change body; nullopt when it is not an object of that shape.
std::optional<LabelForm> parseLabelForm(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    Members m(body);
    LabelForm f;
    f.id = m.id("id");
    const int64_t parent = m.id("parent_id");
    f.name = m.textOr("name");
    f.color = m.textOr("color");
    if (!m.ok()) return std::nullopt;
    if (parent > 0) f.parentID = parent;
    return f;
}

// The default colour for an empty one; the 400 for a colour of another form or a name too long.
std::optional<Reply> labelFormRefusal(LabelForm& f) {
    if (f.color.empty()) f.color = std::string(store::kUserLabelColor);
    if (!validLabelColor(f.color)) return Reply::jsonError(400, "Invalid color");
    if (auto over = store::tooLongFor("Name", f.name, store::kLabelNameChars)) return Reply::jsonError(400, *over);
    return std::nullopt;
}

// Reads the label form of an editing request into `out`; the refusal when there is none (no
// edit permission, a body too large or not a form).
std::optional<Reply> labelReadForm(const http::Request& r, LabelForm& out) {
    if (auto refused = delegationRefusal(r, "edit")) return refused;
    nlohmann::json body;
    auto read = decodeJSONBody(r, body, actions::kFormBodyLimit);
    if (read != BodyRead::Ok) return bodyRefusal(read);
    auto form = parseLabelForm(body);
    if (!form) return Reply::jsonError(400, "Invalid request");
    out = std::move(*form);
    return std::nullopt;
}

}  // namespace

Time endOfLocalDay(Time now, const date::time_zone* zone) {
    using namespace std::chrono;
    const tmpl::LocalParts p = tmpl::localParts(tmpl::ZonedTime{now, zone});
    const auto sinceMidnight = hours(p.hour) + minutes(p.minute) + seconds(p.second) + microseconds(p.micros);
    Time end = now - sinceMidnight + hours(23) + minutes(59) + seconds(59);
    // A clock change later today moves the local end of the day by the offset's change.
    const tmpl::LocalParts e = tmpl::localParts(tmpl::ZonedTime{end, zone});
    return end - seconds(e.offsetSeconds - p.offsetSeconds);
}

bool validLabelColor(std::string_view color) {
    if (color.size() < 4 || color.size() > store::kLabelColorChars || color[0] != '#') return false;
    for (char c : color.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

Result<Reply> LabelHandler::List(http::Request& r) const {
    auto labels = store::GetLabels(*deps_.actions.db(), auth::GetEmail(r));
    if (!labels) return Reply::jsonError(500, "Failed to load labels");
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::Label& l : *labels) list.push_back(web::toJSON(l));
    nlohmann::ordered_json answer;
    answer["labels"] = std::move(list);
    return Reply::json(200, answer);
}

Result<Reply> LabelHandler::SidebarTree(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    mailview::SidebarReads side = mailview::readSidebar(*deps_.actions.db(), email);
    tmpl::Value data = tmpl::Value::record({{"Labels", side.labels},
                                            {"Email", email},
                                            {"CurrentLabelSlug", std::string(r.query().get("current"))},
                                            {"TotalUnread", side.totalUnread},
                                            {"TotalRead", side.totalRead}});
    // A failed render still answers 200 with what it wrote: the sidebar keeps its old tree.
    Reply tree = Reply::html({});
    if (!deps_.shell) {
        log::printf("[labels] sidebar tree render error: {}", "no templates");
        return tree;
    }
    Status st = deps_.shell->root().execute(tree.body, "sidebar_tree_fragment", data);
    if (!st) log::printf("[labels] sidebar tree render error: {}", st.error().message);
    return tree;
}

Result<Reply> LabelHandler::Counts(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto db = deps_.actions.db();
    const store::InboxTotals totals = store::CountInboxTotals(*db, email).value_or(store::InboxTotals{});
    nlohmann::ordered_json answer;
    answer["total_unread"] = totals.Unread;
    answer["total_read"] = totals.Read;
    return Reply::json(200, answer);
}

Result<Reply> LabelHandler::Create(http::Request& r) const {
    LabelForm form;
    if (auto refused = labelReadForm(r, form)) return *refused;
    if (form.name.empty()) return Reply::jsonError(400, "Name is required");
    if (auto refused = labelFormRefusal(form)) return *refused;
    const std::string email = auth::GetEmail(r);
    auto id = store::CreateLabelForUser(*deps_.actions.db(), email, form.name, form.color, form.parentID);
    if (!id) {
        if (id.error().is(store::kInvalidParent)) return Reply::jsonError(400, "Invalid parent label");
        return serverFailure("[mail] Create", id.error(), "Failed to create label");
    }
    deps_.actions.labelsChanged(email, {{"action", "label_create"}, {"email", email}, {"label", form.name}});
    nlohmann::ordered_json answer;
    answer["id"] = *id;
    answer["success"] = true;
    return Reply::json(200, answer);
}

Result<Reply> LabelHandler::Update(http::Request& r) const {
    LabelForm form;
    if (auto refused = labelReadForm(r, form)) return *refused;
    if (form.id == 0 || form.name.empty()) return Reply::jsonError(400, "ID and name are required");
    if (auto refused = labelFormRefusal(form)) return *refused;
    const std::string email = auth::GetEmail(r);
    Status st = store::UpdateLabel(*deps_.actions.db(), email, form.id, form.name, form.color, form.parentID);
    if (!st) {
        if (st.error().is(store::kInvalidParent)) return Reply::jsonError(400, "Invalid parent label");
        if (st.error().is(store::kLabelNotFound)) return Reply::jsonError(404, "Label not found");
        return serverFailure("[mail] Update", st.error(), "Failed to update label");
    }
    deps_.actions.labelsChanged(email, {{"action", "label_update"}, {"email", email}, {"labelId", form.id}});
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

Result<Reply> LabelHandler::Delete(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    std::optional<int64_t> id;
    if (!r.query().get("id").empty()) {
        id = queryInt(r, "id");
    } else {
        nlohmann::json body;
        auto read = decodeJSONBody(r, body, actions::kFormBodyLimit);
        if (read != BodyRead::Ok) return bodyRefusal(read, "Invalid label ID");
        id = 0;
        if (body.is_object()) {
            if (auto it = body.find("id"); it != body.end()) id = jsonInt64(*it).value_or(0);
        }
    }
    if (!id || *id == 0) return Reply::jsonError(400, "Invalid label ID");
    const std::string email = auth::GetEmail(r);
    if (Status st = store::DeleteLabel(*deps_.actions.db(), email, *id); !st) {
        if (st.error().is(store::kLabelNotFound)) return Reply::jsonError(404, "Label not found");
        return serverFailure("[mail] Delete", st.error(), "Failed to delete label");
    }
    deps_.actions.labelsChanged(email, {{"action", "label_delete"}, {"email", email}, {"labelId", *id}});
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

CountsHandler::CountsHandler(CountsDeps deps) : deps_(std::move(deps)) {
    util::required(deps_.clock, "the counts handler's clock");
}

Result<Reply> CountsHandler::Get(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    auto db = deps_.store->pool();
    // The inbox's entry of the per-label unread counts is its unread, not archived messages
    // (0 without an inbox): the inbox total alone, without counting every other label.
    const int64_t mail = store::GetTotalUnread(*db, email).value_or(0);
    // Chat is never delegated: always the signed-in user's own conversations.
    const std::string self = auth::GetSessionEmail(r);
    const int64_t chat = deps_.chatUnread ? deps_.chatUnread(self) : storeChatUnread(*db, self);
    const int64_t cal =
        deps_.calendarToday ? deps_.calendarToday(email) : storeCalendarToday(*db, email, deps_.clock->now());
    nlohmann::ordered_json answer;
    answer["mail_unread"] = mail;
    answer["chat_unread"] = chat;
    answer["cal_today"] = cal;
    return Reply::capture([&](http::ResponseWriter& w) {
        w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
        http::writeJSON(w, 200, answer);
    });
}

}  // namespace qv::web
