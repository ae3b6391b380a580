// Route-table glue of authentication: the guard makers the route table builds its guard
// instances with, and the routes of sign-in, password re-entry and API keys.
//
// Assembly, once, before serving:
//   auto pages = AuthPages::loadEmbedded();                 // a page that fails to parse stops the start
//   AuthDeps deps{store, cfg, *pages, {}, syncHooks, clock};
//   AuthRouteHandlers h{std::make_shared<AuthHandler>(deps), std::make_shared<ReauthHandler>(deps),
//                       std::make_shared<APIKeyHandler>(store)};
//   GuardFactories guards = authGuards({store, cfg, clock, delegationLookup});
//   registerRoutes(router, authRoutes(h) + reauthRoutes(h) + ..., guards, TestRoutes::Skip);
#pragma once

#include <memory>
#include <vector>

#include "auth/guards.hpp"
#include "web/auth_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

// Session guards built with env (delegation lookup, clock, configuration).
GuardFactories authGuards(auth::GuardEnv env);

auth::DelegatedUse toAuthUse(DelegatedUse use);

struct AuthRouteHandlers {
    std::shared_ptr<const AuthHandler> auth;
    std::shared_ptr<const ReauthHandler> reauth;
    std::shared_ptr<const APIKeyHandler> apiKeys;
};

// The sign-in family's open routes (/login, /api/auth/login, /api/auth/logout,
// /api/auth/check) and the API-key settings routes behind the session guard.
std::vector<Registration> authRoutes(const AuthRouteHandlers& h);

// Password re-entry behind the session guard: the page (/reauth) and its form (/api/auth/reauth).
std::vector<Registration> reauthRoutes(const AuthRouteHandlers& h);

}  // namespace qv::web
