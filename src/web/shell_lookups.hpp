// The shell's lookups read from the store (ShellDeps' members in production) and the guards'
// delegation lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "auth/guards.hpp"
#include "tmpl/value.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::store {
class Handle;
}

namespace qv::web {

// The delegation store's readers on the given store: the accounts delegated to the signed-in
// user for the shell's account menu (empty on any failure), and the guards' lookup of one
// delegation (store failures returned, so the guards fail closed).
tmpl::Value storeDelegatedAccounts(sql::Pool& db, std::string_view sessionEmail);
std::function<tmpl::Value(std::string_view sessionEmail)> storeDelegatedAccounts(std::shared_ptr<store::Handle> store);
auth::DelegationLookup storeDelegationLookup(std::shared_ptr<store::Handle> store);
// The shell's badges read from the store: the signed-in user's unread chat messages, and the
// account's events overlapping the rest of today in the display zone (0 on any failure).
int64_t storeChatUnread(sql::Pool& db, std::string_view sessionEmail);
int64_t storeCalendarToday(sql::Pool& db, std::string_view email, Time now);

}  // namespace qv::web
