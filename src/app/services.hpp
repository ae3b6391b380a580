// What the server assembly needs of the subsystems that run beside it: the mail queue
// workers and loops, the cluster registry, the event relay, the session clean-up, the push
// senders, the chat renderer and the route families. Each is a value here so that assembly
// wires whatever has been built and a test hands in fakes; an empty member means "not built
// into this server" and the step that would use it is skipped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/env.hpp"
#include "config/cluster.hpp"
#include "config/config.hpp"
#include "events/hub.hpp"
#include "http/handler.hpp"
#include "sql/migrations.hpp"
#include "web/routes.hpp"

namespace qv::util {
class TaskGroup;
}

namespace qv::app {

// The workers' shared cancellation signal.
using Signal = std::stop_token;

// A background loop: runs on a thread the App owns until the signal fires. A loop whose own
// gate is closed (a heartbeat on a one-shard "all" node, say) returns at once.
using Loop = std::function<void(Signal)>;
// A clean-up loop, given how many days of finished rows to keep.
using CleanupLoop = std::function<void(const Env&, Signal, int days)>;

// A queue worker of the mail subsystem (the IMAP write-back outbox, scheduled sending).
// Its factory is given the App's task group for work that outlives a turn (Sent copies).
// App::Stop owns the bounded wait and its log lines; a worker only cancels and reports done.
class Worker {
public:
    virtual ~Worker() = default;
    // Derives the worker's own signal from `workers`, puts back what a previous process left
    // half done and starts the loop on a thread of its own. Returns at once.
    virtual void Start(Signal workers) = 0;
    // Fires the worker's own signal; returns at once.
    virtual void Cancel() = 0;
    // Waits until the loop has ended, at most `limit`; true when it ended.
    virtual bool WaitDone(std::chrono::milliseconds limit) = 0;
};
using WorkerFactory = std::function<std::unique_ptr<Worker>(const Env&)>;

// A worker class with the same three operations, handed to the App as a Worker.
template <class W>
class WorkerAdapter final : public Worker {
public:
    explicit WorkerAdapter(std::unique_ptr<W> w) : w_(std::move(w)) {}
    void Start(Signal workers) override { w_->Start(workers); }
    void Cancel() override { w_->Cancel(); }
    bool WaitDone(std::chrono::milliseconds limit) override { return w_->WaitDone(limit); }

private:
    std::unique_ptr<W> w_;
};

// One platform's process-wide phone-push sender.
class PushSender {
public:
    virtual ~PushSender() = default;
    // Builds the sender from its settings; false (after logging why) when push stays off.
    virtual bool Configure() = 0;
    // Gives the built sender the device store it reads tokens and chat scopes through.
    virtual void SetDeviceStore() = 0;
    // The environment it will send with (outbound client, clock, store), before Configure.
    virtual void Attach(const Env&) {}
    // One notification to the account's devices of this platform; returns once the sends are
    // under way, reports nothing. Called on background tasks only.
    virtual void NotifyNewMail(std::string_view /*email*/, std::string_view /*body*/, std::string_view /*title*/,
                               int64_t /*messageID*/) {}
    virtual void NotifyChat(std::string_view /*recipient*/, std::string_view /*authorName*/,
                            std::string_view /*conversationName*/, std::string_view /*preview*/,
                            int64_t /*conversationID*/, int64_t /*threadRootID*/, std::string_view /*kind*/) {}
};

// What the push senders log when this server has none built in, read from `env`:
// "[apns] disabled: no APNS_KEY_PATH configured" without a key, else "[apns] disabled: …
// (push will not be sent)"; the same for "[fcm]" with FCM_KEY_PATH.
std::unique_ptr<PushSender> disabledIOSSender(config::EnvLookup env);
std::unique_ptr<PushSender> disabledAndroidSender(config::EnvLookup env);

// The chat renderer that the chat backfills re-render stored messages with.
struct ChatRendering {
    sql::ChatMarkdownRenderer renderAndSanitize;        // Markdown to cleaned HTML
    sql::ChatAttachmentRenderer renderWithAttachments;  // the same, then attachment references
    sql::ChatAttachmentReader readAttachment;           // the chat store's attachment lookup
    // The lookup on a given pool, for a build whose store is opened after the services exist;
    // used when readAttachment is empty.
    std::function<sql::ChatAttachmentReader(sql::Pool&)> readAttachmentOn;
    bool available() const {
        return renderAndSanitize && renderWithAttachments && (readAttachment || readAttachmentOn);
    }
};

// The desktop mail-server settings handler (administration subsystem), built for the desktop
// data folder; it reads mailserver.json there when it is made. Its routes are rows of the route
// table (desktopConfigFamily), behind the shared guards.
class DesktopConfigHandler {
public:
    virtual ~DesktopConfigHandler() = default;
    // Called after each successful save, outside the handler's lock, with complete settings.
    virtual void SetOnSave(std::function<void(const config::MailServerSettings&)> onSave) = 0;
    // The current settings; empty hosts and zero ports when nothing was saved.
    virtual config::MailServerSettings Current() const = 0;
    // GET /api/desktop/mail-config.
    virtual Result<web::Reply> Get(http::Request& r) = 0;
    // POST /api/desktop/mail-config, once its guard has let the request in.
    virtual Result<web::Reply> Save(http::Request& r) = 0;
};
// Both hosts non-empty and both ports above 0.
bool IsConfigured(const config::MailServerSettings& s);

// One route family's rows, built once per router from the environment; its handler objects
// are made here. A family that cannot build its handlers (a page that does not parse) stops
// the start.
using RouteFamily = std::function<Result<std::vector<web::Registration>>(const Env&)>;

// The desktop's own routes, for a server given a data folder and its settings handler
// (Env::desktopConfig; none without): GET /api/desktop/mail-config open, POST behind the
// first-run guard (administrators once an account exists), every other method 405.
RouteFamily desktopConfigFamily();

struct Services {
    // Push senders; configured in this order, the device store given to each one built.
    std::unique_ptr<PushSender> iosPush;
    std::unique_ptr<PushSender> androidPush;

