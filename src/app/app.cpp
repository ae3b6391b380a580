#include "app/app.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/wiring_notes.hpp"
#include "app/wiring_push.hpp"
#include "config/zone.hpp"
#include "events/heartbeats.hpp"
#include "events/sheet_hub.hpp"
#include "mail/outbox/message.hpp"
#include "mail/smtp/sender.hpp"
#include "mail/sync/connector.hpp"
#include "mail/sync/progress.hpp"
#include "sql/migrations.hpp"
#include "sql/normalize.hpp"
#include "sql/pool.hpp"
#include "store/chat/messages.hpp"
#include "store/contacts.hpp"
#include "store/files/sheet_ops.hpp"
#include "store/handle.hpp"
#include "store/mail/current_mappings.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/notes/note_images.hpp"
#include "util/allocator.hpp"
#include "util/log.hpp"
#include "util/owner_only_folder.hpp"
#include "util/text.hpp"
#include "web/assets.hpp"
#include "web/middleware/chain.hpp"
#include "web/views.hpp"

namespace qv::app {

namespace {

constexpr int kKeepFinishedDays = 30;

constexpr std::string_view kIsCurrent = "backfill_message_mailboxes_is_current";
constexpr std::string_view kSheetOpsParams = "widen_sheet_ops_params";
constexpr std::string_view kPastedNoteImages = "link_pasted_note_images";
constexpr std::string_view kChatBodyWidth = "widen_chat_body_html";
constexpr std::string_view kExactNames = "exact_name_collation";
// The same conversion once more, now that it also covers contacts and counts trailing spaces.
constexpr std::string_view kNoPadNames = "nopad_accent_collation";
constexpr std::string_view kChatAttachmentHTML = "backfill_chat_attachment_html";
constexpr std::string_view kChatAttachmentDims = "backfill_chat_attachment_img_dims";
constexpr std::string_view kChatBodyHTML = "backfill_chat_body_html";
constexpr std::string_view kCalendarColors = "normalize_calendar_colors";
constexpr std::string_view kPrefixIndexes = "drop_prefix_indexes";
constexpr std::string_view kCurrentUIDs = "unique_current_mappings";
// INBOX copies that an older version kept out of the inbox but did not mark: exempt from archive
// enforcement, as ingest marks them now.
constexpr std::string_view kExemptInboxCopies = "mark_withheld_inbox_copies_exempt";
// Contacts written before each kept its address's caseless key.
constexpr std::string_view kContactKeys = "fill_contact_email_keys";

// Every one-time migration, in line and delayed: a store the start has just created is born at
// the newest schema and records them all as done.
constexpr std::string_view kOneTimeMigrations[] = {
    kIsCurrent,          kSheetOpsParams,     kPastedNoteImages,  kChatBodyWidth,  kExactNames,
    kChatAttachmentHTML, kChatAttachmentDims, kChatBodyHTML,      kCalendarColors, kPrefixIndexes,
    kNoPadNames,         kCurrentUIDs,        kExemptInboxCopies, kContactKeys};

void runInlineMigrations(sql::Pool& db, const ChatRendering& chat) {
    sql::RunOneTimeMigration(db, kIsCurrent, [&db] { return sql::BackfillIsCurrent(db); });
    sql::RunOneTimeMigration(db, kSheetOpsParams, [&db] { return store::WidenSheetOpsParams(db); });
    sql::RunOneTimeMigration(db, kPastedNoteImages, [&db] { return store::LinkPastedNoteImages(db); });
    sql::RunOneTimeMigration(db, kChatBodyWidth, [&db] { return store::WidenChatBodyHTML(db); });
    sql::RunOneTimeMigration(db, kExactNames, [&db] { return sql::ExactNameCollation(db); });
    sql::RunOneTimeMigration(db, kNoPadNames, [&db] { return sql::ExactNameCollation(db); });
    sql::RunOneTimeMigration(db, kPrefixIndexes, [&db] { return sql::DropPrefixIndexes(db); });
    sql::RunOneTimeMigration(db, kCurrentUIDs, [&db]() -> Status {
        auto folded = store::FoldDuplicateCurrentMappings(db);
        if (!folded) return folded.error();
        if (folded->Places > 0)
            log::printf(
                "[db] {} place(s) held several current messages: {} mapping(s) demoted, {} duplicate(s) removed",
                folded->Places, folded->Demoted, folded->Removed);
        return Status::Ok();
    });
    sql::RunOneTimeMigration(db, kExemptInboxCopies, [&db]() -> Status {
        auto marked = store::MarkWithheldInboxCopiesExempt(db);
        if (!marked) return marked.error();
        return Status::Ok();
    });
    sql::RunOneTimeMigration(db, kContactKeys, [&db]() -> Status {
        auto filled = store::FillContactKeys(db);
        if (!filled) return filled.error();
        if (filled->Keyless > 0)
            log::printf(
                "[db] {} contact(s) kept without an address key: an older contact of the same owner has the same "
                "address but for letter case",
                filled->Keyless);
        return Status::Ok();
    });
    // Without the chat renderer these wait for a build that has it: running them with a stand-in
    // would record the names and leave the stored HTML wrong for good.
    if (!chat.available()) return;
    const sql::ChatAttachmentReader read = chat.readAttachment ? chat.readAttachment : chat.readAttachmentOn(db);
    auto backfill = [&db, &chat, &read] {
        return sql::BackfillChatAttachmentHTML(db, chat.renderWithAttachments, read);
    };
    sql::RunOneTimeMigration(db, kChatAttachmentHTML, backfill);
    // The same operation under a second name: each name runs once per database.
    sql::RunOneTimeMigration(db, kChatAttachmentDims, backfill);
}

// Records every one-time migration on a store the start has just created; false when that
// failed (they then run as on any store, finding nothing to convert). The schema texts still give
// MariaDB the narrow sheet parameters, so a new store is widened as an older one is.
bool recordedAsDone(sql::Pool& db) {
    if (Status st = store::WidenSheetOpsParams(db); !st) {
        log::printf("[db] widen the sheet parameters of a new store: {}", st.error().message);
        return false;
    }
    if (Status st = sql::RecordMigrationsDone(db, kOneTimeMigrations); !st) {
        log::printf("[db] record one-time migrations of a new store: {}", st.error().message);
        return false;
    }
    return true;
}

// The folder, made owner-only (made when missing, its mode set when it exists).
Result<std::string> ownerOnlyFolder(std::string path) {
    if (Status st = makeOwnerOnlyFolder(path); !st) return st.error();
    return path;
}

}  // namespace

bool RunsWorkers(const config::ClusterConfig& cluster) { return cluster.Role != "web"; }

const std::string& AssetVersion() {
    static const std::string version = web::assets::AssetVersion();
    return version;
}

App::App(Env env, std::unique_ptr<events::Hub> hub, Services services, Options opts)
    : hub_(std::move(hub)),
      env_(std::move(env)),
      cluster_(hub_->cluster()),
      services_(std::move(services)),
      opts_(std::move(opts)),
      https_(env_.cfg->SecureCookies()),
      tasks_(env_.tasks ? env_.tasks : std::make_shared<util::TaskGroup>(opts_.tasks)) {
    env_.hub = hub_.get();
    env_.tasks = tasks_;
}

App::~App() {
    if (unbindMailLoops_) unbindMailLoops_();
    ctx_.request_stop();
    delayedCancel_.request_stop();
    loops_.join();
    delayed_.join();
    if (drain_) drain_->Stop();
    // The workers join their own threads as they go.
    outboxWorker_.reset();
    schedulerWorker_.reset();
    // Nothing feeds the group any more; what it accepted still runs.
    tasks_->join();
}

std::function<http::RouteOptions(const http::Request&)> App::routeOptions() const {
    const http::Router* router = router_.get();
    return [router](const http::Request& r) { return router->optionsFor(r); };
}

http::Headers App::errorHeaders() const { return web::serverErrorHeaders(https_); }

http::ServerOptions App::serverOptions() const {
    http::ServerOptions o;
    o.routeOptions = routeOptions();
    o.errorHeaders = errorHeaders();
    o.checkHeads = true;
    o.spoolFolder = spoolFolder_;
    return o;
}

void App::startDelayedMigrations() {
    const auto after = opts_.delayedMigrationsAfter;
    const std::stop_token cancel = delayedCancel_.get_token();
    const std::shared_ptr<store::Handle> store = env_.store;
    if (auto render = services_.chat.renderAndSanitize) {
        delayed_.spawn([cancel, after, render, store] {
            if (!sleepFor(cancel, after)) return;
            const std::shared_ptr<sql::Pool> db = store->pool();
            sql::RunOneTimeMigration(*db, kChatBodyHTML, [&] { return sql::BackfillChatBodyHTML(*db, render); });
        });
    }
    delayed_.spawn([cancel, after, store] {
        if (!sleepFor(cancel, after)) return;
        const std::shared_ptr<sql::Pool> db = store->pool();
        sql::RunOneTimeMigration(*db, kCalendarColors, [&] { return sql::NormalizeCalendarColors(*db); });
    });
}

Status App::buildRouter(const std::string& dataDir) {
    router_ = std::make_unique<http::Router>();
    if (Status st = web::assets::RegisterRoutes(*router_, AssetVersion()); !st) return st.error().wrap("routes");

    env_.dataDir = dataDir;
    // Callers make the data folder before they assemble; without one, the system's folder serves.
    if (!dataDir.empty() && std::filesystem::is_directory(dataDir)) {
        auto spool = ownerOnlyFolder(dataDir + "/tmp");
        if (!spool) return spool.error().wrap("spool folder");
        spoolFolder_ = std::move(*spool);
    }
    std::shared_ptr<DesktopConfigHandler> desk;
    if (!dataDir.empty() && services_.newDesktopConfigHandler) desk = services_.newDesktopConfigHandler(dataDir);
    env_.mailConfig = desk != nullptr;
    env_.desktopConfig = desk;
    std::vector<web::Registration> rows;
    for (const auto& family : services_.routes) {
        if (!family) continue;
        auto more = family(env_);
        if (!more) return more.error().wrap("routes");
        rows.insert(rows.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
    }
    const web::GuardFactories guards = services_.guards ? services_.guards(env_) : web::GuardFactories{};
    if (Status st = web::registerRoutes(*router_, std::move(rows), guards, services_.testRoutes); !st) return st;

    if (!desk) return Status::Ok();
    // Only the six mail-server fields change; nothing reconnects, later uses see the new values.
    desk->SetOnSave([cfg = env_.cfg](const config::MailServerSettings& saved) { cfg->SetMailServer(saved); });
    if (config::MailServerSettings saved = desk->Current(); IsConfigured(saved)) env_.cfg->SetMailServer(saved);
    return Status::Ok();
}

void App::spawnLoop(const Loop& loop) {
    if (!loop) return;
    loops_.spawn([loop, signal = ctx_.get_token()] { loop(signal); });
}

void App::startRelayDrain() {
    auto opts = opts_.relayDrain;
    opts.clock = env_.clock.get();
    drain_ = std::make_unique<events::RelayDrain>(*hub_, std::move(opts));
    drain_->Start(ctx_.get_token());  // runs only where the placement calls for it
}

void App::startMemoryUpkeep() {
    spawnLoop([this, every = opts_.memoryUpkeepEvery, unusedFor = opts_.connectionsUnusedFor](Signal s) {
        while (sleepFor(s, every)) {
            if (env_.store->pool()->closeUnused(unusedFor) > 0) ReleaseFreedMemory();
        }
    });
}

void App::startWorkers() {
    workersStarted_ = true;
    const Signal signal = ctx_.get_token();
    startMemoryUpkeep();
    if (services_.registerNode) services_.registerNode(env_);
    if (!RunsWorkers(cluster_)) {
        startRelayDrain();
        spawnLoop(services_.heartbeat);
        return;
    }
    if (services_.bindMailLoops) unbindMailLoops_ = services_.bindMailLoops(env_);
    spawnLoop(services_.heartbeat);
    spawnLoop(services_.ownershipReconciler);
    if (services_.newOutboxWorker) {
        outboxWorker_ = services_.newOutboxWorker(env_);
        if (outboxWorker_) outboxWorker_->Start(signal);
    }
    // Lists the accounts on this thread; each account's loop runs on a thread of its own.
    if (services_.startIdleLoopsForAllUsers) services_.startIdleLoopsForAllUsers(env_);
    if (auto cleanup = services_.outboxCleanup)
        spawnLoop([this, cleanup](Signal s) { cleanup(env_, s, kKeepFinishedDays); });
    if (services_.newSchedulerWorker) {
        schedulerWorker_ = services_.newSchedulerWorker(env_);
        if (schedulerWorker_) schedulerWorker_->Start(signal);
    }
    if (auto cleanup = services_.schedulerCleanup)
        spawnLoop([this, cleanup](Signal s) { cleanup(env_, s, kKeepFinishedDays); });
    spawnLoop([this, every = opts_.maintenanceEvery, challenges = services_.cleanExpiredChallenges,
               relay = services_.cleanupRelay, prune = services_.pruneClusterNodes](Signal s) {
        // The first purge comes one period after start.
        while (sleepFor(s, every)) {
            if (challenges) challenges(env_);
            if (relay) relay(env_);
            if (prune) prune(env_);
        }
    });
    startRelayDrain();
}

void App::stopWorker(Worker& worker, std::string_view tag) {
    worker.Cancel();
    if (worker.WaitDone(opts_.workerStopLimit)) {
        log::printf("{} worker stopped gracefully", tag);
    } else {
        log::printf("{} worker stop timed out after {}", tag, text::formatDuration(opts_.workerStopLimit));
    }
}

void App::Stop() {
    if (stopped_) return;
    stopped_ = true;
    if (workersStarted_) ctx_.request_stop();
    if (outboxWorker_) stopWorker(*outboxWorker_, "[outbox]");
    if (schedulerWorker_) stopWorker(*schedulerWorker_, "[scheduler]");
}

Result<std::unique_ptr<App>> NewDesktop(std::shared_ptr<config::Config> cfg, std::string dataDir, Services services,
                                        Options opts) {
    Env env;
    env.store = opts.store ? opts.store : std::make_shared<store::Handle>();
    env.cfg = std::move(cfg);
    env.clock = opts.clock ? opts.clock : SystemClock::shared();
    env.displayZone = &config::resolveDisplayZone(opts.env);
    env.localZone = &config::LocalZone();
    env.dataDir = dataDir;
    env.progress = std::make_shared<mail::sync::ProgressTracker>(*env.clock);
    env.heartbeats = std::make_shared<events::Heartbeats>(std::chrono::seconds(15));
    env.sheets = std::make_shared<events::SheetHub>(env.heartbeats);
    env.imap = opts.imap ? opts.imap : mail::sync::configuredConnector(env.cfg);
    env.smtp = opts.smtp ? opts.smtp
                         : SMTPSend([sender = mail::smtp::NewSender(env.cfg)](const mail::outbox::OutgoingMessage& m) {
                               return sender->SendGetRaw(m);
                           });
    // The node's placement, read once and carried by the hub to everything that asks.
    auto hub = std::make_unique<events::Hub>(events::HubOptions{config::LoadCluster(opts.env), env.store});

    installGuideNoteSeed();
    // The page texts parse and the assets are fingerprinted while the store opens (a new one
    // takes tens of milliseconds): neither needs the other, and both are kept for the process,
    // so the routes below find them ready. A text that does not parse still fails the start there.
    std::jthread pagesAhead([] {
        (void)web::Views::loadEmbedded();
        (void)AssetVersion();
    });
    auto connected = sql::Connect(*env.cfg, opts.connect);
    if (!connected) return connected.error().wrap("database");
    env.store->install(connected->pool, connected->target);

    if (auto refused = env.cfg->ValidateJWTSecret()) return Error("refusing to start: " + refused->message());

    // The group exists before the App so that the outbound client's completions have a home
    // from the first push on.
    env.tasks = std::make_shared<util::TaskGroup>(opts.tasks);
    env.http = newOutboundClient(opts.env, env.tasks);
    for (auto* slot : {&services.iosPush, &services.androidPush}) {
        PushSender* sender = slot->get();
        if (!sender) continue;
        sender->Attach(env);
        if (!sender->Configure()) continue;
        sender->SetDeviceStore();
        (slot == &services.iosPush ? env.iosPush : env.androidPush) = std::shared_ptr<PushSender>(std::move(*slot));
    }

    // A new store has nothing to convert; an older one runs what it has not run yet.
    const bool migrate = !connected->created || !recordedAsDone(*env.store->pool());
    if (migrate) runInlineMigrations(*env.store->pool(), services.chat);

    std::unique_ptr<App> app(new App(std::move(env), std::move(hub), std::move(services), std::move(opts)));
    if (migrate) app->startDelayedMigrations();

    pagesAhead.join();
    if (Status st = app->buildRouter(dataDir); !st) return st.error();
    app->Handler = web::outerChain(app->https_, app->router_->handler());

    app->startWorkers();
    return app;
}

Result<std::unique_ptr<App>> NewDesktop(std::shared_ptr<config::Config> cfg, std::string dataDir) {
    Options opts;
    // Built before opts is moved into the call: arguments are evaluated in no set order.
    Services services = defaultServices(opts.env);
    return NewDesktop(std::move(cfg), std::move(dataDir), std::move(services), std::move(opts));
}

}  // namespace qv::app
