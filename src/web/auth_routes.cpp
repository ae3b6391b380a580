/*
 * Builds the guard makers and the route lists for sign-in, password re-entry and API keys. The
 * makers are closures that the route table calls with a handler to get it wrapped in a guard; the
 * routes bind methods of the shared handler objects. A route names its guard by value, so the two
 * halves meet only when the routes are registered.
 */
#include "web/auth_routes.hpp"

#include "auth/first_run.hpp"
#include "http/request.hpp"

namespace qv::web {

// Maps the route table's enum to the guards' own one. There is no default case, so a compiler can
// warn about an unhandled enumerator; None and any stray value end at the last return, which
// grants no delegated use.
auth::DelegatedUse toAuthUse(DelegatedUse use) {
    switch (use) {
        case DelegatedUse::Read:
            return auth::DelegatedUse::Read;
        case DelegatedUse::Edit:
            return auth::DelegatedUse::Edit;
        case DelegatedUse::Send:
            return auth::DelegatedUse::Send;
        case DelegatedUse::None:
            break;
    }
    return auth::DelegatedUse::None;
}

GuardFactories authGuards(auth::GuardEnv env) {
    GuardFactories g;
    // Captures a copy of env, so the maker stays usable after authGuards returns and each guard is
    // built from the same settings.
    g.session = [env](http::Handler inner, DelegatedUse use) {
        return auth::Auth(env, std::move(inner), toAuthUse(use));
    };
    g.postOnly = [](http::Handler inner) { return auth::requirePost(std::move(inner)); };
    // This maker and firstRun need only the store, so they capture that and not the whole env.
    g.apiKey = [store = env.store](http::Handler inner) { return auth::APIKeyAuth(store, std::move(inner)); };
    g.firstRun = [store = env.store](http::Handler beforeAnyAccount, http::Handler signedIn) {
        return auth::FirstRunGuard(store, std::move(beforeAnyAccount), std::move(signedIn));
    };
    return g;
}

std::vector<Registration> authRoutes(const AuthRouteHandlers& h) {
    // Sign-ins wait on the mail server (seconds for a wrong password): their own lane.
    constexpr http::RouteOptions signInLane{.slowLane = true};
    // clang-format off
    return {
        {.pattern = "/login", .handler = bindMethod(h.auth, &AuthHandler::Login), .options = signInLane},
        {.pattern = "/api/auth/login", .handler = bindMethod(h.auth, &AuthHandler::Login), .options = signInLane},
        {.pattern = "/api/auth/logout", .handler = bindMethod(h.auth, &AuthHandler::Logout)},
        {.pattern = "/api/auth/check", .handler = bindMethod(h.auth, &AuthHandler::Check)},
        {.pattern = "/api/api-keys/generate", .guard = Guard::Session, .handler = bindMethod(h.apiKeys, &APIKeyHandler::Generate)},
        {.pattern = "/api/api-keys/list", .guard = Guard::Session, .handler = bindMethod(h.apiKeys, &APIKeyHandler::List)},
        {.pattern = "/api/api-keys/revoke", .guard = Guard::Session, .handler = bindMethod(h.apiKeys, &APIKeyHandler::Revoke)},
    };
    // clang-format on
}

// Both routes take the session guard, and unlike the sign-in routes they set no options, so they
// run with the defaults.
std::vector<Registration> reauthRoutes(const AuthRouteHandlers& h) {
    return {
        {.pattern = "/reauth", .guard = Guard::Session, .handler = bindMethod(h.reauth, &ReauthHandler::Page)},
        {.pattern = "/api/auth/reauth",
         .guard = Guard::Session,
         .handler = bindMethod(h.reauth, &ReauthHandler::Update)},
    };
}

}  // namespace qv::web
