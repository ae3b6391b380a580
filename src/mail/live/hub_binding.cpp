#include <mutex>

#include <nlohmann/json.hpp>

#include "events/hub.hpp"
#include "mail/live/live.hpp"
#include "mail/sync/full_sync.hpp"

namespace qv::mail::live {

namespace {

// The hub the process's loops write to; emptied when the hub's owner goes away.
struct LiveHubSlot {
    std::mutex mu;  // guards hub
    events::Hub* hub = nullptr;
};

}  // namespace

std::function<void()> BindProcessLoops(events::Hub& hub, std::shared_ptr<store::Handle> store,
                                       std::shared_ptr<const config::Config> cfg, std::shared_ptr<util::TaskGroup> tasks) {
    auto slot = std::make_shared<LiveHubSlot>();
    slot->hub = &hub;
    LiveEnv env;
    env.cluster = hub.cluster();
    env.cfg = std::move(cfg);
    env.ops = defaultMailOps(store);
    env.store = std::move(store);
    env.tasks = std::move(tasks);
    env.broadcast = [slot](std::string_view email, std::string_view type, const nlohmann::json& data) {
        std::lock_guard lk(slot->mu);
        if (slot->hub) slot->hub->Broadcast(email, type, data);
    };
    Loops().setEnv(std::move(env));
    // A full synchronisation ends with the same reconciliation and clean-up the loops run;
    // they read the loops' collaborators as they are when the sync gets there.
    sync::FullSyncSteps steps;
    steps.reconcileINBOXPresence = [](std::string_view email, imap::Session& c, const imap::SelectedMailbox& inbox,
                                      bool catchUp) {
        reconcileINBOXPresence(*Loops().env(), email, c, &inbox, catchUp);
    };
    steps.enforceArchiveOnIMAP = [](std::string_view email, imap::Session& c) {
        enforceArchiveOnIMAP(*Loops().env(), email, c);
    };
    steps.cleanupInboxLabels = [](std::string_view email) {
        cleanupInboxLabels(*Loops().env()->db(), email);
    };
    sync::setFullSyncSteps(std::move(steps));
    return [slot] {
        sync::setFullSyncSteps({});
        Loops().StopAllIdleLoops(std::chrono::seconds(30));
        LiveEnv unbound = *Loops().env();
        unbound.tasks = nullptr;
        Loops().setEnv(std::move(unbound));
        std::lock_guard lk(slot->mu);
        slot->hub = nullptr;
    };
}

}  // namespace qv::mail::live
