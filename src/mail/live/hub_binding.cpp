/*
 * Connects a LoopManager to the node's event hub, store and cluster record, and hands back the
 * function that disconnects it. Events go through a shared slot instead of a direct hub pointer,
 * so a loop that outlasts the disconnect finds the slot empty and drops its events. On a clustered
 * node the loops also record which accounts they hold. The last function gives a full
 * synchronisation its closing steps, run with the manager's environment of that moment.
 */
#include <mutex>

#include <nlohmann/json.hpp>

#include "cluster/heartbeat.hpp"
#include "cluster/ownership.hpp"
#include "cluster/registry.hpp"
#include "events/hub.hpp"
#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/cluster/loop_holders.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"

namespace qv::mail::live {

namespace {

// The hub the process's loops write to; emptied when the hub's owner goes away.
struct LiveHubSlot {
    std::mutex mu;  // guards hub
    events::Hub* hub = nullptr;
};

// The loops' holds in the cluster's record, under this node's id; the registry read at each
// hold says which other holders are gone.
void bindLoopHolders(LiveEnv& env, std::string node) {
    // The callbacks capture these copies and not env, which is a local of BindLoops and is moved
    // into the manager afterwards. The clock is a bare pointer and must outlive them.
    auto store = env.store;
    const Clock* clock = env.clock;
    const auto window = env.timings.liveWindow;
    env.holdLoop = [store, clock, window, node](std::string_view email) {
        // Held in a local so that the registry read and the hold use the same pool.
        const std::shared_ptr<sql::Pool> db = store->pool();
        // Unreadable: no holder counts as gone.
        const std::vector<std::string> live =
            cluster::LiveNodeIDs(*db, *clock, window).value_or(std::vector<std::string>{});
        // Two layers: the outer result says whether the store answered, the inner bool whether
        // this node got the account. A store failure counts as not held.
        auto held = store::HoldMailLoop(*db, email, node, live, clock->now());
        if (!held) {
            log::printf("[sync] {}: hold loop: {}", email, held.error().message);
            return false;
        }
        return *held;
    };
    env.releaseLoop = [store, node](std::string_view email) {
        if (Status st = store::ReleaseMailLoop(*store->pool(), email, node); !st)
            log::printf("[sync] {}: release loop: {}", email, st.error().message);
    };
    env.heldLoops = [store, node] {
        auto held = store::MailLoopsHeldBy(*store->pool(), node);
        return held ? std::move(*held) : std::vector<std::string>{};
    };
}

}  // namespace

std::function<void()> BindLoops(LoopManager& loops, events::Hub& hub, std::shared_ptr<store::Handle> store,
                                std::shared_ptr<const config::Config> cfg, imap::Connector connector,
                                std::shared_ptr<sync::ProgressTracker> progress, const Clock& clock,
                                std::shared_ptr<util::TaskGroup> tasks, std::function<bool()> inMaintenance) {
    auto slot = std::make_shared<LiveHubSlot>();
    slot->hub = &hub;
    LiveEnv env;
    env.cluster = hub.cluster();
    env.timings.liveWindow = env.cluster.LiveWindow;
    env.timings.reconcileEvery = env.cluster.ReconcileEvery;
    env.cfg = std::move(cfg);
    // store and progress are copied into the operations first, because the next lines move them
    // into env.
    env.ops = defaultMailOps(store, std::move(connector), progress);
    env.progress = std::move(progress);
    env.store = std::move(store);
    env.clock = &clock;
    env.tasks = std::move(tasks);
    env.inMaintenance = std::move(inMaintenance);
    // Must follow the assignments above: bindLoopHolders copies the store, clock and live window
    // out of env.
    if (cluster::Clustered(env.cluster) && env.cfg && env.store) bindLoopHolders(env, cluster::NodeID(*env.cfg));
    env.broadcast = [slot](std::string_view email, std::string_view type, const nlohmann::json& data) {
        // The lock is kept during Broadcast, so emptying the slot waits for an event being
        // delivered, and none reaches the hub afterwards.
        std::lock_guard lk(slot->mu);
        if (slot->hub) slot->hub->Broadcast(email, type, data);
    };
    loops.setEnv(std::move(env));
    return [slot, &loops] {
        // Loops are stopped first, while the hub can still take their last events. The wait is
        // bounded, so the steps below must also hold for a loop still running.
        loops.StopAllIdleLoops(std::chrono::seconds(30));
        // env() is read-only, so a copy is changed and set back. It keeps the store and operations
        // and gives up only the task group.
        LiveEnv unbound = *loops.env();
        unbound.tasks = nullptr;
        loops.setEnv(std::move(unbound));
        std::lock_guard lk(slot->mu);
        slot->hub = nullptr;
    };
}

sync::FullSyncSteps FullSyncStepsOf(std::shared_ptr<const LoopManager> loops) {
    sync::FullSyncSteps steps;
    steps.reconcileINBOXPresence = [loops](std::string_view email, imap::Session& c, const imap::SelectedMailbox& inbox,
                                           bool catchUp) {
        // The environment is looked up when the step runs, and the temporary shared pointer keeps
        // it alive until the call returns.
        reconcileINBOXPresence(*loops->env(), email, c, &inbox, catchUp);
    };
    steps.enforceArchiveOnIMAP = [loops](std::string_view email, imap::Session& c) {
        enforceArchiveOnIMAP(*loops->env(), email, c);
    };
    steps.cleanupInboxLabels = [loops](std::string_view email) { cleanupInboxLabels(*loops->env()->db(), email); };
    return steps;
}

}  // namespace qv::mail::live
