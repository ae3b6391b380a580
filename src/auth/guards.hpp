// The request guards the route table wraps around handlers:
//  - Auth: the session guard (authToken cookie -> verified, unrevoked, current-epoch session;
//    renewal at half life; promotion on X-QV-App; account; route-scoped delegation);
//  - APIKeyAuth: a personal API key in X-API-Key or "Authorization: Bearer";
//  - requirePost: 405 for every method but POST.
// Each guard instance is built once at assembly and is immutable afterwards: any number of
// requests may pass it at once. Store failures fail closed with 503, never open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/context.hpp"
#include "auth/tokens.hpp"
#include "config/config.hpp"
#include "http/handler.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}
namespace qv::store {
class Handle;
}

namespace qv::auth {

// What a delegated request may do on a route: nothing (acts for the caller), or one right.
enum class DelegatedUse { None, Read, Edit, Send };
std::string_view rightName(DelegatedUse use);  // "", "read", "edit", "send"

// The delegation store: the stored permissions of (delegator -> delegate), or none when there
// is no such delegation. Errors are store failures.
using DelegationLookup =
    std::function<Result<std::optional<std::string>>(const std::string& delegator, const std::string& delegate)>;
// Until the administration subsystem keeps delegations: there are none.
DelegationLookup noDelegations();

struct GuardEnv {
    std::shared_ptr<store::Handle> store;  // never null
    std::shared_ptr<const config::Config> cfg;
    DelegationLookup delegations = noDelegations();
    std::shared_ptr<const Clock> clock;  // never null
};

// The session guard around inner for a route with this delegated use.
http::Handler Auth(const GuardEnv& env, http::Handler inner, DelegatedUse use);
http::Handler APIKeyAuth(std::shared_ptr<store::Handle> store, http::Handler inner);
http::Handler requirePost(http::Handler inner);
// Inside the session guard, before a handler that changes the acting account's data: refuses
// with rejectDelegation(right) a delegated request whose delegation lacks `right`, and a
// request naming another account in ?email= that has not delegated to the caller, which would
// otherwise change the caller's own data.
http::Handler requireDelegatedRight(http::Handler inner, DelegatedUse right);

// 401 with HX-Redirect for fragments (HX-Request "true"), 401 JSON under /api/, else 303 to
// /login with the requested path in next when it is a safe same-origin path.
void rejectUnauthenticated(const http::Request& r, http::ResponseWriter& w);
// 503 through the plain error writer: a store failure while checking the caller.
void rejectUnavailable(http::ResponseWriter& w);
// 403 {"error":"delegation does not grant permission: <right>"} as raw JSON, no line feed.
void rejectDelegation(http::ResponseWriter& w, std::string_view right);

// The delegation a request asks for (?email=, else the first segment of /mailbox/...), when
// the delegator granted one to sessionEmail. Lookup failures are returned as errors.
Result<std::optional<DelegationContext>> resolveDelegation(const http::Request& r, const std::string& sessionEmail,
                                                           const DelegationLookup& lookup);

// The key from X-API-Key (trimmed; decides when non-empty) or "Authorization: Bearer <key>".
std::string extractAPIKey(const http::Request& r);

// A path that may follow a sign-in: begins with one "/", not "//" nor "/\", holds no "\" and
// no control characters.
bool isSafeNextPath(std::string_view path);

// The authToken cookies the guards and sign-in write, and the Set-Cookie value of the first.
std::string sessionCookie(const std::string& token, const config::Config& cfg,
                          const Clock& clock = SystemClock::instance());
void setSessionCookie(http::ResponseWriter& w, const std::string& token, const config::Config& cfg,
                      const Clock& clock = SystemClock::instance());
void setClearingCookie(http::ResponseWriter& w, const config::Config& cfg);

// The full session check without the request around it, for long-lived streams that re-check
// at every heartbeat: signature and expiry, revocation, password epoch, account.
enum class SessionCheck { Valid, Invalid, Unavailable };
SessionCheck CheckSession(sql::Pool& db, std::string_view token, const config::Config& cfg,
                          const Clock& clock = SystemClock::instance());

}  // namespace qv::auth
