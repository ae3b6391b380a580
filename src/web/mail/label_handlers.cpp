#include "web/mail/label_handlers.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "http/reply.hpp"
#include "config/config.hpp"
#include "store/badge_counts.hpp"
#include "store/mail/label.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "tmpl/datefmt.hpp"
#include "tmpl/template.hpp"
#include "tmpl/value.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/text.hpp"
#include "web/mail/mailbox_handlers.hpp"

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
    LabelForm f;
    auto intField = [&](const char* key, int64_t& out) -> bool {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        auto v = actions::jsonInt64(*it);
        if (!v) return false;
        out = *v;
        return true;
    };
    auto textField = [&](const char* key, std::string& out) -> bool {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    int64_t parent = 0;
    if (!intField("id", f.id) || !intField("parent_id", parent) || !textField("name", f.name) ||
        !textField("color", f.color))
        return std::nullopt;
    if (parent > 0) f.parentID = parent;
    return f;
}

// The default colour for an empty one; a colour of another form: 400 written, false.
bool labelFormChecked(LabelForm& f, http::ResponseWriter& w) {
    if (f.color.empty()) f.color = std::string(store::kUserLabelColor);
    if (!validLabelColor(f.color)) {
        actions::writeErrorJSON(w, "Invalid color", 400);
        return false;
    }
    if (auto over = store::tooLongFor("Name", f.name, store::kLabelNameChars)) {
        actions::writeErrorJSON(w, *over, 400);
        return false;
    }
    return true;
}

// The label form of an editing request; none when the answer went out (no edit permission,
// a body too large or not a form).
std::optional<LabelForm> labelReadForm(http::Request& r, http::ResponseWriter& w) {
    if (!actions::requireDelegationPerm(r, w, "edit")) return std::nullopt;
    nlohmann::json body;
    auto read = actions::readJSONBodyMax(r, w, body, actions::kFormBodyLimit);
    if (read == actions::BodyRead::TooLarge) return std::nullopt;
    auto form = read == actions::BodyRead::Ok ? parseLabelForm(body) : std::nullopt;
    if (!form) actions::writeErrorJSON(w, "Invalid request", 400);
    return form;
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

void LabelHandler::List(http::Request& r, http::ResponseWriter& w) const {
    auto labels = store::GetLabels(*deps_.actions.db(), auth::GetEmail(r));
    if (!labels) return http::writeError(w, R"({"error":"Failed to load labels"})", 500);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::Label& l : *labels) list.push_back(store::toJSON(l));
    nlohmann::ordered_json answer;
    answer["labels"] = std::move(list);
    http::writeJSON(w, 200, answer);
}

void LabelHandler::SidebarTree(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    mailview::SidebarReads side = mailview::readSidebar(*deps_.actions.db(), email);
    tmpl::Value data = tmpl::Value::record({{"Labels", side.labels},
                                            {"Email", email},
                                            {"CurrentLabelSlug", std::string(r.query().get("current"))},
                                            {"TotalUnread", side.totalUnread},
                                            {"TotalRead", side.totalRead}});
    w.header().set("Content-Type", "text/html; charset=utf-8");
    if (!deps_.shell) {
        log::printf("[labels] sidebar tree render error: {}", "no templates");
        return;
    }
    std::string out;
    Status st = deps_.shell->root().execute(out, "sidebar_tree_fragment", data);
    if (!st) log::printf("[labels] sidebar tree render error: {}", st.error().message);
    w.write(out);
}

void LabelHandler::Counts(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto db = deps_.actions.db();
    const store::InboxTotals totals = store::CountInboxTotals(*db, email).value_or(store::InboxTotals{});
    nlohmann::ordered_json answer;
    answer["total_unread"] = totals.Unread;
    answer["total_read"] = totals.Read;
    http::writeJSON(w, 200, answer);
}

