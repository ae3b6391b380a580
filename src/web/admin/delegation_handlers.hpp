// Mailbox delegation: the delegations page (/settings/delegates) and its JSON API
// (/api/delegates by method, /api/delegates/accounts, /api/delegates/switch).
//
// The routes act for the signed-in user (no delegated use). A request naming another account in
// ?email= is in delegate mode and may not create, change or remove delegations. Delegates are
// looked up ignoring letter case and stored as their account spells the address, so every
// lookup agrees on SQLite and MariaDB. "compose" and "reply" are written, listed and switched
// to as "send". Thread-safe: no state between requests. Errors are {"error":"…"} through the
// plain error form (Reply::jsonError).
#pragma once

#include <memory>

#include "http/handler.hpp"
#include "web/reply.hpp"

namespace qv::store {
class Handle;
}

namespace qv::web {

class ShellTemplates;
struct ShellDeps;

class DelegationHandler {
public:
    explicit DelegationHandler(std::shared_ptr<store::Handle> store);

    // GET /api/delegates: the caller's rows as delegator or delegate (null when none); old
    // permission names are rewritten in the store on the way.
    Result<Reply> ListDelegations(http::Request& r) const;
    // POST: {delegate_email, permissions} -> 201 {id, delegator_email, delegate_email, permissions}.
    Result<Reply> CreateDelegation(http::Request& r) const;
    // PUT: {delegate_email, permissions} -> 200 {delegator_email, delegate_email, permissions}.
    Result<Reply> UpdateDelegation(http::Request& r) const;
    // DELETE: {delegate_email} -> 200 {success:true}, also when there was nothing to delete.
    Result<Reply> DeleteDelegation(http::Request& r) const;
    // The accounts delegated to the caller: [{email, displayName, permissions}] or null.
    Result<Reply> GetAccounts(http::Request& r) const;
    // {target_email} -> {target_email, permissions} when the target delegated to the caller,
    // else 403 "No delegation found". Sets no state.
    Result<Reply> SwitchAccount(http::Request& r) const;

private:
    std::shared_ptr<store::Handle> store_;
};

class DelegatesPageHandler {
public:
    DelegatesPageHandler(std::shared_ptr<const ShellTemplates> shell, std::shared_ptr<const ShellDeps> deps);
    // The delegations page inside the shell; the content alone for a fragment request.
    Result<Reply> Page(http::Request& r) const;

private:
    std::shared_ptr<const ShellTemplates> shell_;
    std::shared_ptr<const ShellDeps> deps_;
};

}  // namespace qv::web
