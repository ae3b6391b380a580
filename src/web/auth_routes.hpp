// Route-table glue of authentication: the guard makers the route table builds its guard
// instances with, the routes of sign-in, re-entry and API keys, and the registry of the
// guarded routes with each route's guard chain and delegated use.
//
// Assembly, once, before serving:
//   auto pages = AuthPages::loadEmbedded();                 // a page that fails to parse stops the start
//   AuthDeps deps{cfg, *pages, {}, syncHooks, nullptr};
//   AuthRouteHandlers h{std::make_shared<AuthHandler>(deps), std::make_shared<ReauthHandler>(deps),
//                       std::make_shared<APIKeyHandler>()};
//   HandlerTable table{/* "MailboxHandler.ToggleStar" -> handler, ..., "mailboxDispatcher" -> ... */};
//   addAuthHandlers(table, h);
//   GuardFactories guards = authGuards({cfg, delegationLookup, nullptr});
//   registerRoutes(router, authRegistrations(h), guards);
//   registerRoutes(router, guardedRegistrations(table, testMode), guards);
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/guards.hpp"
#include "web/auth_handlers.hpp"
#include "web/routes.hpp"

namespace qv::web {

// Session guards built with env (delegation lookup, clock, configuration).
GuardFactories authGuards(auth::GuardEnv env);

auth::DelegatedUse toAuthUse(DelegatedUse use);

// 405 for GET, HEAD and OPTIONS: data-changing routes are never served on a read method.
http::Handler refuseReadMethods(http::Handler inner);

// One row of the guarded-route registry.
struct GuardedRoute {
    std::string_view pattern;
    Guard guard;          // Session, SessionPostOnly or APIKey
    DelegatedUse use;     // None for APIKey rows
    std::string_view handler;  // "MailboxHandler.ToggleStar", ... ("mailboxDispatcher" for /mailbox/)
    bool writes = false;       // changes data: read methods get 405 (inside the guard)
    bool testOnly = false;     // registered only in test mode
};

// Every guarded route of the mail, chat, notes and settings families, in registration order.
std::span<const GuardedRoute> guardedRoutes();

using HandlerTable = std::map<std::string, http::Handler, std::less<>>;

// The registry's rows as registrations, each handler taken from the table by name. A handler
// not in the table answers 404 behind its guards, so no listed route is ever open.
std::vector<Registration> guardedRegistrations(const HandlerTable& handlers, bool testMode);

struct AuthRouteHandlers {
    std::shared_ptr<const AuthHandler> auth;
    std::shared_ptr<const ReauthHandler> reauth;
    std::shared_ptr<const APIKeyHandler> apiKeys;
};

// The sign-in family's open routes (/login, /api/auth/login, /api/auth/logout,
// /api/auth/check) and the API-key settings routes behind the session guard.
std::vector<Registration> authRegistrations(const AuthRouteHandlers& h);

// Adds "ReauthHandler.Page" and "ReauthHandler.Update" to a handler table for the registry.
void addAuthHandlers(HandlerTable& table, const AuthRouteHandlers& h);

}  // namespace qv::web
