// This build's collaborators: what exists is wired here, the rest stays empty until its
// subsystem lands.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services.hpp"
#include "app/wiring_admin.hpp"
#include "app/wiring_calendar.hpp"
#include "app/wiring_cellweave.hpp"
#include "app/wiring_chat.hpp"
#include "app/wiring_files.hpp"
#include "app/wiring_mail.hpp"
#include "app/wiring_notes.hpp"
#include "app/wiring_push.hpp"
#include "app/wiring_streams.hpp"
#include "auth/context.hpp"
#include "auth/guards.hpp"
#include "auth/sessions.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/ownership.hpp"
#include "events/event_stream.hpp"
#include "mail/live/live.hpp"
#include "mail/scheduler/worker.hpp"
#include "mail/writeback/worker.hpp"
#include "store/cluster/nodes.hpp"
#include "store/delegations.hpp"
#include "store/events/relay.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "web/auth_pages.hpp"
#include "web/auth_routes.hpp"
#include "web/contacts_handlers.hpp"
#include "web/mail/mail_routes.hpp"
#include "web/mail/missed_mail.hpp"
#include "web/platform_routes.hpp"
#include "web/shell_lookups.hpp"
#include "web/shell_routes.hpp"

namespace qv::app {

// The stream's heartbeat re-check: the opening request's session must still stand (not
// revoked, same password epoch, account still there); a store failure ends it too.
events::SessionCheck streamSessionCheck(const Env& env, const http::Request& r) {
    auto token = r.cookie("authToken");
    if (!token) return [] { return Result<bool>(false); };
    return [store = env.store, cfg = env.cfg, clock = env.clock, token = *token]() -> Result<bool> {
        switch (auth::CheckSession(*store->pool(), token, *cfg, *clock)) {
            case auth::SessionCheck::Valid:
                return true;
            case auth::SessionCheck::Invalid:
                return false;
            case auth::SessionCheck::Unavailable:
                break;
        }
        return Error("session check: store unavailable");
    };
}

namespace {

web::GuardFactories authGuards(const Env& env) {
    auth::GuardEnv guard;
    guard.store = env.store;
    guard.cfg = env.cfg;
    guard.clock = env.clock;
    guard.delegations = web::storeDelegationLookup(env.store);
    return web::authGuards(guard);
}

http::Handler eventStreamHandler(const Env& env) {
    events::StreamOptions opts;
    opts.account = [](const http::Request& r) { return auth::GetEmail(r); };
    opts.session = [env](const http::Request& r) { return streamSessionCheck(env, r); };
    opts.missedMail = [store = env.store](const std::string& email, const std::string& view, int64_t lastId,
                                          int64_t limit) {
        return web::MissedNewMail(*store->pool(), email, view, lastId, limit);
    };
    opts.heartbeats = env.heartbeats;  // one thread ticks these and the sheets' relay streams
    // A delegate's stream also carries the events of the mailboxes delegated to it.
    opts.delegators = [store = env.store](const std::string& email) {
        return store::GetDelegators(*store->pool(), email);
    };
    return events::NewEventStreamHandler(*env.hub, std::move(opts));
}

// Test-only routes exist only while this is on.
bool testMode(const config::EnvLookup& env) { return config::getEnvBool(env, "QV_TEST_MODE", false); }

// Sign-in, re-entry and API keys, the live events, mail, administration and delegation, and
// the routes of the applications still to come. Sign-in, re-entry, the sync route and the
// admin resync share one runner of full syncs.
RouteFamily signInAndMailFamily(config::EnvLookup vars, std::shared_ptr<mail::live::LoopManager> loops) {
    return [vars, loops](const Env& env) -> Result<std::vector<web::Registration>> {
        auto pages = web::AuthPages::loadEmbedded();
        if (!pages) return pages.error().wrap("auth pages");
        // Sign-in and re-entry start a full synchronisation; re-entry first stops the account's
        // new-mail loop, which still holds the old password.
        auto syncs = backgroundSyncs(env, loops);
        auth::SyncHooks hooks;
        hooks.startFullSync = [syncs](const std::string& email, const std::string& password,
                                      std::function<void(Status)> done) {
            if (!syncs->start(email, password, std::move(done)))
                log::printf("[sync] {}: a full sync is already running; not starting another", email);
        };
        hooks.stopIdleLoop = [loops](const std::string& email, std::chrono::seconds wait) {
            (void)loops->stopIdleLoop(email, wait);
        };
        web::AuthDeps deps{env.store, env.cfg, *pages, auth::imapCheckFor(env.cfg), std::move(hooks), env.clock};
        deps.mailConfig = env.mailConfig;
        web::AuthRouteHandlers auth{std::make_shared<web::AuthHandler>(deps),
                                    std::make_shared<web::ReauthHandler>(deps),
                                    std::make_shared<web::APIKeyHandler>(env.store)};
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        auto mail = mailRouteHandlers(env, vars, *shell, syncs, loops);
        if (!mail) return mail.error();
        // The admin console's resync shares the runner, too.
        auto admin = adminRouteRows(env, syncs, loops);
        if (!admin) return admin.error();
        std::vector<web::Registration> rows = std::move(*admin);
        for (auto family : {web::authRoutes(auth), web::reauthRoutes(auth), web::eventRoutes(eventStreamHandler(env)),
                            web::mailRoutes(*mail), web::plannedRoutes()})
            rows.insert(rows.end(), std::make_move_iterator(family.begin()), std::make_move_iterator(family.end()));
        return rows;
    };
}

// The mail loops' new-mail pushes go to the senders configured at start.
void bindNewMailPush(mail::live::LoopManager& loops, const Env& e) {
    if (!e.iosPush && !e.androidPush) return;
    mail::live::LiveEnv live = *loops.env();
    for (auto [sender, slot] :
         {std::pair{e.iosPush, &live.ops.notifyIOS}, std::pair{e.androidPush, &live.ops.notifyAndroid}}) {
        if (!sender) continue;
        *slot = [to = sender](std::string_view email, std::string_view body, std::string_view title, int64_t id) {
            to->NotifyNewMail(email, body, title, id);
        };
    }
    loops.setEnv(std::move(live));
}

// "/", /api/version, /setup and the settings pages and endpoint.
RouteFamily shellFamily(config::EnvLookup vars) {
    return [vars](const Env& env) -> Result<std::vector<web::Registration>> {
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        auto setup = web::SetupHandler::loadEmbedded(vars);
        if (!setup) return setup.error().wrap("setup page");
        web::ShellRouteHandlers h{std::make_shared<const web::RootHandler>(env.cfg),
                                  std::make_shared<const web::SettingsHandler>(*shell, shellDeps(env)), *setup,
                                  std::make_shared<const web::SetupAPI>(vars)};
        return web::shellRegistrations(h);
    };
}

// /contacts and the address book's operations.
RouteFamily contactsFamily() {
    return [](const Env& env) -> Result<std::vector<web::Registration>> {
        auto shell = web::ShellTemplates::loadEmbedded();
        if (!shell) return shell.error().wrap("shell templates");
        return web::contactsRoutes(
            std::make_shared<const web::ContactsHandler>(web::ContactsDeps{env.store, *shell, shellDeps(env)}));
    };
}

// The registry as the write-back worker's takeover pass reads it: one read of the nodes, then
// ownership on that same placement.
std::function<mail::writeback::ClusterView()> outboxClusterView(std::shared_ptr<store::Handle> store,
                                                                config::ClusterConfig placement,
                                                                std::shared_ptr<const Clock> clock) {
    return [store = std::move(store), placement = std::move(placement), clock = std::move(clock)] {
        mail::writeback::ClusterView view;
        const std::shared_ptr<sql::Pool> db = store->pool();
        view.liveNodes = cluster::LiveNodeIDs(*db, *clock, placement.LiveWindow);
        auto own = std::make_shared<const cluster::Ownership>(
            cluster::Ownership::Read(placement, *db, *clock, placement.LiveWindow));
        view.owns = [own](std::string_view email) { return own->IsMine(email); };
        return view;
    };
}

}  // namespace

Services defaultServices(config::EnvLookup env) {
    Services s;
    s.iosPush = iosPushSender(env);
    s.androidPush = androidPushSender(env);
    s.guards = authGuards;
    // This node's new-mail loops: owned here, so they end with the App that owns the services.
    auto loops = std::make_shared<mail::live::LoopManager>();
    s.routes.push_back(signInAndMailFamily(env, loops));
    s.routes.push_back(shellFamily(env));
    s.routes.push_back(calendarFamily());
    s.routes.push_back(contactsFamily());
    s.routes.push_back(notesFamily());
    s.routes.push_back(filesFamily(env));
    s.routes.push_back(chatFamily());
    s.routes.push_back(cellweaveFamily());
    s.routes.push_back(pushFamily());
    s.routes.push_back(desktopConfigFamily());
    s.chat = chatRendering();
    s.testRoutes = testMode(env) ? web::TestRoutes::Register : web::TestRoutes::Skip;
    // The maintenance loop ignores their failures.
    s.cleanExpiredChallenges = [](const Env& e) { (void)auth::CleanExpiredChallenges(*e.store->pool()); };
    s.cleanupRelay = [](const Env& e) { store::CleanupRelay(*e.store->pool()); };
    s.pruneClusterNodes = [](const Env& e) { store::PruneClusterNodes(*e.store->pool(), *e.clock); };
    // The node registry: registered before anything asks who owns an account.
    auto heartbeat = std::make_shared<cluster::Heartbeat>(config::LoadCluster(env).HeartbeatEvery);
    s.registerNode = [heartbeat, placement = config::LoadCluster(env)](const Env& e) {
        heartbeat->Register(e.store, placement, cluster::ThisNode(*e.cfg, placement));
    };
    s.heartbeat = [heartbeat](Signal st) { heartbeat->Run(st); };
    // New-mail loops of the accounts this node owns, and their cluster ownership.
    s.bindMailLoops = [loops](const Env& e) {
        auto unbind = mail::live::BindLoops(*loops, *e.hub, e.store, e.cfg, e.imap, e.progress, *e.clock, e.tasks,
                                            [flag = e.maintenance] { return flag->InMaintenance(); });
        bindNewMailPush(*loops, e);
        return unbind;
    };
    s.ownershipReconciler = [loops](Signal st) { loops->runOwnershipReconciler(st); };
    s.startIdleLoopsForAllUsers = [loops](const Env& e) { loops->StartIdleLoopsForAllUsers(e.cfg); };
    // IMAP write-back; purges of end-to-end test messages only in test mode.
    s.newOutboxWorker = [test = testMode(env)](const Env& e) -> std::unique_ptr<Worker> {
        mail::writeback::WorkerOptions opts;
        opts.testMode = test;
        opts.clock = e.clock.get();
        opts.connect = e.imap;
        opts.tasks = e.tasks;
        opts.inMaintenance = [flag = e.maintenance] { return flag->InMaintenance(); };
        const config::ClusterConfig placement = e.hub->cluster();
        opts.node = cluster::NodeID(*e.cfg);
        opts.lease = placement.JobLease;
        opts.leaseRenew = placement.JobLease / 3;
        opts.takeoverEvery = std::min<std::chrono::milliseconds>(std::chrono::seconds(5), placement.HeartbeatEvery);
        if (cluster::Clustered(placement)) opts.cluster = outboxClusterView(e.store, placement, e.clock);
        return std::make_unique<WorkerAdapter<mail::writeback::Worker>>(
            std::make_unique<mail::writeback::Worker>(e.store, e.cfg, std::move(opts)));
    };
    s.outboxCleanup = [](const Env& e, Signal st, int days) {
        mail::writeback::RunOutboxCleanupLoop(*e.store, st, days, *e.clock);
    };
    // Scheduled sending through the environment's sender.
    s.newSchedulerWorker = [](const Env& e) -> std::unique_ptr<Worker> {
        mail::scheduler::WorkerOptions opts;
        opts.tasks = e.tasks;
        opts.inMaintenance = [flag = e.maintenance] { return flag->InMaintenance(); };
        return std::make_unique<WorkerAdapter<mail::scheduler::Worker>>(
            std::make_unique<mail::scheduler::Worker>(e.store, e.cfg, e.smtp, std::move(opts)));
    };
    s.schedulerCleanup = [](const Env& e, Signal st, int days) {
        mail::scheduler::RunSchedulerCleanupLoop(*e.store, st, days);
    };
    return s;
}

}  // namespace qv::app
