/*
 * Serves the mailbox delegation page and the JSON endpoints that list, create, update, delete and
 * switch to delegations. The three changing endpoints first pass through ownerChange, which hands
 * back either a finished refusal or a decoded body, and then act on the caller's address from the
 * request context. Permission lists travel as JSON text in the store and as string vectors in
 * between, with old names rewritten before a list is written or sent by the create, update and
 * switch endpoints. The handlers keep only the shared store handle, so requests share no other
 * state here.
 */
#include "web/admin/delegation_handlers.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "admin/delegation_rules.hpp"
#include "auth/context.hpp"
#include "store/accounts.hpp"
#include "store/delegations.hpp"
#include "store/handle.hpp"
#include "store/json_forms.hpp"
#include "store/mail/labels.hpp"
#include "util/json.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/request_kit.hpp"
#include "web/shell.hpp"

namespace qv::web {

namespace {

// Request bodies are small JSON objects; anything larger is refused whole.
constexpr uint64_t kBodyLimit = 1 << 20;

// One struct serves all endpoints: create, update and delete read delegateEmail, switching reads
// targetEmail. A member the client left out stays empty, so each endpoint tests for the one it
// needs.
struct DelegationBody {
    std::string delegateEmail;  // delegate_email
    std::vector<std::string> permissions;
    std::string targetEmail;  // target_email
};

// The members this API reads; a member of the wrong type, or a body that is not a JSON
// object, does not decode.
std::optional<DelegationBody> decodeBody(const http::Request& r) {
    const ObjectBody body = readObjectBody(r, kBodyLimit);
    if (!body.ok()) return std::nullopt;
    web::Members m(body.value);
    DelegationBody b{m.textOr("delegate_email"), m.texts("permissions"), m.textOr("target_email")};
    // Tested after the three reads, because m.ok() reports on members already read; moving it up
    // would let a member of the wrong type through.
    if (!m.ok()) return std::nullopt;
    return b;
}

// Delegate mode: ?email= names someone other than the signed-in user.
bool inDelegateMode(const http::Request& r) {
    const std::string_view named = r.query().get("email");
    return !named.empty() && named != auth::GetSessionEmail(r);
}

// A change the caller makes to their own grants: its body, or the refusal of a request in
// delegate mode ("Delegates cannot <verb> delegations"), of a body that does not decode, or of
// one without delegate_email.
struct OwnerChange {
    std::optional<Reply> refusal;
    DelegationBody body;
};
// Callers must return the refusal, when set, before touching the body, which is left
// default-constructed in that case. Delegate mode is tested before the body is read, so a delegate
// who sends broken JSON gets 403, not 400.
OwnerChange ownerChange(const http::Request& r, std::string_view verb) {
    OwnerChange c;
    if (inDelegateMode(r)) {
        c.refusal = Reply::jsonError(403, "Delegates cannot " + std::string(verb) + " delegations");
        return c;
    }
    auto body = decodeBody(r);
    if (!body) c.refusal = Reply::jsonError(400, "Invalid request");
    else if (body->delegateEmail.empty()) c.refusal = Reply::jsonError(400, "delegate_email required");
    else c.body = std::move(*body);
    return c;
}

// Starting from an explicit array makes an empty list encode as [], where a default JSON value
// would encode as null.
nlohmann::ordered_json permsJSON(const std::vector<std::string>& perms) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : perms) list.push_back(p);
    return list;
}

// A stored list of strings; none when it does not parse as one.
std::optional<std::vector<std::string>> storedPerms(std::string_view raw) {
    // With exceptions turned off, a parse failure yields a discarded value, which is not an array
    // and so ends in the return below.
    auto doc = nlohmann::json::parse(raw, nullptr, false);
    if (!doc.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& p : doc) {
        // One element that is not a string rejects the whole list: ["send",1] gives none, while []
        // gives an empty list, which callers can tell apart from none.
        if (!p.is_string()) return std::nullopt;
        out.push_back(p.get<std::string>());
    }
    return out;
}

