/*
 * Answers three HTTP requests about an account's mail synchronisation. A trigger claims the
 * account in the in-flight set, loads its user and password, and hands the run to a thread, which
 * gives up the claim and counts itself out when it ends. The status request reads the same set
 * beside the stored mailbox states; the start request hands the account to the polling loop and
 * leaves the set alone. The two mutexes in State are never held together, so there is no lock
 * order to keep.
 */
#include "web/sync_handlers.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "auth/context.hpp"
#include "config/config.hpp"
#include "http/reply.hpp"
#include "sql/store.hpp"
#include "store/accounts.hpp"
#include "store/sync_state.hpp"
#include "store/user.hpp"
#include "util/log.hpp"

namespace qv::web {

namespace {

constexpr std::string_view kSyncMaintenanceBody =
    R"({"error":"Maintenance in progress — try again in a moment"})";

nlohmann::ordered_json syncStatusBody(std::string_view status, const std::string& email) {
    nlohmann::ordered_json out;
    out["status"] = std::string(status);
    out["email"] = email;
    return out;
}

}  // namespace

// Owned jointly by the handler and the closures of each task, so the mutexes outlive a task's last
// unlock.
struct SyncHandler::State {
    std::mutex inFlightMu;  // guards inFlight
    // std::less<> lets syncing() look up a string_view without building a string.
    std::set<std::string, std::less<>> inFlight;

    std::mutex tasksMu;  // guards tasks and running
    std::condition_variable tasksDone;
    struct Task {
        std::thread thread;
        // Shared with the thread, because the Task itself moves when the vector grows or is
        // reaped.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Task> tasks;
    // Runs not yet ended; tasks can be longer, since it keeps finished threads until they are
    // joined.
    int running = 0;