    ChatRendering chat;

    // Route families and the makers of the guards their rows name; the families' test-only
    // rows are registered only with TestRoutes::Register.
    std::vector<RouteFamily> routes;
    web::TestRoutes testRoutes = web::TestRoutes::Skip;
    std::function<web::GuardFactories(const Env&)> guards;
    std::function<std::shared_ptr<DesktopConfigHandler>(const std::string& dataDir)> newDesktopConfigHandler;

    // Background work by role (see App); the relay drain is the App's own.
    // The node's first registration, written before the reconciler and the mail loops start.
    std::function<void(const Env&)> registerNode;
    Loop heartbeat;            // node registry, every 10 s
    Loop ownershipReconciler;  // account ownership, every 10 s
    WorkerFactory newOutboxWorker;
    WorkerFactory newSchedulerWorker;  // sends through Env::smtp
    std::function<void(const Env&)> startIdleLoopsForAllUsers;
    // Points the mail loops at this node's hub, configuration and task group before any of them
    // starts; returns what detaches them again when the App goes (mail/live).
    std::function<std::function<void()>(const Env&)> bindMailLoops;
    CleanupLoop outboxCleanup;
    CleanupLoop schedulerCleanup;

    // The maintenance loop's purges, in this order; failures are theirs to swallow.
    std::function<void(const Env&)> cleanExpiredChallenges;
    std::function<void(const Env&)> cleanupRelay;
    std::function<void(const Env&)> pruneClusterNodes;
};

// The collaborators that exist in this build, reading their settings from `env`: the session,
// POST-only and API-key guards, the event-stream route, the challenge and relay clean-ups, and
// push senders that say they are not built in.
Services defaultServices(config::EnvLookup env = config::processEnv());

}  // namespace qv::app
