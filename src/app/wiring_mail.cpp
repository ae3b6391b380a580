/*
 * Builds the mail area's handlers by filling dependency structs from the environment and giving
 * each handler its own. mailRouteHandlers does the assembly, and the small helpers before it fill
 * the structs for actions, sync, counts and filters. The invitation handler is made first because
 * the mailbox handler takes it, and both use the same warm IMAP sessions. One background runner,
 * made by backgroundSyncs, serves the mailbox's sync watch as well as the sync handler. Closures
 * that reach the database keep the store handle and ask it for the pool when they run.
 */
#include "app/wiring_mail.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "config/cluster.hpp"
#include "config/config.hpp"
#include "events/hub.hpp"
#include "mail/filters/filters.hpp"
#include "mail/live/live.hpp"
#include "mail/sync/full_sync.hpp"
#include "mail/sync/warm_sessions.hpp"
#include "sql/search_index.hpp"
#include "store/handle.hpp"
#include "web/contacts_handlers.hpp"
#include "web/invite_handlers.hpp"
#include "web/mail/bulk_handlers.hpp"
#include "web/mail/compose_handlers.hpp"
#include "web/mail/filter_handlers.hpp"
#include "web/mail/label_handlers.hpp"
#include "web/mail/mailbox_handlers.hpp"
#include "web/mail/mailbox_ops_handlers.hpp"
#include "web/mail/mailto_helper_handlers.hpp"
#include "web/mail/message_action_handlers.hpp"
#include "web/mail/spam_handlers.hpp"
#include "web/mail/sync_handlers.hpp"
#include "web/shell_lookups.hpp"

