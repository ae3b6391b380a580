// Who a request is for, as the guards found it. Handlers learn their caller only through these
// getters; the values live in the request's context under a type private to this module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {
struct Request;
}

namespace qv::auth {

// The delegation a request acts under, built per request.
struct DelegationContext {
    std::string DelegatorEmail;  // the account acted for
    std::string OriginalEmail;   // the signed-in delegate
    std::vector<std::string> Permissions;

    bool HasRead() const;
    bool has(std::string_view perm) const;
};

// The acting account: the delegator on a delegated request, else the caller ("" when none).
std::string GetEmail(const http::Request& r);
// The signed-in user, or an API key's owner.
std::string GetSessionEmail(const http::Request& r);
// The signed-in user's own flag; false behind the API-key guard.
bool GetIsAdmin(const http::Request& r);
const DelegationContext* GetDelegation(const http::Request& r);
// True without a delegation; else whether it grants perm (exact match).
bool HasDelegationPerm(const http::Request& r, std::string_view perm);

// Written by the guards (and by tests that stand in for them).
void setCaller(http::Request& r, std::string email, std::string sessionEmail, bool isAdmin);
void setDelegation(http::Request& r, DelegationContext d);

// Stored permissions: a JSON array of strings, else an empty list.
std::vector<std::string> parsePerms(std::string_view raw);

}  // namespace qv::auth
