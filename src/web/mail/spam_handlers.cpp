/*
 * Moves messages into and out of spam and keeps two per-account sender rules in step with those
 * reports. MarkSpam handles one message, while MarkHam and BulkNotSpam both end in
 * markHamMessages. Both paths take the account's rule lock first, then change rules, labels,
 * archive flag, learning record and score together with a queued server move. Clients are told
 * through labelsChanged only after that work has succeeded. The rules are stored as JSON text, so
 * an edit reads the conditions, changes the list and writes it back.
 */
#include "web/mail/spam_handlers.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/context.hpp"
#include "store/handle.hpp"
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

// Used only when the rule is created; an existing rule keeps the actions it has. The label and the
// archiving match what MarkSpam does to the reported message itself. The static is built once, on
// first use.
const nlohmann::json& spamSendersActions() {
    static const nlohmann::json a =
        nlohmann::json::array({{{"type", "label"}, {"value", "spam"}}, {{"type", "archive"}}});
    return a;
}

// The counterpart for the rule that markHamMessages fills, likewise used only at creation.
const nlohmann::json& allowedSendersActions() {
    static const nlohmann::json a = nlohmann::json::array({{{"type", "label"}, {"value", "inbox"}}});
    return a;
}

std::string spamEncode(const nlohmann::json& v) { return json::encode(v, {.trailingNewline = false}); }

// Rule edits of one account run one at a time in this process: each request reads a rule's
// conditions, changes them and writes them back, and two at once would lose one change.
std::mutex& spamRuleLock(std::string_view email) {
    // The address is lowercased before hashing, so different spellings of one account share a
    // mutex. Two accounts may fall on the same stripe and then merely wait for each other. The
    // mutex is not recursive: a request takes it once, and the helpers that edit rules do not
    // lock.
    static std::array<std::mutex, 64> stripes;
    return stripes[std::hash<std::string>{}(text::toLower(email)) % stripes.size()];
}

// A rule's conditions as a list of objects (members kept as stored); none when unreadable.
std::optional<nlohmann::json> spamReadConditions(std::string_view text) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of
    // throwing.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    // A stored JSON null counts as an empty list, whereas empty text fails to parse and gives
    // none.
    if (v.is_null()) return nlohmann::json::array();
    if (!v.is_array()) return std::nullopt;
    // One element that is not an object makes the whole list unreadable, so callers never edit a
    // list they only partly understand.
    for (const auto& c : v)
        if (!c.is_object()) return std::nullopt;
    return v;
}

// Compares the value exactly and ignores the condition's field and operator. Senders reach it
// already lowercased by extractEmailAddress.
bool spamValueIs(const nlohmann::json& condition, std::string_view sender) {
    auto it = condition.find("value");
    return it != condition.end() && it->is_string() && it->get_ref<const std::string&>() == sender;
}

nlohmann::json spamCondition(std::string_view op, std::string_view sender) {
    return {{"field", "from"}, {"operator", op}, {"value", sender}};
}

// Adds the sender to the account's first rule of that name, or creates the rule with it.
Status spamAddSender(sql::Pool& db, std::string_view email, std::string_view ruleName, std::string_view op,
                     std::string_view sender, const nlohmann::json& ruleActions) {
    auto rules = store::GetFilters(db, email);
    if (!rules) return rules.error();
    const store::Filter* rule = nullptr;
    for (const store::Filter& f : *rules)
        if (f.Name == ruleName) {
            rule = &f;
            break;
        }
    // The new rule starts active, with sort order 0 and this sender as its only condition.
    if (!rule) {
        const nlohmann::json conditions = nlohmann::json::array({spamCondition(op, sender)});
        auto created =
            store::CreateFilter(db, email, ruleName, true, spamEncode(conditions), spamEncode(ruleActions), 0);
        return created ? Status::Ok() : Status(created.error());
    }
    // Unreadable conditions count as an empty list here, so the update below writes a list holding
    // just this sender.
    nlohmann::json conditions = spamReadConditions(rule->Conditions).value_or(nlohmann::json::array());
    // A sender already listed ends the work without a write, so repeated reports do not make the
    // list grow.
    for (const auto& c : conditions)
        if (spamValueIs(c, sender)) return Status::Ok();
    conditions.push_back(spamCondition(op, sender));
    // Name, active flag, actions and sort order are handed back as read, so only the conditions
    // change and a rule the user switched off stays off.
    return store::UpdateFilterForUser(db, email, rule->ID, rule->Name, rule->IsActive, spamEncode(conditions),
                                      rule->Actions, rule->SortOrder);
}

// The id of the account's label with that slug; none when the account has no such label.
Result<std::optional<int64_t>> spamLabelID(sql::Pool& db, std::string_view email, std::string_view slug) {
    // A failed read and a missing label stay apart: callers stop on the first and skip the label
    // step on the second.
    auto label = store::GetLabelBySlug(db, email, slug);
    if (!label) return label.error();
    if (!*label) return std::optional<int64_t>();
    return std::optional<int64_t>((*label)->ID);
}

