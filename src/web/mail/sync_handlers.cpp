/*
 * Starts full synchronisations and new-mail loops for the signed-in account and reports on both. A
 * sync request passes the cheap checks first, then loads the user, decrypts the mail password and
 * hands it to the background runner, which has the last word on whether a run may start. Accounts
 * started from here sit in a shared, mutex-guarded multiset: the status route reads it and each
 * run's end callback takes its entry out. The entry must go in before the runner is asked, because
 * the callback may fire at any moment after that.
 */
#include "web/mail/sync_handlers.hpp"

#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "config/config.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "store/mail/imap_outbox.hpp"
#include "store/mail/sync_state.hpp"
#include "store/user.hpp"
#include "util/log.hpp"
#include "web/mail/mail_records_json.hpp"

namespace qv::web {

namespace {

// How many write-back jobs failed for good the status lists, newest first.
constexpr int kSyncStatusFailedJobs = 20;
// Finished JSON text for plainError, unlike the bare messages given to jsonError.
constexpr std::string_view kSyncMaintenanceBody = R"({"error":"Maintenance in progress — try again in a moment"})";

nlohmann::ordered_json syncStatusBody(std::string_view status, const std::string& email) {
    nlohmann::ordered_json out;
    out["status"] = std::string(status);
    out["email"] = email;
    return out;
}

}  // namespace

// Held through a shared_ptr that each end callback copies, so a callback can still take out its
// entry while the handler is being destroyed.
struct SyncHandler::InFlight {
    mutable std::mutex mu;  // guards accounts
    // One entry per request that got as far as starting; a request that lost the race to
    // another takes back only its own entry.
    std::multiset<std::string, std::less<>> accounts;

