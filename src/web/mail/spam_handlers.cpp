#include "web/mail/spam_handlers.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::web {

namespace {

const nlohmann::json& spamSendersActions() {
    static const nlohmann::json a =
        nlohmann::json::array({{{"type", "label"}, {"value", "spam"}}, {{"type", "archive"}}});
    return a;
}

const nlohmann::json& allowedSendersActions() {
    static const nlohmann::json a = nlohmann::json::array({{{"type", "label"}, {"value", "inbox"}}});
    return a;
}

std::string spamEncode(const nlohmann::json& v) { return json::encode(v, {.trailingNewline = false}); }

// Rule edits of one account run one at a time in this process: each request reads a rule's
// conditions, changes them and writes them back, and two at once would lose one change.
std::mutex& spamRuleLock(std::string_view email) {
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(text::toLower(email)) % stripes.size()];
}

// A rule's conditions as a list of objects (members kept as stored); none when unreadable.
std::optional<nlohmann::json> spamReadConditions(std::string_view text) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    if (v.is_null()) return nlohmann::json::array();
    if (!v.is_array()) return std::nullopt;
    for (const auto& c : v)
        if (!c.is_object()) return std::nullopt;
    return v;
}

bool spamValueIs(const nlohmann::json& condition, std::string_view sender) {
    auto it = condition.find("value");
    return it != condition.end() && it->is_string() && it->get_ref<const std::string&>() == sender;
}

nlohmann::json spamCondition(std::string_view op, std::string_view sender) {
    return {{"field", "from"}, {"operator", op}, {"value", sender}};
}

// Adds the sender to the account's first rule of that name, or creates the rule with it.
// Failures are not reported: the feedback's other steps still run.
void spamAddSender(sql::Pool& db, std::string_view email, std::string_view ruleName, std::string_view op,
                   std::string_view sender, const nlohmann::json& ruleActions) {
    auto rules = store::GetFilters(db, email);
    const store::Filter* rule = nullptr;
    if (rules)
        for (const store::Filter& f : *rules)
            if (f.Name == ruleName) {
                rule = &f;
                break;
            }
    if (!rule) {
        const nlohmann::json conditions = nlohmann::json::array({spamCondition(op, sender)});
        (void)store::CreateFilter(db, email, ruleName, true, spamEncode(conditions), spamEncode(ruleActions), 0);
        return;
    }
    nlohmann::json conditions = spamReadConditions(rule->Conditions).value_or(nlohmann::json::array());
    for (const auto& c : conditions)
        if (spamValueIs(c, sender)) return;
    conditions.push_back(spamCondition(op, sender));
    (void)store::UpdateFilterForUser(db, email, rule->ID, rule->Name, rule->IsActive, spamEncode(conditions),
                                     rule->Actions, rule->SortOrder);
}

nlohmann::json spamIDList(std::span<const int64_t> ids) {
    nlohmann::json list = nlohmann::json::array();
    for (int64_t id : ids) list.push_back(id);
    return list;
}

}  // namespace

std::string extractEmailAddress(std::string_view from) {
    std::string_view s = from;
    if (size_t lt = s.rfind('<'); lt != std::string_view::npos) {
        if (size_t gt = s.find('>', lt + 1); gt != std::string_view::npos) s = s.substr(lt + 1, gt - lt - 1);
    }
    return text::toLower(text::trimSpace(s));
}

bool usableSenderAddress(std::string_view address) {
    return !address.empty() && address.find('@') != std::string_view::npos;
}

void removeFromSpamSenders(sql::Pool& db, std::string_view email, std::string_view sender) {
    auto rules = store::GetFilters(db, email);
    if (!rules) return;
    for (const store::Filter& f : *rules) {
        if (f.Name != kSpamSendersRule) continue;
        auto conditions = spamReadConditions(f.Conditions);
        if (!conditions) continue;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& c : *conditions)
            if (!spamValueIs(c, sender)) kept.push_back(c);
        if (kept.size() == conditions->size()) return;
        // An empty rule would match nothing at best and everything at worst; the next report
        // creates it again.
        Status st = kept.empty() ? store::DeleteFilterForUser(db, email, f.ID)
                                 : store::UpdateFilterForUser(db, email, f.ID, f.Name, f.IsActive, spamEncode(kept),
                                                              f.Actions, f.SortOrder);
        if (st) log::printf("[spam] {}: removed sender {} from Spam Senders filter", email, sender);
        return;
    }
}