void LabelHandler::Create(http::Request& r, http::ResponseWriter& w) const {
    auto form = labelReadForm(r, w);
    if (!form) return;
    if (form->name.empty()) return actions::writeErrorJSON(w, "Name is required", 400);
    if (!labelFormChecked(*form, w)) return;
    const std::string email = auth::GetEmail(r);
    auto id = store::CreateLabelForUser(*deps_.actions.db(), email, form->name, form->color, form->parentID);
    if (!id) {
        if (id.error().is(store::kInvalidParent)) return actions::writeErrorJSON(w, "Invalid parent label", 400);
        return actions::writeErrorJSON(w, "Failed to create label: " + id.error().message, 500);
    }
    deps_.actions.labelsChanged(email, {{"action", "label_create"}, {"email", email}, {"label", form->name}});
    nlohmann::ordered_json answer;
    answer["id"] = *id;
    answer["success"] = true;
    http::writeJSON(w, 200, answer);
}

void LabelHandler::Update(http::Request& r, http::ResponseWriter& w) const {
    auto form = labelReadForm(r, w);
    if (!form) return;
    if (form->id == 0 || form->name.empty()) return actions::writeErrorJSON(w, "ID and name are required", 400);
    if (!labelFormChecked(*form, w)) return;
    const std::string email = auth::GetEmail(r);
    Status st = store::UpdateLabel(*deps_.actions.db(), email, form->id, form->name, form->color, form->parentID);
    if (!st) {
        if (st.error().is(store::kInvalidParent)) return actions::writeErrorJSON(w, "Invalid parent label", 400);
        if (st.error().is(store::kLabelNotFound)) return actions::writeErrorJSON(w, "Label not found", 404);
        return actions::writeErrorJSON(w, "Failed to update label: " + st.error().message, 500);
    }
    deps_.actions.labelsChanged(email, {{"action", "label_update"}, {"email", email}, {"labelId", form->id}});
    http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
}

void LabelHandler::Delete(http::Request& r, http::ResponseWriter& w) const {
    if (!actions::requireDelegationPerm(r, w, "edit")) return;
    std::optional<int64_t> id;
    if (std::string_view q = r.query().get("id"); !q.empty()) {
        id = text::parseInt64(q);
    } else {
        nlohmann::json body;
        auto read = actions::readJSONBodyMax(r, w, body, actions::kFormBodyLimit);
        if (read == actions::BodyRead::TooLarge) return;
        id = 0;
        if (read == actions::BodyRead::Ok && body.is_object()) {
            if (auto it = body.find("id"); it != body.end()) id = actions::jsonInt64(*it).value_or(0);
        }
    }
    if (!id || *id == 0) return actions::writeErrorJSON(w, "Invalid label ID", 400);
    const std::string email = auth::GetEmail(r);
    if (Status st = store::DeleteLabel(*deps_.actions.db(), email, *id); !st) {
        if (st.error().is(store::kLabelNotFound)) return actions::writeErrorJSON(w, "Label not found", 404);
        return actions::writeErrorJSON(w, "Failed to delete label: " + st.error().message, 500);
    }
    deps_.actions.labelsChanged(email, {{"action", "label_delete"}, {"email", email}, {"labelId", *id}});
    http::writeJSON(w, 200, nlohmann::ordered_json{{"success", true}});
}

CountsHandler::CountsHandler(CountsDeps deps) : deps_(std::move(deps)) { util::required(deps_.clock, "the counts handler's clock"); }

void CountsHandler::Get(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    auto db = deps_.store->pool();
    // The inbox's entry of the per-label unread counts is its unread, not archived messages
    // (0 without an inbox): the inbox total alone, without counting every other label.
    const int64_t mail = store::GetTotalUnread(*db, email).value_or(0);
    // Chat is never delegated: always the signed-in user's own conversations.
    const std::string self = auth::GetSessionEmail(r);
    const int64_t chat = deps_.chatUnread ? deps_.chatUnread(self) : storeChatUnread(*db, self);
    const int64_t cal = deps_.calendarToday ? deps_.calendarToday(email)
                                            : storeCalendarToday(*db, email, deps_.clock->now());
    nlohmann::ordered_json answer;
    answer["mail_unread"] = mail;
    answer["chat_unread"] = chat;
    answer["cal_today"] = cal;
    w.header().set("Cache-Control", "no-cache, no-store, must-revalidate");
    http::writeJSON(w, 200, answer);
}

}  // namespace qv::web