namespace qv::app {

namespace {

// Needs an environment with a hub, which is dereferenced here. The closure keeps only a reference,
// so the hub must outlive the handlers built from this.
web::ActionDeps actionDeps(const Env& env) {
    web::ActionDeps act;
    act.store = env.store;
    events::Hub& hub = *env.hub;
    act.broadcast = [&hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
        hub.Broadcast(email, type, data);
    };
    return act;
}

web::SyncDeps syncDeps(const Env& env, const config::EnvLookup& vars,
                       std::shared_ptr<mail::sync::BackgroundSyncs> syncs,
                       const std::shared_ptr<mail::live::LoopManager>& loops) {
    web::SyncDeps sync;
    sync.store = env.store;
    sync.cfg = env.cfg;
    sync.syncs = std::move(syncs);
    // This closure and the ones below share ownership of the loop manager, so it lives as long as
    // the sync handler. They call it without a null test, so `loops` must be set.
    sync.startPollingLoop = [loops](const std::string& email, const std::string& password,
                                    std::shared_ptr<const config::Config> cfg) {
        loops->spawnPollingLoop(email, password, std::move(cfg));
    };
    sync.isIdleRunning = [loops](std::string_view email) { return loops->IsIdleRunning(email); };
    sync.isRetrying = [loops](std::string_view email) { return loops->IsRetrying(email); };
    // The role is read once, while the handler is built; ownership and maintenance below are asked
    // anew on each call and so follow changes at run time.
    sync.role = config::LoadCluster(vars).Role;
    sync.isMine = [loops](std::string_view email) { return loops->env()->owns(email); };
    sync.inMaintenance = [flag = env.maintenance] { return flag->InMaintenance(); };
    return sync;
}

web::CountsDeps countsDeps(const Env& env) {
    web::CountsDeps counts;
    counts.store = env.store;
    counts.clock = env.clock;
    return counts;
}

web::FilterDeps filterDeps(const Env& env) {
    web::FilterDeps filters;
    filters.store = env.store;
    // Runs within the caller's request for the counts and passes on only the processed and matched
    // numbers; a failed run comes back as an error.
    filters.runOnInbox = [store = env.store](std::string_view email) -> Result<web::FilterRunCounts> {
        auto run = mail::filters::RunFiltersOnInbox(*store->pool(), email);
        if (!run) return run.error();
        return web::FilterRunCounts{run->Processed, run->Matched};
    };
    return filters;
}

}  // namespace

// The closures own what they use through shared pointers and keep nothing of `env` itself, so the
// result may outlive the reference passed in.
web::ShellDeps shellDeps(const Env& env) {
    web::ShellDeps deps;
    deps.store = env.store;
    deps.assetVersion = [] { return AssetVersion(); };
    deps.delegatedAccounts = web::storeDelegatedAccounts(env.store);
    deps.chatUnread = [store = env.store](std::string_view email) {
        return web::storeChatUnread(*store->pool(), email);
    };
    // The clock is read at each lookup, so the calendar badge moves on to the next day without a
    // rebuild.
    deps.calendarToday = [store = env.store, clock = env.clock](std::string_view email) {
        return web::storeCalendarToday(*store->pool(), email, clock->now());
    };
    deps.contactLabels = [store = env.store](std::string_view email) { return web::storeContactLabels(store, email); };
    return deps;
}

// The runner calls this closure with an account's credentials and a stop token. The loop manager
// is turned into the steps of a full sync once, here, and each run reuses them. The hub is a plain
// pointer that may be null, but when set it must outlive the runner.
std::shared_ptr<mail::sync::BackgroundSyncs> backgroundSyncs(const Env& env,
                                                             std::shared_ptr<mail::live::LoopManager> loops) {
    return std::make_shared<mail::sync::BackgroundSyncs>(
        [store = env.store, progress = env.progress, connect = env.imap,
         steps = mail::live::FullSyncStepsOf(std::move(loops)),
         hub = env.hub](const std::string& email, const std::string& password, std::stop_token stop) {
            // The outcome is kept while the later steps run, and is what the caller gets. Pages
            // are told "done" only after a success, but indexing follows a failed sync too, since
            // part of the mail may have been stored. The index result is discarded, so it cannot
            // turn a good sync into a failure. Both passes take the same stop token.
            Status st = mail::sync::FullSync(*store->pool(), *progress, email, password, connect, stop, steps);
            // Open pages fetch what the mirror brought in (a first sign-in's inbox fills here).
            if (st && hub) hub->Broadcast(email, "sync_progress", {{"email", email}, {"phase", "done"}});
            // The search index takes in the first pass's messages after they show (full_sync.hpp).
            (void)sql::indexPendingMessages(*store->pool(), stop);
            return st;
        });
}

// Returns either the complete set or the first error; handlers already made are released when a
// later step fails.
Result<web::MailRouteHandlers> mailRouteHandlers(const Env& env, const config::EnvLookup& vars,
                                                 const std::shared_ptr<const web::ShellTemplates>& shell,
                                                 std::shared_ptr<mail::sync::BackgroundSyncs> syncs,
                                                 const std::shared_ptr<mail::live::LoopManager>& loops) {
    web::MailRouteHandlers h;
    // One warm IMAP session per account for the lazy body and header fetches and the
    // invitation probe.
    auto sessions = std::make_shared<mail::sync::WarmSessions>(env.imap);
    web::InviteDeps invite;
    invite.cfg = env.cfg;
    invite.store = env.store;
    invite.sessions = sessions;
    invite.send = env.smtp;
    invite.tasks = env.tasks;
    // Only a plain pointer is handed over, here and for compose below, so the environment's clock
    // must outlive these handlers.
    invite.clock = env.clock.get();
    if (events::Hub* hub = env.hub) {
        invite.broadcast = [hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
            hub->Broadcast(email, type, data);
        };
    }
    h.invites = std::make_shared<const web::InviteHandler>(std::move(invite));
    // The watch takes its own copy of `syncs` before the pointer is moved into the sync
    // dependencies further down; after that move the local one is empty. Without a runner, the
    // answer is that no sync is running.
    web::SyncWatch watch{[syncs](std::string_view email) { return syncs && syncs->running(email); }, env.progress};
    auto mailbox = web::embeddedMailboxHandler(
        env.store, env.cfg, sessions, [] { return AssetVersion(); }, h.invites, std::move(watch));
    if (!mailbox) return mailbox.error();
    h.mailbox = *mailbox;

    // Filled once and copied into five handlers, so their changes are broadcast through the same
    // hub.
    const web::ActionDeps act = actionDeps(env);
    h.actions = std::make_shared<const web::MessageActionHandler>(act);
    h.bulk = std::make_shared<const web::BulkHandler>(act);
    h.labels = std::make_shared<const web::LabelHandler>(web::LabelDeps{act, shell});
    h.counts = std::make_shared<const web::CountsHandler>(countsDeps(env));
    h.ops = std::make_shared<const web::MailboxOpsHandler>(act);
    // The last use of `syncs` in this function, which is why it can be moved. Code added below
    // must not read it.
    h.sync = std::make_shared<const web::SyncHandler>(syncDeps(env, vars, std::move(syncs), loops));
    h.spam = std::make_shared<const web::SpamHandler>(act);
    h.filters = std::make_shared<const web::FilterHandler>(filterDeps(env));
    h.filtersPage = std::make_shared<const web::FiltersPageHandler>(shell, shellDeps(env));
    h.mailto = std::make_shared<const web::MailtoHelperHandler>(vars);

    // Compose and the outbox send through the environment's sender.
    auto composeViews = web::ComposeViews::loadEmbedded();
    if (!composeViews) return composeViews.error().wrap("compose templates");
    web::ComposeDeps compose;
    compose.store = env.store;
    compose.cfg = env.cfg;
    compose.clock = env.clock.get();
    compose.tasks = env.tasks;
    compose.send = env.smtp;
    compose.views = *composeViews;
    compose.shell = shell;
    compose.shellDeps = shellDeps(env);
    h.compose = std::make_shared<const web::ComposeHandler>(std::move(compose));
    return h;
}

}  // namespace qv::app