Result<Reply> SpamHandler::MarkSpam(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid message ID");
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto msg = store::GetMessage(*db, email, *id);
    if (!msg || !*msg) return Reply::jsonError(404, "Message not found");
    const std::string sender = extractEmailAddress((*msg)->FromAddress);
    if (!usableSenderAddress(sender)) return Reply::jsonError(400, "Could not determine sender email");

    {
        std::lock_guard lock(spamRuleLock(email));
        spamAddSender(*db, email, kSpamSendersRule, "contains", sender, spamSendersActions());
    }
    if (auto spam = store::GetLabelBySlug(*db, email, "spam"); spam && *spam)
        (void)store::InsertMessageLabel(*db, email, *id, (*spam)->ID);
    if (auto inbox = store::GetLabelBySlug(*db, email, "inbox"); inbox && *inbox)
        (void)store::RemoveMessageLabel(*db, email, *id, (*inbox)->ID);
    (void)store::MarkMessageRead(*db, email, *id, true);
    (void)store::SetMessageArchived(*db, email, *id, true);
    (void)store::AddSpamLearning(*db, email, *id, "spam", "user");
    (void)store::MarkSpamScore(*db, email, *id);
    const std::vector<int64_t> ids{*id};
    (void)store::EnqueueOutbox(*db, email, store::kOpMoveToJunk, std::span<const int64_t>(ids), false);

    deps_.labelsChanged(email, {{"action", "spam"}, {"messageIds", spamIDList(ids)}, {"email", email}});
    return Reply::json(200, nlohmann::json{{"classification", "spam"}, {"messageId", *id}, {"success", true}});
}

Result<Reply> SpamHandler::MarkHam(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid message ID");
    const std::vector<int64_t> ids{*id};
    return markHamMessages(auth::GetEmail(r), ids);
}

Result<Reply> SpamHandler::BulkNotSpam(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    nlohmann::json body;
    if (BodyRead read = decodeJSONBody(r, body, actions::kBulkBodyLimit); read != BodyRead::Ok)
        return bodyRefusal(read, "No message IDs provided");
    std::vector<int64_t> ids;
    if (body.is_object()) {
        auto it = body.find("message_ids");
        if (it != body.end() && it->is_array()) {
            for (const auto& v : *it) {
                auto id = jsonInt64(v);
                if (!id) return Reply::jsonError(400, "No message IDs provided");
                ids.push_back(*id);
            }
        }
    }
    if (ids.empty()) return Reply::jsonError(400, "No message IDs provided");
    return markHamMessages(auth::GetEmail(r), ids);
}

Reply SpamHandler::markHamMessages(const std::string& email, std::span<const int64_t> ids) const {
    auto db = deps_.db();
    std::optional<int64_t> spamLabel, inboxLabel;
    if (auto l = store::GetLabelBySlug(*db, email, "spam"); l && *l) spamLabel = (*l)->ID;
    if (auto l = store::GetLabelBySlug(*db, email, "inbox"); l && *l) inboxLabel = (*l)->ID;
    const std::string self = text::toLower(email);

    // Ids of other accounts' messages (or of none) are not echoed as marked.
    std::vector<int64_t> marked;
    for (int64_t id : ids) {
        auto msg = store::GetMessage(*db, email, id);
        if (!msg || !*msg) continue;
        marked.push_back(id);
        const std::string sender = extractEmailAddress((*msg)->FromAddress);
        (void)store::AddSpamLearning(*db, email, id, "ham", "user");
        (void)store::ResetSpamScore(*db, email, id);
        if (usableSenderAddress(sender)) {
            std::lock_guard lock(spamRuleLock(email));
            removeFromSpamSenders(*db, email, sender);
            if (sender != self)
                spamAddSender(*db, email, kAllowedSendersRule, "equals", sender, allowedSendersActions());
        }
        if (spamLabel) (void)store::RemoveMessageLabel(*db, email, id, *spamLabel);
        if (inboxLabel) (void)store::InsertMessageLabel(*db, email, id, *inboxLabel);
        (void)store::SetMessageArchived(*db, email, id, false);
        // The mappings stay where the server has the message: the queued move reads them to
        // find it, and records the INBOX place once the server holds the message there.
        const std::vector<int64_t> one{id};
        (void)store::EnqueueOutbox(*db, email, store::kOpMoveToInbox, std::span<const int64_t>(one), false);
    }

    if (marked.empty()) return Reply::jsonError(404, "Message not found");
    deps_.labelsChanged(email, {{"action", "ham"}, {"messageIds", spamIDList(marked)}, {"email", email}});
    return Reply::json(
        200, nlohmann::json{{"classification", "ham"}, {"messageIds", spamIDList(marked)}, {"success", true}});
}

}  // namespace qv::web
