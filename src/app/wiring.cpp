// This build's collaborators: what exists is wired here, the rest stays empty until its
// subsystem lands.
#include "app/services.hpp"
#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "auth/sessions.hpp"
#include "events/event_stream.hpp"
#include "events/relay.hpp"
#include "sql/store.hpp"

namespace qv::app {

namespace {

auth::DelegatedUse authUse(web::DelegatedUse use) {
    switch (use) {
        case web::DelegatedUse::None: return auth::DelegatedUse::None;
        case web::DelegatedUse::Read: return auth::DelegatedUse::Read;
        case web::DelegatedUse::Edit: return auth::DelegatedUse::Edit;
        case web::DelegatedUse::Send: return auth::DelegatedUse::Send;
    }
    return auth::DelegatedUse::None;
}

web::GuardFactories authGuards(const RouteContext& ctx) {
    auth::GuardEnv env;
    env.cfg = ctx.cfg;
    web::GuardFactories g;
    g.session = [env](http::Handler inner, web::DelegatedUse use) { return auth::Auth(env, std::move(inner), authUse(use)); };
    g.postOnly = [](http::Handler inner) { return auth::requirePost(std::move(inner)); };
    g.apiKey = [](http::Handler inner) { return auth::APIKeyAuth(std::move(inner)); };
    return g;
}

// The stream's heartbeat re-check: the opening request's session must still stand (not
// revoked, same password epoch, account still there); a store failure ends it too.
events::SessionCheck streamSessionCheck(const std::shared_ptr<config::Config>& cfg, const http::Request& r) {
    auto token = r.cookie("authToken");
    if (!token) return [] { return Result<bool>(false); };
    return [cfg, token = *token]() -> Result<bool> {
        switch (auth::CheckSession(token, *cfg)) {
            case auth::SessionCheck::Valid: return true;
            case auth::SessionCheck::Invalid: return false;
            case auth::SessionCheck::Unavailable: break;
        }
        return Error("session check: store unavailable");
    };
}

std::vector<web::Registration> eventStreamRoutes(const RouteContext& ctx) {
    events::StreamOptions opts;
    opts.account = [](const http::Request& r) { return auth::GetEmail(r); };
    opts.session = [cfg = ctx.cfg](const http::Request& r) { return streamSessionCheck(cfg, r); };
    web::Registration row;
    row.pattern = "/api/events";
    row.guard = web::Guard::Session;
    row.use = web::DelegatedUse::None;
    row.handler = events::NewEventStreamHandler(ctx.hub, std::move(opts));
    return {std::move(row)};
}

}  // namespace

Services defaultServices(config::EnvLookup env) {
    Services s;
    s.iosPush = disabledIOSSender(env);
    s.androidPush = disabledAndroidSender(env);
    s.guards = authGuards;
    s.routes.push_back(eventStreamRoutes);
    // The maintenance loop ignores their failures.
    s.cleanExpiredChallenges = [] { (void)auth::CleanExpiredChallenges(*sql::db()); };
    s.cleanupRelay = [] { events::CleanupRelay(*sql::db()); };
    return s;
}

}  // namespace qv::app
