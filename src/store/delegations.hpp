// Mailbox delegation rows as the request guard, the page shell and the event stream read them.
// Managing delegations (create, change, remove) belongs to the delegations page and is not here.
//
// Plain functions on the caller's pool and thread; store errors come back unchanged.
#pragma once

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

// The raw permissions of the delegation delegator -> delegate, or none when there is no such
// row. Addresses are compared exactly.
Result<std::optional<std::string>> HasDelegation(sql::Pool& db, std::string_view delegator,
                                                 std::string_view delegate);

// The accounts that delegated to delegate, in no particular order.
Result<std::vector<DelegatedAccount>> GetDelegatedAccounts(sql::Pool& db, std::string_view delegate);

// The addresses of the accounts that delegated to delegate.
Result<std::vector<std::string>> GetDelegators(sql::Pool& db, std::string_view delegate);

}  // namespace qv::store
