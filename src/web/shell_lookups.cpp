/*
 * Reads the shell's account menu and badge values from the store, and the delegation the guards
 * ask about. Some functions take a pool for a single read; the factories wrap a shared store
 * handle in a callable that fetches the pool at each call.
 */
#include "web/shell_lookups.hpp"

#include <vector>

#include "calendar/times.hpp"
#include "config/zone.hpp"
#include "store/calendar/events.hpp"
#include "store/chat/messages.hpp"
#include "store/delegations.hpp"
#include "store/handle.hpp"

namespace qv::web {

tmpl::Value storeDelegatedAccounts(sql::Pool& db, std::string_view sessionEmail) {
    std::vector<tmpl::Value> out;
    auto accounts = store::GetDelegatedAccounts(db, sessionEmail);
    if (!accounts) return tmpl::Value(std::move(out));
    for (const store::DelegatedAccount& a : *accounts)
        out.push_back(
            tmpl::Value::record({{"Email", a.Email}, {"DisplayName", a.DisplayName}, {"Permissions", a.Permissions}}));
    return tmpl::Value(std::move(out));
}

int64_t storeChatUnread(sql::Pool& db, std::string_view sessionEmail) {
    return store::ChatUnreadTotal(db, sessionEmail);
}

// The window ends with the day in the display zone, not in UTC; a failed count becomes 0.
int64_t storeCalendarToday(sql::Pool& db, std::string_view email, Time now) {
    return store::CountTodaysUpcomingEvents(db, email, now, calendar::EndOfDay(now, config::DisplayZone())).value_or(0);
}

std::function<tmpl::Value(std::string_view)> storeDelegatedAccounts(std::shared_ptr<store::Handle> store) {
    return [store = std::move(store)](std::string_view sessionEmail) {
        return storeDelegatedAccounts(*store->pool(), sessionEmail);
    };
}

// An error stays distinct from an empty optional, so the guard can tell a store failure from a
// lookup without a result.
auth::DelegationLookup storeDelegationLookup(std::shared_ptr<store::Handle> store) {
    return [store = std::move(store)](const std::string& delegator,
                                      const std::string& delegate) -> Result<std::optional<std::string>> {
        return store::HasDelegation(*store->pool(), delegator, delegate);
    };
}

}  // namespace qv::web
