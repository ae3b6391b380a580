#include "app/wiring_admin.hpp"

#include <filesystem>

#include "admin/count_cache.hpp"
#include "admin/export_files.hpp"
#include "admin/exports.hpp"
#include "admin/target_server.hpp"
#include "app/app.hpp"
#include "app/wiring_mail.hpp"
#include "config/env.hpp"
#include "events/hub.hpp"
#include "mail/live/live.hpp"
#include "mail/sync/progress.hpp"
#include "store/accounts.hpp"
#include "store/backups.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "web/admin/admin_routes.hpp"
#include "web/shell.hpp"

namespace qv::app {

namespace {

// Exports live beside the data they come from, owner-only like it: the program's own folder may
// be read-only and an upgrade may replace it. An explicit EXPORTS_DIR wins; records written
// before keep the paths they were written to.
// The folder is made absolute: a record keeps the path it was written to, and a relative one
// would only resolve while the program runs from the same folder.
std::string exportsFolder(const Env& env) {
    std::string chosen = config::getEnv(config::processEnv(), "EXPORTS_DIR", "");
    if (chosen.empty())
        chosen = env.dataDir.empty() ? "./exports" : (std::filesystem::path(env.dataDir) / "exports").string();
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(chosen, ec);
    return ec ? chosen : absolute.lexically_normal().string();
}

web::AdminExportDeps exportDeps(const Env& env) {
    web::AdminExportDeps d;
    d.jobs.store = env.store;
    d.jobs.cfg = env.cfg;
    d.jobs.send = env.smtp;
    d.jobs.clock = env.clock;
    d.jobs.localZone = env.localZone;
    d.jobs.exportsDir = exportsFolder(env);
    // Exports an earlier version recorded as "./exports/…" resolve only from its working folder:
    // found from ours, they move into the exports folder and are recorded there.
    if (env.store->connected()) {
        std::error_code ec;
        const std::string workDir = std::filesystem::current_path(ec).string();
        if (!ec) {
            auto moved = admin::AdoptRelativeExports(*env.store->pool(), d.jobs.exportsDir, workDir);
            if (!moved) log::printf("[admin] exports recorded by relative path: {}", moved.error().message);
            else if (*moved > 0) log::printf("[admin] {} export(s) moved into {}", *moved, d.jobs.exportsDir);
        }
    }
    d.maintenance = env.maintenance;
    d.tasks = env.tasks;
    d.readServer = admin::TargetServerReader(env.store, env.cfg, env.imap);
    // A lone server runs every export itself: one left unfinished by its last run never ends,
    // and would refuse that account's exports for ever.
    if (env.hub->cluster().ShardCount < 2 && env.store->connected()) {
        auto failed =
            store::FailUnfinishedBackups(*env.store->pool(), "interrupted by a server restart", env.clock->now());
        if (failed && *failed > 0) log::printf("[admin] {} unfinished export(s) marked failed at start", *failed);
    }
    return d;
}

}  // namespace

Result<std::vector<web::Registration>> adminRouteRows(const Env& env,
                                                      std::shared_ptr<mail::sync::BackgroundSyncs> syncs,
                                                      std::shared_ptr<mail::live::LoopManager> loops) {
    auto page = web::AdminHandler::loadEmbeddedPage();
    if (!page) return page.error().wrap("admin page");
    auto shell = web::ShellTemplates::loadEmbedded();
    if (!shell) return shell.error().wrap("shell templates");
    // One count cache per server: every administrator's list shares its loads.
    auto counts = std::make_shared<admin::MessageCountCache>(
        [store = env.store] { return store::GetUserMessageCounts(*store->pool()); }, env.clock);
    web::AdminAPIDeps api;
    api.cfg = env.cfg;
    api.store = env.store;
    api.syncs = std::move(syncs);
    api.progress = [progress = env.progress]() -> const mail::sync::ProgressTracker& { return *progress; };
    web::AdminRouteHandlers h;
    h.admin = std::make_shared<const web::AdminHandler>(env.store, counts, *page);
    h.api = std::make_shared<const web::AdminAPIHandler>(std::move(api));
    h.delegation = std::make_shared<const web::DelegationHandler>(env.store);
    h.cluster = std::make_shared<const web::AdminClusterHandler>(env.store, env.hub->cluster(), env.clock);
    web::DBSwitchDeps db;
    db.store = env.store;
    db.maintenance = env.maintenance;
    db.tasks = env.tasks;
    // Only nodes that run mail loops stop and restart them around a switch.
    if (loops && RunsWorkers(env.hub->cluster())) {
        db.stopAllIdleLoops = [loops](std::chrono::milliseconds wait) { return loops->StopAllIdleLoops(wait); };
        db.startIdleLoopsForAllUsers = [loops, cfg = env.cfg] { loops->StartIdleLoopsForAllUsers(cfg); };
    }
    h.db = std::make_shared<const web::DBSwitchHandler>(std::move(db));
    h.delegatesPage = std::make_shared<const web::DelegatesPageHandler>(
        *shell, std::make_shared<const web::ShellDeps>(shellDeps(env)));
    h.exports = std::make_shared<const web::AdminExportHandler>(exportDeps(env));
    std::vector<web::Registration> rows = web::adminRoutes(h);
    for (auto& r : web::exportRoutes(h)) rows.push_back(std::move(r));
    for (auto& r : web::delegationRoutes(h)) rows.push_back(std::move(r));
    return rows;
}

}  // namespace qv::app
