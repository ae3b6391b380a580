// Mailbox delegation rows: what the request guard, the page shell and the event stream read,
// and what the delegations page creates, changes and removes.
//
// Plain functions on the caller's pool and thread, one statement each unless said; store
// errors come back unchanged. Addresses are compared as the store compares text (exactly on
// SQLite, ignoring case on MariaDB): callers store them as the accounts spell them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// An account that delegated its mailbox to the viewer.
struct DelegatedAccount {
    std::string Email;        // the delegator
    std::string DisplayName;  // empty when the account has none
    std::string Permissions;  // the stored JSON array, raw
};

// One delegation row.
struct Delegation {
    int64_t ID = 0;
    std::string DelegatorEmail;
    std::string DelegateEmail;
    std::string Permissions;  // the stored JSON array, raw
};

// The rows where the address is delegator or delegate, in no particular order.
Result<std::vector<Delegation>> GetDelegations(sql::Pool& db, std::string_view email);

// Grants delegate the permissions (a JSON array) on delegator's mailbox; an existing pair gets
// the new permissions instead. Answers the pair's row id (also when the row existed).
Result<int64_t> CreateDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate,
                                 std::string_view permissionsJSON);
// Sets the pair's permissions; no such pair: "delegation not found" (kind NotFound).
Status UpdateDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate,
                        std::string_view permissionsJSON);
// Removes the pair; no such pair is no error.
Status DeleteDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate);

// Whether the pair's stored list holds "read"; false for no row and for a list that does not
// parse.
Result<bool> HasDelegationRead(sql::Pool& db, std::string_view delegator, std::string_view delegate);

// The raw permissions of the delegation delegator -> delegate, or none when there is no such
// row. Addresses are compared exactly.
Result<std::optional<std::string>> HasDelegation(sql::Pool& db, std::string_view delegator, std::string_view delegate);

// The accounts that delegated to delegate, in no particular order.
Result<std::vector<DelegatedAccount>> GetDelegatedAccounts(sql::Pool& db, std::string_view delegate);

// The addresses of the accounts that delegated to delegate.
Result<std::vector<std::string>> GetDelegators(sql::Pool& db, std::string_view delegate);

}  // namespace qv::store
