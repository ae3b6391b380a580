// Direct conversations (request, suggestions, the administrators' rules) and message search.
#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/chat/chat_records_json.hpp"
#include "web/chat/chat_request.hpp"

namespace qv::web {

namespace {

using nlohmann::ordered_json;

}  // namespace

// Both addresses go through the same self-check twice, then through the administrators' rule,
// before anything is written. The pair is recorded ahead of the conversation, so a failed record
// leaves no conversation made here.
Result<Reply> ChatHandler::DMRequest(http::Request& r) const {
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const std::string target = chatreq::normalizeAddress(b.textOr("target"));
    if (!(body.ok() && b.ok()) || target.empty()) return bodyRefusal(body.status, "target required", ErrorForm::JSON);
    const std::string me = auth::GetSessionEmail(r);
    // Compared without regard to ASCII case, so typing one's own address in capitals is still
    // refused, and before the account lookup.
    if (text::equalFoldASCII(target, me)) return chatErr(400, "cannot DM yourself");
    auto pool = db();
    auto account = store::FindChatAccount(*pool, target);
    // The outer test is a failed lookup, the inner one an address with no chat account; both
    // answer 404.
    if (!account || !*account) return chatErr(404, "user not found");
    const std::string other = **account;
    // Repeated on the address the lookup returned, which is the one used from here on and may
    // differ from what was typed.
    if (text::equalFoldASCII(other, me)) return chatErr(400, "cannot DM yourself");
    // A failed read counts as no rule.
    if (auto [allowed, err] = store::ChatDMAllowed(*pool, me, other); err.ok() && !allowed)
        return chatErr(403, "an administrator has blocked this DM");
    // The requester is passed twice: as one side of the pair and as the account behind the
    // request.
    if (Status st = store::RecordChatDMPair(*pool, me, other, me); !st) {
        log::printf("[chat] dm pair record {}\u2194{}: {}", me, other, st.error().message);
        return chatErr(500, "failed");
    }
    auto conv = store::EnsureChatDMConversation(*pool, me, other);
    if (!conv) {
        log::printf("[chat] dm conversation {}\u2194{}: {}", me, other, conv.error().message);
        return chatErr(500, "failed");
    }
    return Reply::json(200, ordered_json{{"status", "approved"}, {"conversation_id", *conv}});
}

// Suggestions for the person picker: the trimmed query goes to the store with the caller's own
// address and a cap of 10 rows.
Result<Reply> ChatHandler::DMUsers(http::Request& r) const {
    const std::string q = text::trimSpace(r.query().get("q"));
    auto users = store::ListChatDMCandidates(*db(), auth::GetSessionEmail(r), q, 10);
    if (!users) {
        log::printf("[chat] dm candidates {}: {}", text::quote(q), users.error().message);
        return chatErr(500, "failed to load users");
    }
    // Starts as an array, so a query without matches answers [] and not null.
    ordered_json list = ordered_json::array();
    for (const auto& u : *users) list.push_back(web::toJSON(u));
    return Reply::json(200, ordered_json{{"users", std::move(list)}});
}

// The status filter is handed to the store as it came; an unknown value is not refused here.
Result<Reply> ChatHandler::DMRules(http::Request& r) const {
    if (!auth::GetIsAdmin(r)) return chatErr(403, "admin only");
    auto rules = store::ListChatDMRules(*db(), r.query().get("status"));
    if (!rules) {
        log::printf("[chat] dm rules: {}", rules.error().message);
        return chatErr(500, "failed");
    }
    // Starts as null and becomes an array at the first push_back, so an empty list is sent as
    // null. A client has to accept both.
    ordered_json list = nullptr;
    for (const auto& rule : *rules) list.push_back(web::toJSON(rule));
    return Reply::json(200, ordered_json{{"rules", std::move(list)}});
}

// The decision is stored first and announced to the two people afterwards. The administrator's own
// address goes to the store with the action.
Result<Reply> ChatHandler::DMDecide(http::Request& r) const {
    if (!auth::GetIsAdmin(r)) return chatErr(403, "admin only");
    const ObjectBody body = readObjectBody(r, chatreq::kChatBodyLimit);
    web::Members b(body.value);
    const int64_t ruleID = b.id("rule_id");
    const std::string action = b.textOr("action");
    if (!(body.ok() && b.ok()) || ruleID <= 0)
        return bodyRefusal(body.status, chatreq::kInvalidRequest, ErrorForm::JSON);
    // The action is matched exactly, case included: "Approved" is refused with 400.
    if (action != "approved" && action != "revoked") return chatErr(400, "action must be approved or revoked");
    auto pool = db();
    if (!store::DecideChatDMRule(*pool, ruleID, action, auth::GetSessionEmail(r))) return chatErr(500, "failed");
    // The request carries a rule id but no addresses, so the rules are read back to find the pair
    // to notify. If this read fails, the decision stands, the events are skipped and the reply is
    // still ok.
    if (auto rules = store::ListChatDMRules(*pool, "")) {
        for (const auto& rule : *rules) {
            if (rule.ID != ruleID) continue;
            const nlohmann::json data{{"status", action}, {"user_a", rule.UserA}, {"user_b", rule.UserB}};
            publish(rule.UserA, "chat_conversation", data);
            publish(rule.UserB, "chat_conversation", data);
        }
    }
    return Reply::json(200, ordered_json{{"ok", "1"}});
}

// Searches on behalf of the signed-in account, whose address is passed to the store, with at most
// 50 messages requested.
Result<Reply> ChatHandler::Search(http::Request& r) const {
    const std::string q = text::trimSpace(r.query().get("q"));
    // A blank query is answered without touching the store.
    if (q.empty()) return Reply::json(200, ordered_json{{"results", ordered_json::array()}});
    auto found = store::SearchChatMessages(*db(), auth::GetSessionEmail(r), q, 50);
    if (!found) {
        log::printf("[chat] search {}: {}", q, found.error().message);
        return chatErr(500, "search failed");
    }
    // Null when nothing matched, unlike the [] of a blank query above.
    ordered_json list = nullptr;
    for (const auto& m : *found) list.push_back(web::toJSON(m));
    return Reply::json(200, ordered_json{{"results", std::move(list)}});
}

}  // namespace qv::web
