// Mailbox delegation: the delegations page (/settings/delegates) and its JSON API
// (/api/delegates by method, /api/delegates/accounts, /api/delegates/switch).
//
// The routes act for the signed-in user (no delegated use). A request naming another account in
// ?email= is in delegate mode and may not create, change or remove delegations. Delegates are
// looked up ignoring letter case and stored as their account spells the address, so every
// lookup agrees on SQLite and MariaDB. "compose" and "reply" are written, listed and switched
// to as "send". Thread-safe: no state between requests. Errors are {"error":"…"} through the
// plain error writer.
#pragma once

#include <memory>

#include "http/handler.hpp"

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
    void ListDelegations(http::Request& r, http::ResponseWriter& w) const;
    // POST: {delegate_email, permissions} -> 201 {id, delegator_email, delegate_email, permissions}.
    void CreateDelegation(http::Request& r, http::ResponseWriter& w) const;
    // PUT: {delegate_email, permissions} -> 200 {delegator_email, delegate_email, permissions}.
    void UpdateDelegation(http::Request& r, http::ResponseWriter& w) const;
    // DELETE: {delegate_email} -> 200 {success:true}, also when there was nothing to delete.
    void DeleteDelegation(http::Request& r, http::ResponseWriter& w) const;
    // The accounts delegated to the caller: [{email, displayName, permissions}] or null.
    void GetAccounts(http::Request& r, http::ResponseWriter& w) const;
    // {target_email} -> {target_email, permissions} when the target delegated to the caller,
    // else 403 "No delegation found". Sets no state.
    void SwitchAccount(http::Request& r, http::ResponseWriter& w) const;

private:
    std::shared_ptr<store::Handle> store_;
};

class DelegatesPageHandler {
public:
    DelegatesPageHandler(std::shared_ptr<const ShellTemplates> shell, std::shared_ptr<const ShellDeps> deps);
    // The delegations page inside the shell; the content alone for a fragment request.
    void Page(http::Request& r, http::ResponseWriter& w) const;

private:
    std::shared_ptr<const ShellTemplates> shell_;
    std::shared_ptr<const ShellDeps> deps_;
};

}  // namespace qv::web