nlohmann::json spamIDList(std::span<const int64_t> ids) {
    nlohmann::json list = nlohmann::json::array();
    for (int64_t id : ids) list.push_back(id);
    return list;
}

}  // namespace

// Takes the text between the last "<" and the next ">", so a bracket inside the display name does
// not win: "a <b> <C>" gives "c". Without such a pair the whole text is used. The result is
// trimmed and lowercased, which the exact comparisons of senders rely on.
std::string extractEmailAddress(std::string_view from) {
    std::string_view s = from;
    if (size_t lt = s.rfind('<'); lt != std::string_view::npos) {
        // In "a <b> <C>" the brackets stand at 6 and 8, so the length is 8 - 6 - 1 = 1.
        if (size_t gt = s.find('>', lt + 1); gt != std::string_view::npos) s = s.substr(lt + 1, gt - lt - 1);
    }
    return text::toLower(text::trimSpace(s));
}

// A minimal test, not a check of address syntax: a bare display name without "@" fails it, and so
// does an empty From.
bool usableSenderAddress(std::string_view address) {
    return !address.empty() && address.find('@') != std::string_view::npos;
}

// Takes no lock itself, so the caller must hold the account's rule lock, as markHamMessages does.
// Having nothing to remove is a success.
Status removeFromSpamSenders(sql::Pool& db, std::string_view email, std::string_view sender) {
    auto rules = store::GetFilters(db, email);
    if (!rules) return rules.error();
    for (const store::Filter& f : *rules) {
        if (f.Name != kSpamSendersRule) continue;
        auto conditions = spamReadConditions(f.Conditions);
        // An unreadable rule is left untouched, and the search goes on to a later rule of the same
        // name.
        if (!conditions) continue;
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& c : *conditions)
            if (!spamValueIs(c, sender)) kept.push_back(c);
        // Equal sizes mean the sender was not in the list, so nothing is written. The first
        // readable rule of that name ends the search either way.
        if (kept.size() == conditions->size()) return Status::Ok();
        // An empty rule would match nothing at best and everything at worst; the next report
        // creates it again.
        Status st = kept.empty() ? store::DeleteFilterForUser(db, email, f.ID)
                                 : store::UpdateFilterForUser(db, email, f.ID, f.Name, f.IsActive, spamEncode(kept),
                                                              f.Actions, f.SortOrder);
        if (st) log::printf("[spam] {}: removed sender {} from Spam Senders filter", email, sender);
        return st;
    }
    return Status::Ok();
}

// The message is looked up first because its From header supplies the sender for the rule. Without
// a usable sender the report is refused, whereas markHamMessages still moves such a message and
// only skips the rules.
Result<Reply> SpamHandler::MarkSpam(http::Request& r) const {
    if (auto refused = delegationRefusal(r, "edit")) return *refused;
    auto id = queryInt(r, "id");
    if (!id) return Reply::jsonError(400, "Invalid message ID");
    const std::string email = auth::GetEmail(r);
    auto db = deps_.db();
    auto msg = store::GetMessage(*db, email, *id);
    // A failed read and a message the account does not have get the same 404.
    if (!msg || !*msg) return Reply::jsonError(404, "Message not found");
    const std::string sender = extractEmailAddress((*msg)->FromAddress);
    if (!usableSenderAddress(sender)) return Reply::jsonError(400, "Could not determine sender email");

    const std::vector<int64_t> ids{*id};
    // The rule lock is taken before the transaction, as every rule edit takes it: a request
    // that held the store's write lock while it waited for the rule lock could wait on one
    // that waits for the store.
    std::lock_guard lock(spamRuleLock(email));
    // The first step that fails returns its status and skips the rest; the request then answers a
    // server failure and sends no event.
    Status st = actions::changeWithJob(*db, email, store::kOpMoveToJunk, ids, false, [&]() -> Status {
        if (Status added = spamAddSender(*db, email, kSpamSendersRule, "contains", sender, spamSendersActions());
            !added)
            return added;
        auto spam = spamLabelID(*db, email, "spam");
        if (!spam) return spam.error();
        // One star opens the Result, the second the optional. An account without this label skips
        // the step, and the remaining steps still run.
        if (*spam)
            if (Status linked = store::InsertMessageLabel(*db, email, *id, **spam); !linked) return linked;
        auto inbox = spamLabelID(*db, email, "inbox");
        if (!inbox) return inbox.error();
        if (*inbox)
            if (Status unlinked = store::RemoveMessageLabel(*db, email, *id, **inbox); !unlinked) return unlinked;
        if (Status read = store::MarkMessageRead(*db, email, *id, true); !read) return read;
        if (Status archived = store::SetMessageArchived(*db, email, *id, true); !archived) return archived;
        if (Status learnt = store::AddSpamLearning(*db, email, *id, "spam", "user"); !learnt) return learnt;
        return store::MarkSpamScore(*db, email, *id);
    });
    if (!st) return serverFailure("[spam] report", st.error());

    // The rule lock is held until the function returns, so this callback must not take it again on
    // the same thread.
    deps_.labelsChanged(email, {{"action", "spam"}, {"messageIds", spamIDList(ids)}, {"email", email}});
    return Reply::json(200, nlohmann::json{{"classification", "spam"}, {"messageId", *id}, {"success", true}});
}

