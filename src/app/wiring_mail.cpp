#include "app/wiring_mail.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "config/cluster.hpp"
#include "config/config.hpp"
#include "events/hub.hpp"
#include "mail/filters/filters.hpp"
#include "mail/live/live.hpp"
#include "mail/smtp/sender.hpp"
#include "mail/sync/full_sync.hpp"
#include "sql/store.hpp"
#include "store/badge_counts.hpp"
#include "web/bulk_handlers.hpp"
#include "web/compose_handlers.hpp"
#include "web/filter_handlers.hpp"
#include "web/label_handlers.hpp"
#include "web/mailbox_handlers.hpp"
#include "web/mailbox_ops_handlers.hpp"
#include "web/mailto_helper_handlers.hpp"
#include "web/message_action_handlers.hpp"
#include "web/shell_handlers.hpp"
#include "web/spam_handlers.hpp"
#include "web/sync_handlers.hpp"

namespace qv::app {

namespace {

web::ActionDeps actionDeps(events::Hub& hub) {
    web::ActionDeps act;
    act.broadcast = [&hub](std::string_view email, std::string_view type, const nlohmann::json& data) {
        hub.Broadcast(email, type, data);
    };
    return act;
}

web::SyncDeps syncDeps(const RouteContext& ctx, const config::EnvLookup& env,
                       std::shared_ptr<mail::sync::BackgroundSyncs> syncs) {
    web::SyncDeps sync;
    sync.cfg = ctx.cfg;
    sync.syncs = std::move(syncs);
    sync.startPollingLoop = [](const std::string& email, const std::string& password,
                               std::shared_ptr<const config::Config> cfg) {
        mail::live::Loops().spawnPollingLoop(email, password, std::move(cfg));
    };
    sync.isIdleRunning = [](std::string_view email) { return mail::live::IsIdleRunning(email); };
    sync.role = config::LoadCluster(env).Role;
    sync.isMine = [](std::string_view email) { return mail::live::Loops().env()->owns(email); };
    return sync;
}

web::FilterDeps filterDeps() {
    web::FilterDeps filters;
    filters.runOnInbox = [](std::string_view email) -> Result<web::FilterRunCounts> {
        auto run = mail::filters::RunFiltersOnInbox(email);
        if (!run) return run.error();
        return web::FilterRunCounts{run->Processed, run->Matched};
    };
    return filters;
}

}  // namespace

web::ShellDeps shellDeps() {
    web::ShellDeps deps;
    deps.assetVersion = [] { return AssetVersion(); };
    deps.delegatedAccounts = web::storeDelegatedAccounts;
    deps.chatUnread = [](std::string_view email) -> int64_t {
        return store::CountUnreadChatMessages(*sql::db(), email).value_or(0);
    };
    deps.calendarToday = [](std::string_view email) -> int64_t {
        const Time now = SystemClock::instance().now();
        return store::CountTodaysUpcomingEvents(*sql::db(), email, now, web::endOfLocalDay(now, config::DisplayTZ()))
            .value_or(0);
    };
    return deps;
}

std::shared_ptr<mail::sync::BackgroundSyncs> backgroundSyncs(const RouteContext& ctx) {
    return std::make_shared<mail::sync::BackgroundSyncs>(
        [cfg = ctx.cfg](const std::string& email, const std::string& password, std::stop_token stop) {
            return mail::sync::FullSync(email, password, *cfg, std::move(stop));
        });
}

Status addMailHandlers(web::HandlerTable& table, const RouteContext& ctx, const config::EnvLookup& env,
                       const std::shared_ptr<const web::ShellTemplates>& shell,
                       std::shared_ptr<mail::sync::BackgroundSyncs> syncs) {
    if (Status st = web::addEmbeddedMailHandlers(table, ctx.cfg, [] { return AssetVersion(); }); !st) return st;

    const web::ActionDeps act = actionDeps(ctx.hub);
    web::addMessageActionHandlers(table, std::make_shared<const web::MessageActionHandler>(act));
    web::addBulkHandlers(table, std::make_shared<const web::BulkHandler>(act));
    web::addLabelHandlers(table, std::make_shared<const web::LabelHandler>(web::LabelDeps{act, shell}),
                          std::make_shared<const web::CountsHandler>(web::CountsDeps{}));
    web::addMailboxOpsHandlers(table, std::make_shared<const web::MailboxOpsHandler>(act));
    web::addSyncHandlers(table, std::make_shared<const web::SyncHandler>(syncDeps(ctx, env, std::move(syncs))));

    web::addSpamHandlers(table, std::make_shared<const web::SpamHandler>(act));
    web::addFilterHandlers(table, std::make_shared<const web::FilterHandler>(filterDeps()),
                           std::make_shared<const web::FiltersPageHandler>(shell, shellDeps()));
    web::addMailtoHelperHandlers(table, std::make_shared<const web::MailtoHelperHandler>(env));

    // Compose and the outbox send with an SMTP sender of their own.
    auto composeViews = web::ComposeViews::loadEmbedded();
    if (!composeViews) return composeViews.error().wrap("compose templates");
    web::ComposeDeps compose;
    compose.cfg = ctx.cfg;
    compose.tasks = ctx.tasks;
    compose.send = [sender = mail::smtp::NewSender(ctx.cfg)](const mail::outbox::OutgoingMessage& m) {
        return sender->SendGetRaw(m);
    };
    compose.views = *composeViews;
    compose.shell = shell;
    compose.shellDeps = shellDeps();
    web::addComposeHandlers(table, std::make_shared<const web::ComposeHandler>(std::move(compose)));
    return Status::Ok();
}

}  // namespace qv::app
