// SyncHandler: start one full synchronisation of the acting account in the background
// (/api/sync), report the synchronisation state (/api/sync/status), and start the account's
// new-mail loop on this node (/api/sync/start).
//
// Thread-safe: the mutex guards only the in-flight set (accounts whose /api/sync run is going);
// no store or network work happens under it. Full synchronisations run on threads the handler
// owns; destroying the handler waits for them. The mail password is decrypted per request and
// handed to the task, never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/result.hpp"
#include "web/auth_routes.hpp"

namespace qv::config {
class Config;
}
namespace qv::sql {
class Pool;
}

namespace qv::web {

struct SyncDeps {
    std::shared_ptr<const config::Config> cfg;
    // The store; empty: the process's shared store.
    std::function<std::shared_ptr<sql::Pool>()> store;
    // One complete mirror of the account, run to its end on the handler's background task.
    std::function<Status(const std::string& email, const std::string& password, const config::Config& cfg)> fullSync;
    // Starts the account's new-mail loop and returns at once (no second loop for an account).
    std::function<void(const std::string& email, const std::string& password,
                       std::shared_ptr<const config::Config> cfg)>
        startPollingLoop;
    // Whether the account's loop runs in this process; empty: no.
    std::function<bool(std::string_view email)> isIdleRunning;
    // This node's cluster role ("all", "worker" or "web") and its ownership test (empty: owns all).
    std::string role = "all";
    std::function<bool(std::string_view email)> isMine;
    // The live database switch's flag; empty: never.
    std::function<bool()> inMaintenance;
};

class SyncHandler {
public:
    explicit SyncHandler(SyncDeps deps);
    ~SyncHandler();
    SyncHandler(const SyncHandler&) = delete;
    SyncHandler& operator=(const SyncHandler&) = delete;

    void TriggerSync(http::Request& r, http::ResponseWriter& w) const;  // POST /api/sync
    void SyncStatus(http::Request& r, http::ResponseWriter& w) const;   // /api/sync/status
    void StartIdle(http::Request& r, http::ResponseWriter& w) const;    // POST /api/sync/start

    // Whether a /api/sync run of the account is going (tests and status).
    bool syncing(std::string_view email) const;
    // Waits for every background synchronisation started so far.
    void waitIdle() const;

private:
    struct State;
    SyncDeps deps_;
    std::shared_ptr<State> s_;
};

// "SyncHandler.TriggerSync", ".SyncStatus", ".StartIdle".
void addSyncHandlers(HandlerTable& table, std::shared_ptr<const SyncHandler> h);

}  // namespace qv::web
