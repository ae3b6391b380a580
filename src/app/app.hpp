// The assembled web application server: NewDesktop builds it once per process in a fixed
// order (cluster setting, store, session-secret check, push senders, one-time migrations,
// route table, handler chain, background workers by cluster role); Stop ends the workers.
//
// The App opens no listener: its callers serve Handler on a loopback listener of their own
// (with routeOptions() and errorHeaders() as the server's options), close that server first,
// then call Stop. Destroying the App fires the workers' signal, cancels the delayed start-up
// migrations that have not begun and joins every thread it started, the task group's last
// (after the mail loops and the workers that feed it), so the store may be closed right after.
// Handler stays usable until the App is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "app/background.hpp"
#include "app/env.hpp"
#include "app/services.hpp"
#include "config/cluster.hpp"
#include "config/config.hpp"
#include "events/hub.hpp"
#include "events/relay.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "sql/connect.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"

namespace qv::app {

struct Options {
    config::EnvLookup env = config::processEnv();  // the cluster keys
    sql::ConnectOptions connect;
    // The handle the store is connected into; null: a new one. A caller that keeps it can swap
    // the pool while the App runs.
    std::shared_ptr<store::Handle> store;
    std::shared_ptr<const Clock> clock;  // null: the system clock
    // The mail server's connector and the relay's sender; empty: the configured ones.
    mail::imap::Connector imap;
    SMTPSend smtp;
    std::chrono::milliseconds delayedMigrationsAfter{3000};
    std::chrono::milliseconds maintenanceEvery{300'000};
    std::chrono::milliseconds workerStopLimit{30'000};
    // Store connections unused this long are closed and the freed memory handed back, looked
    // at every `memoryUpkeepEvery`: after a burst, a quiet server shrinks back.
    std::chrono::milliseconds connectionsUnusedFor{30'000};
    std::chrono::milliseconds memoryUpkeepEvery{15'000};
    events::RelayDrainOptions relayDrain;  // its clock is the Env's
    // The bounded task group for background work (Sent copies, safety polls, phone pushes).
    util::TaskGroupOptions tasks{.threads = 8, .capacity = 1024, .name = "tasks"};
};

// Whether nodes of this role run the queue workers and the maintenance loop (all but "web").
bool RunsWorkers(const config::ClusterConfig& cluster);

// The static assets' version, computed on first use and kept for the life of the process.
const std::string& AssetVersion();

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The outermost handler of the chain; thread-safe.
    http::Handler Handler;

    // Fires the workers' signal, then stops the outbox worker and the scheduled-send worker,
    // each waited for at most the stop limit (30 s), one after the other. Logs each outcome.
    // Loops other than the two workers end on the signal without being waited for here.
    // A second call does nothing.
    void Stop();

    // The options an HTTP server serving Handler needs.
    std::function<http::RouteOptions(const http::Request&)> routeOptions() const;
    http::Headers errorHeaders() const;
    // Those two, with head checks on and bodies spooled in the data folder's own owner-only
    // "tmp" folder (the system's temporary folder without a data folder).
    http::ServerOptions serverOptions() const;

    // The process's live-event hub, built with this node's cluster placement; the desktop shell
    // installs its observer here.
    events::Hub& hub() { return *hub_; }
    const config::ClusterConfig& cluster() const { return cluster_; }
    const std::shared_ptr<config::Config>& config() const { return env_.cfg; }
    // The environment every route, handler and worker of this App was built with.
    const Env& env() const { return env_; }
    bool hasOutboxWorker() const { return outboxWorker_ != nullptr; }
    bool hasSchedulerWorker() const { return schedulerWorker_ != nullptr; }
    bool relayDrainRunning() const { return drain_ && drain_->running(); }

private:
    friend Result<std::unique_ptr<App>> NewDesktop(std::shared_ptr<config::Config>, std::string, Services, Options);
    App(Env env, std::unique_ptr<events::Hub> hub, Services services, Options opts);

    void startDelayedMigrations();
    Status buildRouter(const std::string& dataDir);
    void startWorkers();
    void spawnLoop(const Loop& loop);
    void startRelayDrain();
    void startMemoryUpkeep();
    void stopWorker(Worker& worker, std::string_view tag);

    std::unique_ptr<events::Hub> hub_;  // outlives everything below that holds it
    Env env_;
    const config::ClusterConfig cluster_;
    Services services_;
    const Options opts_;
    const bool https_;
    // Background work of routes, loops and workers; joined by the destructor after them.
    const std::shared_ptr<util::TaskGroup> tasks_;

    std::stop_source ctx_;  // the workers' signal; fired by Stop and by the destructor
    bool workersStarted_ = false;
    bool stopped_ = false;
    std::unique_ptr<Worker> outboxWorker_;
    std::function<void()> unbindMailLoops_;  // set when the mail loops were bound to hub_
    std::unique_ptr<Worker> schedulerWorker_;

    std::stop_source delayedCancel_;  // only the destructor fires it
    std::unique_ptr<http::Router> router_;
    std::string spoolFolder_;
    std::unique_ptr<events::RelayDrain> drain_;

    Background delayed_;  // the two delayed migrations
    Background loops_;    // everything startWorkers spawns
};

// Builds the server (see the file comment). Errors: "database: …" when the store cannot be
// opened (nothing after it ran), "refusing to start: <JWT_SECRET reason> — …" when the session
// secret is unusable (the store stays open), "routes: …" for a route table that cannot be built.
// On error no worker has been started.
//
// The relay drain is the App's own (events::RelayDrain): started on "web" nodes and on "all"
// nodes with more than one shard, ended by the workers' signal.
Result<std::unique_ptr<App>> NewDesktop(std::shared_ptr<config::Config> cfg, std::string dataDir, Services services,
                                        Options opts = {});
// The same with this build's collaborators.
Result<std::unique_ptr<App>> NewDesktop(std::shared_ptr<config::Config> cfg, std::string dataDir);

}  // namespace qv::app