// The delegate as its account spells it; the address as sent when no account matches.
std::string accountSpelling(sql::Pool& db, const std::string& address) {
    // A failed lookup is treated like a missing account: both fall back to the address as sent,
    // and the store call that follows decides the outcome.
    auto user = store::GetUserIgnoringCase(db, address);
    if (user && *user) return (*user)->Email;
    return address;
}

}  // namespace

DelegationHandler::DelegationHandler(std::shared_ptr<store::Handle> store) : store_(std::move(store)) {}

Result<Reply> DelegationHandler::ListDelegations(http::Request& r) const {
    // The local keeps the pool alive for the whole request and makes the listing and the rewrites
    // below use the same one.
    const std::shared_ptr<sql::Pool> db = store_->pool();
    auto rows = store::GetDelegations(*db, auth::GetEmail(r));
    if (!rows) return Reply::jsonError(500, "Failed to load delegations");
    // push_back turns a null JSON value into an array, so the reply is null without rows and an
    // array from the first row on.
    nlohmann::ordered_json out = nullptr;
    for (store::Delegation& d : *rows) {
        // A list that does not parse is not rewritten and goes out as stored. The update is keyed
        // by the row's own two addresses, not by the caller, since the caller may be the delegate
        // in this row.
        if (auto perms = storedPerms(d.Permissions); perms && admin::RewriteLegacyPermissions(*perms)) {
            const std::string rewritten = json::encode(permsJSON(*perms), {.trailingNewline = false});
            // A refused rewrite keeps the stored list in the reply; the next listing tries again.
            if (store::UpdateDelegation(*db, d.DelegatorEmail, d.DelegateEmail, rewritten)) d.Permissions = rewritten;
        }
        nlohmann::ordered_json row;
        row["id"] = d.ID;
        row["delegator_email"] = d.DelegatorEmail;
        row["delegate_email"] = d.DelegateEmail;
        row["permissions"] = store::rawJSON(d.Permissions);
        out.push_back(std::move(row));
    }
    return Reply::json(200, out);
}

Result<Reply> DelegationHandler::CreateDelegation(http::Request& r) const {
    OwnerChange change = ownerChange(r, "create");
    if (change.refusal) return *change.refusal;
    DelegationBody& body = change.body;
    const std::string caller = auth::GetEmail(r);
    if (body.delegateEmail == caller) return Reply::jsonError(400, "Cannot delegate to yourself");
    const std::shared_ptr<sql::Pool> db = store_->pool();
    auto delegate = store::GetUserIgnoringCase(*db, body.delegateEmail);
    // The lookup has two layers: the outer one fails when the store cannot answer (500), the inner
    // one is empty when no account matches (400).
    if (!delegate) return Reply::jsonError(500, "Failed to look up delegate");
    if (!*delegate) return Reply::jsonError(400, "Delegate not found");
    const std::string stored = (*delegate)->Email;
    if (stored == caller) return Reply::jsonError(400, "Cannot delegate to yourself");
    if (admin::AddressDomain(body.delegateEmail) != admin::AddressDomain(caller))
        return Reply::jsonError(400, "Delegation only allowed within the same domain");
    // Must come before permsJSON, so that the stored text and the reply both carry the rewritten
    // names.
    admin::RewriteLegacyPermissions(body.permissions);
    const nlohmann::ordered_json perms = permsJSON(body.permissions);
    auto id = store::CreateDelegation(*db, caller, stored, json::encode(perms, {.trailingNewline = false}));
    if (!id) return Reply::jsonError(500, "Failed to create delegation");
    nlohmann::ordered_json out;
    out["id"] = *id;
    out["delegator_email"] = caller;
    out["delegate_email"] = stored;
    out["permissions"] = perms;
    return Reply::json(201, out);
}