// Passes a list of one id to the bulk path, so the answer carries messageIds as an array, unlike
// MarkSpam's single messageId.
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
    // A body that is not an object, or whose message_ids is missing or not an array, leaves ids
    // empty and is refused below.
    if (body.is_object()) {
        auto it = body.find("message_ids");
        if (it != body.end() && it->is_array()) {
            for (const auto& v : *it) {
                auto id = jsonInt64(v);
                // One unreadable id refuses the whole request before anything is changed, rather
                // than marking only some of the messages.
                if (!id) return Reply::jsonError(400, "No message IDs provided");
                ids.push_back(*id);
            }
        }
    }
    if (ids.empty()) return Reply::jsonError(400, "No message IDs provided");
    return markHamMessages(auth::GetEmail(r), ids);
}

Result<Reply> SpamHandler::markHamMessages(const std::string& email, std::span<const int64_t> ids) const {
    auto db = deps_.db();
    // Lowercased so that it can be compared with the sender, which extractEmailAddress lowercases
    // too.
    const std::string self = text::toLower(email);

    // Ids of other accounts' messages (or of none) are not echoed as marked.
    std::vector<int64_t> marked;
    // Before the transaction, as in MarkSpam.
    std::lock_guard lock(spamRuleLock(email));
    Status st = store::inOneTransaction(*db, [&]() -> Status {
        // Should the body be run again, ids collected by the earlier run must not be reported
        // twice.
        marked.clear();
        // Both labels are looked up once, before the loop, and serve all the ids.
        auto spamLabel = spamLabelID(*db, email, "spam");
        if (!spamLabel) return spamLabel.error();
        auto inboxLabel = spamLabelID(*db, email, "inbox");
        if (!inboxLabel) return inboxLabel.error();
        for (int64_t id : ids) {
            auto msg = store::GetMessage(*db, email, id);
            if (!msg) return msg.error();
            // An unknown id is skipped, not treated as an error: for ids 5 and 9 with only 5
            // found, 5 is moved and the answer lists just 5.
            if (!*msg) continue;
            marked.push_back(id);
            const std::string sender = extractEmailAddress((*msg)->FromAddress);
            // The mappings stay where the server has the message: the queued move reads them to
            // find it, and records the INBOX place once the server holds the message there.
            const std::vector<int64_t> one{id};
            // Every message gets its own change and its own queued move, inside the one outer
            // transaction. An error on one of them ends the loop and fails the whole request.
            Status back = actions::changeWithJob(*db, email, store::kOpMoveToInbox, one, false, [&]() -> Status {
                if (Status learnt = store::AddSpamLearning(*db, email, id, "ham", "user"); !learnt) return learnt;
                if (Status reset = store::ResetSpamScore(*db, email, id); !reset) return reset;
                if (usableSenderAddress(sender)) {
                    // The sender leaves the spam rule before joining the allowed one, so the two
                    // rules do not both name it after a successful run.
                    if (Status removed = removeFromSpamSenders(*db, email, sender); !removed) return removed;
                    // The account's own address is taken off the spam rule but not added to the
                    // allowed senders.
                    if (sender != self)
                        if (Status allowed = spamAddSender(*db, email, kAllowedSendersRule, "equals", sender,
                                                           allowedSendersActions());
                            !allowed)
                            return allowed;
                }
                if (*spamLabel)
                    if (Status unlinked = store::RemoveMessageLabel(*db, email, id, **spamLabel); !unlinked)
                        return unlinked;
                if (*inboxLabel)
                    if (Status linked = store::InsertMessageLabel(*db, email, id, **inboxLabel); !linked) return linked;
                // Undoes the archiving done by MarkSpam. The read flag that MarkSpam also set is
                // left as it is.
                return store::SetMessageArchived(*db, email, id, false);
            });
            if (!back) return back;
        }
        return Status::Ok();
    });
    if (!st) return serverFailure("[spam] not spam", st.error());

    // Reached with an empty list only when none of the ids was found, in which case nothing was
    // changed and no event is sent.
    if (marked.empty()) return Reply::jsonError(404, "Message not found");
    deps_.labelsChanged(email, {{"action", "ham"}, {"messageIds", spamIDList(marked)}, {"email", email}});
    return Reply::json(
        200, nlohmann::json{{"classification", "ham"}, {"messageIds", spamIDList(marked)}, {"success", true}});
}

}  // namespace qv::web
