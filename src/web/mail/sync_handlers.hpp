// SyncHandler: start one full synchronisation of the acting account in the background
// (/api/sync), report the synchronisation state (/api/sync/status), and start the account's
// new-mail loop on this node (/api/sync/start).
//
// Thread-safe. Full synchronisations run on the background runner (one per account at a time,
// shared with sign-in and re-entry); when the handler holds its last reference, destroying it
// stops the runs and waits for them. The mail password is decrypted per request and handed to
// the run, never logged.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "mail/sync/background_syncs.hpp"
#include "util/result.hpp"
#include "web/reply.hpp"

namespace qv::config {
class Config;
}
namespace qv::sql {
class Pool;
}

namespace qv::store {
class Handle;
}

namespace qv::web {

struct SyncDeps {
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<store::Handle> store;  // never null
    // The background runner shared with sign-in and re-entry; empty: the handler makes its own
    // around fullSync.
    std::shared_ptr<mail::sync::BackgroundSyncs> syncs;
    // One complete mirror of the account, ended early once `stop` fires.
    std::function<Status(const std::string& email, const std::string& password, const config::Config& cfg,
                         std::stop_token stop)>
        fullSync;
    // Starts the account's new-mail loop and returns at once (no second loop for an account).
    std::function<void(const std::string& email, const std::string& password,
                       std::shared_ptr<const config::Config> cfg)>
        startPollingLoop;
    // Whether the account's loop runs in this process; empty: no.
    std::function<bool(std::string_view email)> isIdleRunning;
    // Whether that loop is between a failed connection or login and its next way in (a busy,
    // unreachable or refusing server); empty: no.
    std::function<bool(std::string_view email)> isRetrying;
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

    Result<Reply> TriggerSync(http::Request& r) const;  // POST /api/sync
    Result<Reply> SyncStatus(http::Request& r) const;   // /api/sync/status
    Result<Reply> StartIdle(http::Request& r) const;    // POST /api/sync/start

    // Whether a full synchronisation of the account that /api/sync started is going (tests and
    // status); runs started by sign-in, administrators or the loops are not counted.
    bool syncing(std::string_view email) const;
    // Waits for every background synchronisation started so far.
    void waitIdle() const;

private:
    struct InFlight;
    SyncDeps deps_;
    std::shared_ptr<mail::sync::BackgroundSyncs> syncs_;
    // The accounts whose run /api/sync started; shared with the runs' end callbacks.
    std::shared_ptr<InFlight> inFlight_;
};

}  // namespace qv::web