// Replaces the whole permission list and does not merge with the stored one. A body without
// permissions therefore stores [].
Result<Reply> DelegationHandler::UpdateDelegation(http::Request& r) const {
    OwnerChange change = ownerChange(r, "update");
    if (change.refusal) return *change.refusal;
    DelegationBody& body = change.body;
    const std::string caller = auth::GetEmail(r);
    admin::RewriteLegacyPermissions(body.permissions);
    const nlohmann::ordered_json perms = permsJSON(body.permissions);
    const std::shared_ptr<sql::Pool> db = store_->pool();
    const std::string delegate = accountSpelling(*db, body.delegateEmail);
    // Only NotFound becomes 404; other store errors answer 500, so a client can tell a missing
    // delegation from a failed write.
    if (Status st = store::UpdateDelegation(*db, caller, delegate, json::encode(perms, {.trailingNewline = false}));
        !st)
        return st.error().is(ErrorKind::NotFound) ? Reply::jsonError(404, "Delegation not found")
                                                  : Reply::jsonError(500, "Failed to update delegation");
    nlohmann::ordered_json out;
    out["delegator_email"] = caller;
    out["delegate_email"] = delegate;
    out["permissions"] = perms;
    return Reply::json(200, out);
}

Result<Reply> DelegationHandler::DeleteDelegation(http::Request& r) const {
    OwnerChange change = ownerChange(r, "delete");
    if (change.refusal) return *change.refusal;
    DelegationBody& body = change.body;
    const std::shared_ptr<sql::Pool> db = store_->pool();
    // When no account matches any more, accountSpelling returns the address as sent, so a row
    // stored under exactly that spelling can still be removed.
    if (!store::DeleteDelegation(*db, auth::GetEmail(r), accountSpelling(*db, body.delegateEmail)))
        return Reply::jsonError(500, "Failed to delete delegation");
    return Reply::json(200, nlohmann::ordered_json{{"success", true}});
}

// Looks from the delegate's side: the caller is the one who received access. As in
// ListDelegations, the reply is null when there are no accounts.
Result<Reply> DelegationHandler::GetAccounts(http::Request& r) const {
    auto accounts = store::GetDelegatedAccounts(*store_->pool(), auth::GetEmail(r));
    if (!accounts) return Reply::jsonError(500, "Failed to load delegated accounts");
    nlohmann::ordered_json out = nullptr;
    for (const store::DelegatedAccount& a : *accounts) {
        nlohmann::ordered_json row;
        row["email"] = a.Email;
        row["displayName"] = a.DisplayName;
        row["permissions"] = store::rawJSON(a.Permissions);
        out.push_back(std::move(row));
    }
    return Reply::json(200, out);
}

Result<Reply> DelegationHandler::SwitchAccount(http::Request& r) const {
    auto body = decodeBody(r);
    if (!body) return Reply::jsonError(400, "Invalid request");
    if (body->targetEmail.empty()) return Reply::jsonError(400, "target_email required");
    // The target comes first as the delegator and the caller second as the delegate; swapping them
    // would ask whether the caller had granted access. The answer holds the stored permission
    // text, or is empty when there is no grant.
    auto found = store::HasDelegation(*store_->pool(), body->targetEmail, auth::GetEmail(r));
    if (!found) return Reply::jsonError(500, "Failed to verify delegation");
    if (!*found) return Reply::jsonError(403, "No delegation found");
    // A stored list that does not parse becomes an empty one, so the reply grants no permission by
    // mistake. The rewrite below changes only the reply, not the stored row.
    std::vector<std::string> perms = storedPerms(**found).value_or(std::vector<std::string>{});
    admin::RewriteLegacyPermissions(perms);
    nlohmann::ordered_json out;
    out["target_email"] = body->targetEmail;
    out["permissions"] = permsJSON(perms);
    return Reply::json(200, out);
}

DelegatesPageHandler::DelegatesPageHandler(std::shared_ptr<const ShellTemplates> shell,
                                           std::shared_ptr<const ShellDeps> deps)
    : shell_(std::move(shell)), deps_(std::move(deps)) {}

Result<Reply> DelegatesPageHandler::Page(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    // The sidebar values are read for fragment requests too, since both replies get the same
    // fields.
    const mailview::SidebarReads side = mailview::readSidebar(*deps_->store->pool(), email);
    std::vector<tmpl::Entry> fields{
        {"Email", email}, {"Labels", side.labels}, {"TotalUnread", side.totalUnread}, {"TotalRead", side.totalRead}};
    if (isFragmentRequest(r)) return fragmentReply(*shell_, *deps_, r, "delegates", std::move(fields));
    return pageReply(*shell_, *deps_, r, "delegates", std::move(fields));
}

}  // namespace qv::web
