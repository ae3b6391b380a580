#include "web/mail/filter_handlers.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "auth/context.hpp"
#include "http/body.hpp"
#include "http/reply.hpp"
#include "store/column_text.hpp"
#include "store/handle.hpp"
#include "store/json_forms.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_lists.hpp"
#include "web/mail/mail_records_json.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/mail/message_action_handlers.hpp"

namespace qv::web {

namespace {

// Rules are small; a megabyte leaves room for long sender lists.
constexpr uint64_t kFilterBodyLimit = 1024 * 1024;

bool filterIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void filterSkipSpace(std::string_view s, size_t& i) {
    while (i < s.size() && filterIsSpace(s[i])) ++i;
}

// s[i] is the opening quote; leaves i after the closing one.
bool filterSkipString(std::string_view s, size_t& i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

bool filterSkipValue(std::string_view s, size_t& i) {
    if (i >= s.size()) return false;
    if (s[i] == '"') return filterSkipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                if (!filterSkipString(s, i)) return false;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++i;
            if (depth == 0) return true;
        }
        return false;
    }
    size_t start = i;
    while (i < s.size() && !filterIsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i > start;
}

struct FilterBody {
    std::string name;
    std::optional<bool> isActive;
    std::optional<std::string> conditions, actions;  // raw texts; absent or null: none
};

// The body is read whole here (not through readObjectBody): the rule texts are kept as sent.
BodyRead readFilterBody(const http::Request& r, FilterBody& out) {
    auto body = r.body ? r.body->readAll(kFilterBodyLimit) : Result<std::string>(std::string());
    if (!body) return body.error().is(http::kBodyTooLargeKind) ? BodyRead::TooLarge : BodyRead::Invalid;
    nlohmann::json v = nlohmann::json::parse(*body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return BodyRead::Invalid;
    Members m(v);
    out.name = m.textOr("name");
    if (m.member("is_active")) out.isActive = m.flag("is_active");
    if (!m.ok()) return BodyRead::Invalid;
    auto raw = rawJSONMembers(*body);
    if (!raw) return BodyRead::Invalid;
    for (auto [key, dest] : {std::pair{"conditions", &out.conditions}, std::pair{"actions", &out.actions}}) {
        auto it = raw->find(key);
        if (it != raw->end() && it->second != "null") *dest = it->second;
    }
    return BodyRead::Ok;
}

// Replies embed the stored texts compacted; a text that is not JSON shows as null.
nlohmann::ordered_json filterRulesJSON(const std::vector<store::Filter>& rules) {
    if (rules.empty()) return nullptr;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const store::Filter& f : rules) list.push_back(web::toJSON(f));
    return list;
}

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> rawJSONMembers(std::string_view s) {
    std::map<std::string, std::string, std::less<>> out;
    size_t i = 0;
    filterSkipSpace(s, i);
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    filterSkipSpace(s, i);
    if (i < s.size() && s[i] == '}') return out;
    while (i < s.size()) {
        if (s[i] != '"') return std::nullopt;
        size_t keyStart = i;
        if (!filterSkipString(s, i)) return std::nullopt;
        nlohmann::json key = nlohmann::json::parse(s.substr(keyStart, i - keyStart), nullptr, false);
        if (!key.is_string()) return std::nullopt;
        filterSkipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        ++i;
        filterSkipSpace(s, i);
        size_t valueStart = i;
        if (!filterSkipValue(s, i)) return std::nullopt;
        out[key.get<std::string>()] = std::string(s.substr(valueStart, i - valueStart));
        filterSkipSpace(s, i);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '}') return out;
        if (s[i] != ',') return std::nullopt;
        ++i;
        filterSkipSpace(s, i);
    }
    return std::nullopt;
}

std::shared_ptr<sql::Pool> FilterHandler::db() const { return deps_.store->pool(); }

Result<Reply> FilterHandler::List(http::Request& r) const {
    auto pool = db();
    auto rules =
        pool ? store::GetFilters(*pool, auth::GetEmail(r)) : Result<std::vector<store::Filter>>(Error("no store"));
    if (!rules) return Reply::jsonError(500, "Failed to load filters");
    return Reply::json(200, filterRulesJSON(*rules));
}

Result<Reply> FilterHandler::Create(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    FilterBody b;
    if (BodyRead read = readFilterBody(r, b); read != BodyRead::Ok) return bodyRefusal(read);
    if (auto over = store::tooLongFor("Name", b.name, store::kFilterNameChars)) return Reply::jsonError(400, *over);
    if (b.name.empty()) return Reply::jsonError(400, "Name required");
    // Without them the rule would be stored empty, which the page cannot show or edit.
    if (!b.conditions || !b.actions) return Reply::jsonError(400, "Conditions and actions required");
    const bool active = b.isActive.value_or(false);
    auto pool = db();
    auto id = pool ? store::CreateFilter(*pool, auth::GetEmail(r), b.name, active, *b.conditions, *b.actions, 0)
                   : Result<int64_t>(Error("no store"));
    if (!id) return Reply::jsonError(500, "Failed to create filter");
    nlohmann::ordered_json answer;
    answer["id"] = *id;
    answer["name"] = b.name;
    answer["conditions"] = store::rawJSON(*b.conditions);
    answer["actions"] = store::rawJSON(*b.actions);
    answer["is_active"] = active;
    return Reply::json(201, answer);
}

Result<Reply> FilterHandler::Update(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid id");
    FilterBody b;
    if (BodyRead read = readFilterBody(r, b); read != BodyRead::Ok) return bodyRefusal(read);
    if (auto over = store::tooLongFor("Name", b.name, store::kFilterNameChars)) return Reply::jsonError(400, *over);
    const std::string email = auth::GetEmail(r);
    auto pool = db();
    if (!pool) return Reply::jsonError(500, "Failed to update filter");
    Status st = Status::Ok();
    if (b.isActive && b.name.empty()) {
        st = store::UpdateFilterActiveForUser(*pool, email, *id, *b.isActive);
    } else {
        if (!b.conditions || !b.actions) return Reply::jsonError(400, "Conditions and actions required");
        st = store::UpdateFilterForUser(*pool, email, *id, b.name, b.isActive.value_or(false), *b.conditions,
                                        *b.actions, 0);
    }
    if (!st && st.error().is(ErrorKind::NotFound)) return Reply::jsonError(404, "Filter not found");
    if (!st) return Reply::jsonError(500, "Failed to update filter");
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

Result<Reply> FilterHandler::Delete(http::Request& r) const {
    auto target = actions::deleteRouteID(r);
    if (target.refusal) return *target.refusal;
    auto pool = db();
    if (!pool) return Reply::jsonError(500, "Failed to delete filter");
    if (Status st = store::DeleteFilterForUser(*pool, auth::GetEmail(r), target.id); !st) {
        if (st.error().is(ErrorKind::NotFound)) return Reply::jsonError(404, "Filter not found");
        return Reply::jsonError(500, "Failed to delete filter");
    }
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

Result<Reply> FilterHandler::RunOnInbox(http::Request& r) const {
    // The route's POST-only guard does this too; a direct caller gets the same answer.
    if (r.method != "POST") return methodNotAllowedReply("POST");
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    FilterRunCounts counts;
    if (deps_.runOnInbox) {
        auto run = deps_.runOnInbox(auth::GetEmail(r));
        if (!run) return serverFailure("[mail] RunOnInbox", run.error(), "Failed to run filters");
        counts = *run;
    }
    nlohmann::ordered_json answer;
    answer["success"] = true;
    answer["processed"] = counts.Processed;
    answer["matched"] = counts.Matched;
    return Reply::json(200, answer);
}

Result<Reply> FiltersPageHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    const mailview::SidebarReads side = mailview::readSidebar(*deps_.store->pool(), email);
    std::vector<tmpl::Entry> fields{
        {"Email", email}, {"Labels", side.labels}, {"TotalUnread", side.totalUnread}, {"TotalRead", side.totalRead}};
    if (isFragmentRequest(r)) return fragmentReply(*shell_, deps_, r, "filters", std::move(fields));
    return pageReply(*shell_, deps_, r, "filters", std::move(fields));
}

}  // namespace qv::web
