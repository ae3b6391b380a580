// This build's collaborators: what exists is wired here, the rest stays empty until its
// subsystem lands.
#include "app/app.hpp"
#include "app/services.hpp"
#include "app/wiring_mail.hpp"
#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "auth/sessions.hpp"
#include "events/event_stream.hpp"
#include "events/relay.hpp"
#include "mail/live/live.hpp"
#include "mail/scheduler/worker.hpp"
#include "mail/smtp/sender.hpp"
#include "mail/writeback/worker.hpp"
#include "sql/store.hpp"
#include "util/log.hpp"
#include "web/auth_pages.hpp"
#include "web/auth_routes.hpp"
#include "web/compose_handlers.hpp"
#include "web/shell_handlers.hpp"

namespace qv::app {

namespace {

web::GuardFactories authGuards(const RouteContext& ctx) {
    auth::GuardEnv env;
    env.cfg = ctx.cfg;
    env.delegations = web::storeDelegationLookup();
    return web::authGuards(env);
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

http::Handler eventStreamHandler(const RouteContext& ctx) {
    events::StreamOptions opts;
    opts.account = [](const http::Request& r) { return auth::GetEmail(r); };
    opts.session = [cfg = ctx.cfg](const http::Request& r) { return streamSessionCheck(cfg, r); };
    return events::NewEventStreamHandler(ctx.hub, std::move(opts));
}

// Test-only routes exist only while this is on.
bool testMode(const config::EnvLookup& env) { return config::getEnvBool(env, "QV_TEST_MODE", false); }

// Sign-in, re-entry and API keys, then every guarded route of the registry with the handlers
// this build has; a listed route whose handler has not landed answers 404 behind its guards.
RouteFamily guardedFamilies(config::EnvLookup env) {
    return [env](const RouteContext& ctx) -> Result<std::vector<web::Registration>> {
        auto pages = web::AuthPages::loadEmbedded();
        if (!pages) return pages.error().wrap("auth pages");
        // Sign-in and re-entry start a full synchronisation; re-entry first stops the account's
        // new-mail loop, which still holds the old password.
        auto syncs = backgroundSyncs(ctx);
        web::AuthSyncHooks hooks;
        hooks.startFullSync = [syncs](const std::string& email, const std::string& password,
                                      std::function<void(Status)> done) {
            if (!syncs->start(email, password, std::move(done)))
                log::printf("[sync] {}: a full sync is already running; not starting another", email);
        };
        hooks.stopIdleLoop = [](const std::string& email, std::chrono::seconds wait) {
            (void)mail::live::Loops().stopIdleLoop(email, wait);
        };
        web::AuthDeps deps{ctx.cfg, *pages, {}, std::move(hooks), nullptr};
        web::AuthRouteHandlers h{std::make_shared<web::AuthHandler>(deps), std::make_shared<web::ReauthHandler>(deps),
                                 std::make_shared<web::APIKeyHandler>()};
        web::HandlerTable table;
        table["SSEHandler.ServeHTTP"] = eventStreamHandler(ctx);
        web::addAuthHandlers(table, h);
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        if (Status st = addMailHandlers(table, ctx, env, *shell, syncs); !st) return st.error();
        auto rows = web::authRegistrations(h);
        auto guarded = web::guardedRegistrations(table, testMode(env));
        web::applyComposeRouteOptions(guarded);
        rows.insert(rows.end(), std::make_move_iterator(guarded.begin()), std::make_move_iterator(guarded.end()));
        return rows;
    };
}

// "/", /api/version, /setup and the settings pages and endpoint.
RouteFamily shellFamily(config::EnvLookup env) {
    return [env](const RouteContext& ctx) -> Result<std::vector<web::Registration>> {
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        auto setup = web::SetupHandler::loadEmbedded(env);
        if (!setup) return setup.error().wrap("setup page");
        web::ShellRouteHandlers h{std::make_shared<const web::RootHandler>(ctx.cfg),
                                  std::make_shared<const web::SettingsHandler>(*shell, shellDeps()), *setup,
                                  std::make_shared<const web::SetupAPI>(env)};
        return web::shellRegistrations(h);
    };
}

}  // namespace

Services defaultServices(config::EnvLookup env) {
    Services s;
    s.iosPush = disabledIOSSender(env);
    s.androidPush = disabledAndroidSender(env);
    s.guards = authGuards;
    s.routes.push_back(guardedFamilies(env));
    s.routes.push_back(shellFamily(env));
    // The maintenance loop ignores their failures.
    s.cleanExpiredChallenges = [] { (void)auth::CleanExpiredChallenges(*sql::db()); };
    s.cleanupRelay = [] { events::CleanupRelay(*sql::db()); };
    // New-mail loops of the accounts this node owns, and their cluster ownership.
    s.bindMailLoops = [](events::Hub& hub, std::shared_ptr<config::Config> cfg,
                         std::shared_ptr<util::TaskGroup> tasks) {
        return mail::live::BindProcessLoops(hub, std::move(cfg), std::move(tasks));
    };
    s.ownershipReconciler = [](Signal st) { mail::live::RunOwnershipReconciler(st); };
    s.startIdleLoopsForAllUsers = [](const std::shared_ptr<config::Config>& cfg) {
        mail::live::StartIdleLoopsForAllUsers(cfg);
    };
    // IMAP write-back; purges of end-to-end test messages only in test mode.
    s.newOutboxWorker = [test = testMode(env)](std::shared_ptr<config::Config> cfg,
                                               std::shared_ptr<util::TaskGroup>) -> std::unique_ptr<Worker> {
        mail::writeback::WorkerOptions opts;
        opts.testMode = test;
        return std::make_unique<WorkerAdapter<mail::writeback::Worker>>(
            std::make_unique<mail::writeback::Worker>(std::move(cfg), std::move(opts)));
    };
    s.outboxCleanup = [](Signal st, int days) { mail::writeback::RunOutboxCleanupLoop(st, days); };
    // Scheduled sending, with an SMTP sender of its own.
    s.newSchedulerWorker = [](std::shared_ptr<config::Config> cfg,
                              std::shared_ptr<util::TaskGroup> tasks) -> std::unique_ptr<Worker> {
        mail::scheduler::WorkerOptions opts;
        opts.tasks = std::move(tasks);
        return std::make_unique<WorkerAdapter<mail::scheduler::Worker>>(
            mail::scheduler::NewWorker(cfg, mail::smtp::NewSender(cfg), std::move(opts)));
    };
    s.schedulerCleanup = [](Signal st, int days) { mail::scheduler::RunSchedulerCleanupLoop(st, days); };
    return s;
}

}  // namespace qv::app