    // Joins the tasks that have finished; called with tasksMu held.
    void reapFinished() {
        // A task sets done while holding tasksMu, so a true value seen under the lock means the
        // task needs that lock no more, and join waits only for the thread to exit.
        std::erase_if(tasks, [](Task& t) {
            if (!t.done->load()) return false;
            t.thread.join();
            return true;
        });
    }
};

SyncHandler::SyncHandler(SyncDeps deps) : deps_(std::move(deps)), s_(std::make_shared<State>()) {}

// Takes the list under the lock but joins outside it: a task needs tasksMu to finish, so joining
// with it held would deadlock.
SyncHandler::~SyncHandler() {
    std::vector<State::Task> tasks;
    {
        std::lock_guard lock(s_->tasksMu);
        tasks.swap(s_->tasks);
    }
    for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
}

bool SyncHandler::syncing(std::string_view email) const {
    std::lock_guard lock(s_->inFlightMu);
    return s_->inFlight.find(email) != s_->inFlight.end();
}

// Returns once the count is zero, at once if nothing runs; the finished threads may still await
// their join.
void SyncHandler::waitIdle() const {
    std::unique_lock lock(s_->tasksMu);
    s_->tasksDone.wait(lock, [&] { return s_->running == 0; });
}

void SyncHandler::TriggerSync(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return http::writeError(w, R"({"error":"Not authenticated"})", 401);
    if (deps_.inMaintenance && deps_.inMaintenance()) return http::writeError(w, kSyncMaintenanceBody, 503);
    {
        std::lock_guard lock(s_->inFlightMu);
        // Insert and test are one step under the lock, so of two simultaneous requests for an
        // account one goes on and the other gets already_syncing.
        if (!s_->inFlight.insert(email).second) return http::writeJSON(w, 200, syncStatusBody("already_syncing", email));
    }
    // Holds copies of the state pointer and the address because it also runs in the task, after
    // the request is gone. An exit that skipped it would leave the account answering
    // already_syncing.
    auto release = [s = s_, email] {
        std::lock_guard lock(s->inFlightMu);
        s->inFlight.erase(email);
    };
    auto db = deps_.store ? deps_.store() : sql::db();
    auto user = store::GetUser(*db, email);
    if (!user || !*user) {
        release();
        return http::writeError(w, R"({"error":"User not found"})", 500);
    }
    // A null configuration becomes a failed result and leaves by the same error path, so the task
    // can dereference cfg without a test of its own.
    auto password = deps_.cfg ? deps_.cfg->DecryptPassword((*user)->EncryptedPassword)
                              : Result<std::string>(Error("no configuration"));
    if (!password) {
        release();
        return http::writeError(w, R"({"error":"Failed to decrypt credentials"})", 500);
    }
    {
        std::lock_guard lock(s_->tasksMu);
        s_->reapFinished();
        // Counted before the thread exists, and the thread can count down only after this block
        // frees tasksMu, so waitIdle() cannot miss a run that has just started.
        ++s_->running;
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread t([s = s_, run = deps_.fullSync, cfg = deps_.cfg, email, pw = std::move(*password), release, done] {
            // The outcome reaches only the log; the client is told "syncing" whether the run
            // succeeds or not.
            Status st = run ? run(email, pw, *cfg) : Status(Error("full synchronisation unavailable"));
            if (!st) log::printf("[sync] Background sync failed for {}: {}", email, st.error().message);
            // The claim goes before the count, so once waitIdle() returns, syncing() no longer
            // reports the runs it waited for.
            release();
            std::lock_guard lock(s->tasksMu);
            --s->running;
            done->store(true);
            s->tasksDone.notify_all();
        });
        s_->tasks.push_back(State::Task{std::move(t), std::move(done)});
    }
    http::writeJSON(w, 200, syncStatusBody("syncing", email));
}

void SyncHandler::SyncStatus(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return http::writeError(w, R"({"error":"Not authenticated"})", 401);
    // Read before the rows: a run ending in between shows as still going beside fresh rows, not as
    // finished beside rows read before its end.
    const bool inFlight = syncing(email);
    auto db = deps_.store ? deps_.store() : sql::db();
    auto rows = store::GetSyncState(*db, email);
    if (!rows) return http::writeError(w, R"({"error":"Failed to get sync state"})", 500);
    // Starts as JSON null, which the first push_back turns into an array; an account with no rows
    // therefore answers null, not [].
    nlohmann::ordered_json mailboxes = nullptr;
    for (const store::SyncState& s : *rows) mailboxes.push_back(store::toJSON(s));
    const bool idle = deps_.isIdleRunning && deps_.isIdleRunning(email);
    nlohmann::ordered_json answer;
    answer["syncing"] = inFlight;
    answer["mailboxes"] = std::move(mailboxes);
    answer["idleRunning"] = idle;
    nlohmann::ordered_json realtime;
    realtime["active"] = idle;
    realtime["mode"] = idle ? "idle" : "none";
    answer["realtimeSync"] = std::move(realtime);
    http::writeJSON(w, 200, answer);
}

void SyncHandler::StartIdle(http::Request& r, http::ResponseWriter& w) const {
    const std::string email = auth::GetEmail(r);
    if (email.empty()) return http::writeError(w, R"({"error":"Not authenticated"})", 401);
    if (deps_.inMaintenance && deps_.inMaintenance()) return http::writeError(w, kSyncMaintenanceBody, 503);
    // A loop already in this process is reported before role and ownership are considered.
    if (deps_.isIdleRunning && deps_.isIdleRunning(email))
        return http::writeJSON(w, 200, syncStatusBody("already_running", email));
    // With role "web" the answer is owned_elsewhere whatever isMine says; with "worker" and no
    // isMine the request goes on.
    const bool runsLoops = deps_.role == "all" || deps_.role == "worker";
    if (!runsLoops || (deps_.isMine && !deps_.isMine(email)))
        return http::writeJSON(w, 200, syncStatusBody("owned_elsewhere", email));
    auto db = deps_.store ? deps_.store() : sql::db();
    auto user = store::GetUser(*db, email);
    if (!user || !*user) return http::writeError(w, R"({"error":"User not found"})", 500);
    auto password = deps_.cfg ? deps_.cfg->DecryptPassword((*user)->EncryptedPassword)
                              : Result<std::string>(Error("no configuration"));
    if (!password) return http::writeError(w, R"({"error":"Failed to decrypt credentials"})", 500);
    if (deps_.startPollingLoop) deps_.startPollingLoop(email, *password, deps_.cfg);
    http::writeJSON(w, 200, syncStatusBody("started", email));
}

void addSyncHandlers(HandlerTable& table, std::shared_ptr<const SyncHandler> h) {
    // Each handler made here holds its own shared pointer, so the SyncHandler lives as long as the
    // table entry that calls it.
    auto bind = [h](void (SyncHandler::*fn)(http::Request&, http::ResponseWriter&) const) -> http::Handler {
        return [h, fn](http::Request& r, http::ResponseWriter& w) { ((*h).*fn)(r, w); };
    };
    table["SyncHandler.TriggerSync"] = bind(&SyncHandler::TriggerSync);
    table["SyncHandler.SyncStatus"] = bind(&SyncHandler::SyncStatus);
    table["SyncHandler.StartIdle"] = bind(&SyncHandler::StartIdle);
}

}  // namespace qv::web