    // The transparent comparator of the set lets a string_view be looked up without building a
    // string.
    bool has(std::string_view email) const {
        std::lock_guard lk(mu);
        return accounts.find(email) != accounts.end();
    }
    void add(const std::string& email) {
        std::lock_guard lk(mu);
        accounts.insert(email);
    }
    // Erases through the iterator, so one entry goes; erasing by key would drop all equal ones.
    // Example: two requests race and the count is 2; the refused one takes it to 1 and the account
    // still reads as syncing, until the end of the real run takes it to 0.
    void remove(const std::string& email) {
        std::lock_guard lk(mu);
        if (auto it = accounts.find(email); it != accounts.end()) accounts.erase(it);
    }
};

// The members are initialised in declaration order, so deps_ is already filled when syncs_ reads
// from it. The fallback runner's function captures copies of fullSync and cfg rather than the
// handler.
SyncHandler::SyncHandler(SyncDeps deps)
    : deps_(std::move(deps)), syncs_(deps_.syncs), inFlight_(std::make_shared<InFlight>()) {
    if (!syncs_) {
        syncs_ = std::make_shared<mail::sync::BackgroundSyncs>(
            [run = deps_.fullSync, cfg = deps_.cfg](const std::string& email, const std::string& password,
                                                    std::stop_token stop) -> Status {
                if (!run || !cfg) return Error("full synchronisation unavailable");
                return run(email, password, *cfg, std::move(stop));
            });
    }
}

// Members are released in reverse order, inFlight_ before syncs_; runs still ending then rely on
// their callbacks' own reference to the set.
SyncHandler::~SyncHandler() = default;

bool SyncHandler::syncing(std::string_view email) const { return inFlight_->has(email); }

void SyncHandler::waitIdle() const { syncs_->waitIdle(); }

Result<Reply> SyncHandler::TriggerSync(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return Reply::jsonError(401, "Not authenticated");
    if (deps_.inMaintenance && deps_.inMaintenance()) return Reply::plainError(503, kSyncMaintenanceBody);
    // Saves the database read and the decryption in the common case, and also sees runs that
    // sign-in started on a shared runner. It does not settle a race; start() below does.
    if (syncs_->running(email)) return Reply::json(200, syncStatusBody("already_syncing", email));
    auto db = deps_.store->pool();
    auto user = store::GetUser(*db, email);
    // A failed read and an unknown account get the same answer. The result must be tested before
    // the user inside it.
    if (!user || !*user) return Reply::jsonError(500, "User not found");
    // A missing configuration is turned into an Error, so it takes the same 500 path as a failed
    // decryption.
    auto password = deps_.cfg ? deps_.cfg->DecryptPassword((*user)->EncryptedPassword)
                              : Result<std::string>(Error("no configuration"));
    if (!password) return Reply::jsonError(500, "Failed to decrypt credentials");
    // Must come before start(): a run that fails at once could otherwise call remove() first, and
    // the later add() would leave the account marked as syncing for good.
    inFlight_->add(email);
    // The callback owns its copy of the address and a reference to the set, and does not touch the
    // handler. The password is moved because this is its last use.
    const bool started = syncs_->start(email, std::move(*password), [email, inFlight = inFlight_](Status st) {
        if (!st) log::printf("[sync] Background sync failed for {}: {}", email, st.error().message);
        inFlight->remove(email);
    });
    // Another request or a sign-in started one meanwhile.
    if (!started) {
        inFlight_->remove(email);
        return Reply::json(200, syncStatusBody("already_syncing", email));
    }
    return Reply::json(200, syncStatusBody("syncing", email));
}

Result<Reply> SyncHandler::SyncStatus(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return Reply::jsonError(401, "Not authenticated");
    // Read before the rows: a run ending between the two reads is then reported as still going,
    // whereas the other order could pair old rows with a finished run.
    const bool inFlight = syncing(email);
    auto db = deps_.store->pool();
    auto rows = store::GetSyncState(*db, email);
    if (!rows) return Reply::jsonError(500, "Failed to get sync state");
    // push_back turns null into an array, so an account without rows answers "mailboxes": null,
    // not an empty list.
    nlohmann::ordered_json mailboxes = nullptr;
    for (const store::SyncState& s : *rows) mailboxes.push_back(web::toJSON(s));
    const bool idle = deps_.isIdleRunning && deps_.isIdleRunning(email);
    // A loop waiting out a busy, unreachable or refusing server runs but holds no connection.
    const bool retrying = idle && deps_.isRetrying && deps_.isRetrying(email);
    nlohmann::ordered_json answer;
    answer["syncing"] = inFlight;
    answer["mailboxes"] = std::move(mailboxes);
    answer["idleRunning"] = idle;
    nlohmann::ordered_json realtime;
    // A loop that is retrying gives idleRunning true, active false and mode "retrying"; with no
    // loop here the mode is "none".
    realtime["active"] = idle && !retrying;
    realtime["mode"] = retrying ? "retrying" : idle ? "idle" : "none";
    answer["realtimeSync"] = std::move(realtime);
    // Changes that could not be written to the mail server, with the reason of the last attempt:
    // those given up, and those still being tried.
    const auto listed = [&](const Result<std::vector<store::FailedOutboxJob>>& jobs, std::string_view what) {
        // Starts as an array, so an empty or unreadable list is [] and not null. A failed read is
        // logged and leaves the rest of the status intact.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        if (!jobs) {
            log::printf("[sync] {}: {} write-back jobs: {}", email, what, jobs.error().message);
            return out;
        }
        for (const store::FailedOutboxJob& j : *jobs) out.push_back({{"id", j.ID}, {"op", j.Op}, {"error", j.Error}});
        return out;
    };
    answer["failedWriteBacks"] = listed(store::GetFailedOutboxJobs(*db, email, kSyncStatusFailedJobs), "failed");
    answer["retryingWriteBacks"] = listed(store::GetRetryingOutboxJobs(*db, email, kSyncStatusFailedJobs), "retrying");
    return Reply::json(200, answer);
}

Result<Reply> SyncHandler::StartIdle(http::Request& r) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return Reply::jsonError(401, "Not authenticated");
    if (deps_.inMaintenance && deps_.inMaintenance()) return Reply::plainError(503, kSyncMaintenanceBody);
    // Asked before ownership, so a loop already running here is reported as such whatever isMine
    // says.
    if (deps_.isIdleRunning && deps_.isIdleRunning(email))
        return Reply::json(200, syncStatusBody("already_running", email));
    // The "web" role runs no loops. A node with role "worker" whose isMine returns false answers
    // "owned_elsewhere", still with 200 and before any password is decrypted; an empty isMine lets
    // it go on.
    const bool runsLoops = deps_.role == "all" || deps_.role == "worker";
    if (!runsLoops || (deps_.isMine && !deps_.isMine(email)))
        return Reply::json(200, syncStatusBody("owned_elsewhere", email));
    auto db = deps_.store->pool();
    auto user = store::GetUser(*db, email);
    if (!user || !*user) return Reply::jsonError(500, "User not found");
    auto password = deps_.cfg ? deps_.cfg->DecryptPassword((*user)->EncryptedPassword)
                              : Result<std::string>(Error("no configuration"));
    if (!password) return Reply::jsonError(500, "Failed to decrypt credentials");
    // Two requests can both get past the running check above; keeping to one loop per account is
    // the starter's duty.
    if (deps_.startPollingLoop) deps_.startPollingLoop(email, *password, deps_.cfg);
    return Reply::json(200, syncStatusBody("started", email));
}

}  // namespace qv::web
