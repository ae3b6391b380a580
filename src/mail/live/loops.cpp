#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "mail/live/connect_gate.hpp"
#include "mail/live/live.hpp"
#include "mail/live/safety_polls.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/sync_state.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"

namespace qv::mail::live {

namespace {

constexpr std::string_view kLoopInbox = "INBOX";
constexpr std::string_view kAuthFailedText = "Mail server rejected the saved password. Please re-enter it.";

// Logs out on every way out of the scope.
struct LoopLogout {
    imap::Session& c;
    ~LoopLogout() { (void)c.logout(); }
};

// The last INBOX UID the new-mail check recorded; -1 when none is recorded or it cannot be read.
int64_t loopRecordedUID(const LiveEnv& env, std::string_view email) {
    auto state = store::GetSyncStateForMailbox(*env.db(), email, kLoopInbox);
    if (!state || !state->has_value()) return -1;
    return (*state)->HighestUID;
}

// Whether the INBOX holds UIDs above the last one the new-mail check recorded.
bool loopBehind(const LiveEnv& env, std::string_view email, const imap::SelectedMailbox& status) {
    if (status.uidNext == 0) return false;
    const int64_t recorded = loopRecordedUID(env, email);
    return recorded >= 0 && static_cast<int64_t>(status.uidNext) > recorded + 1;
}

// One safety poll: the new-mail check, reconciliation and archive enforcement on a connection
// of its own, for mail the IDLE connection missed or while it is down. The loop's stop ends it
// with the loop.
void safetyPoll(const LiveEnv& env, const std::string& email, const std::string& password, const config::Config& cfg,
                const imap::Cancel& stop) {
    auto conn = env.ops.connect(email, password, cfg, stop);
    if (!conn) {
        if (stop->fired()) return;
        log::printf("[sync] {}: fallback poll connect error: {}", email, conn.error().message);
        return;
    }
    imap::Session& c = **conn;
    LoopLogout logout{c};
    auto sel = c.select(kLoopInbox);
    if (!sel) {
        log::printf("[sync] {}: fallback poll select error: {}", email, sel.error().message);
        return;
    }
    if (Status st = checkNewMessages(env, email, c, *sel); !st)
        log::printf("[sync] {}: fallback poll error: {}", email, st.error().message);
    // Flag changes the IDLE connection may have missed while it was down.
    (void)followServerFlags(env, email, c);
    auto now = c.select(kLoopInbox);
    if (!now) return;
    reconcileINBOXPresence(env, email, c, &*now, true);
    enforceArchiveOnIMAP(env, email, c);
}

// Whether a wake's updates include a flag change (FETCH), or were too many to tell.
bool loopFlagsChanged(imap::UpdateQueue& updates) {
    if (updates.dropped() > 0) return true;
    const auto seen = updates.take();
    return std::any_of(seen.begin(), seen.end(),
                       [](const imap::MailboxUpdate& u) { return u.kind == imap::MailboxUpdate::Kind::Fetch; });
}

}  // namespace

bool isAuthError(const Error& err) { return err.is(kLoginRefused); }

struct LoopManager::State : std::enable_shared_from_this<LoopManager::State> {
    mutable std::mutex envMu;  // guards env
    std::shared_ptr<const LiveEnv> env;

    mutable std::mutex registryMu;  // guards stops (the running set is its keys)
    std::map<std::string, std::shared_ptr<imap::IdleSignal>, std::less<>> stops;

    std::mutex rejectedMu;  // guards rejected
    // Account -> keyed digest of the password the server refused; the reconciler waits for a
    // new one. The key is drawn per manager, so the digests say nothing outside this process.
    std::map<std::string, std::string, std::less<>> rejected;
    const std::string rejectKey = crypto::randomBytes(32);
    std::string passwordDigest(std::string_view password) const { return crypto::hmacSha256(rejectKey, password); }

    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasksMu;  // guards tasks and closed
    std::list<Task> tasks;
    bool closed = false;

    std::stop_source managerStop;  // ends the reconciler with the manager

    SafetyPolls polls;
    ConnectGate connecting;  // the IDLE connections being set up
    std::mutex ownTasksMu;   // guards ownTasks
    // The polls' group when the environment has none; made on first use.
    std::shared_ptr<util::TaskGroup> ownTasks;

    std::shared_ptr<util::TaskGroup> pollGroup(const LiveEnv& e) {
        if (e.tasks) return e.tasks;
        std::lock_guard lk(ownTasksMu);
        if (!ownTasks) ownTasks = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{2, 256, "sync"});
        return ownTasks;
    }

    std::shared_ptr<const LiveEnv> currentEnv() const {
        std::lock_guard lk(envMu);
        return env;
    }

    // Runs fn on a thread joined by the manager; false once the manager is closing.
    bool spawn(std::function<void()> fn) {
        std::lock_guard lk(tasksMu);
        if (closed) return false;
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks.push_back({std::thread([fn = std::move(fn), done] {
                             fn();
                             done->store(true);
                         }),
                         done});
        return true;
    }

    void joinAll() {
        std::list<Task> all;
        {
            std::lock_guard lk(tasksMu);
            closed = true;
            all.swap(tasks);
        }
        for (auto& t : all)
            if (t.thread.joinable()) t.thread.join();
    }

    bool registered(std::string_view email) const {
        std::lock_guard lk(registryMu);
        return stops.find(email) != stops.end();
    }

    // Accounts whose loop failed since its last login and tries again. Guarded by registryMu.
    std::set<std::string, std::less<>> retrying;
    void markRetrying(const std::string& email, bool on) {
        std::lock_guard lk(registryMu);
        if (on) retrying.insert(email);
        else retrying.erase(email);
    }

    void runLoop(const std::string& email, const std::string& password, std::shared_ptr<const config::Config> cfg);
    Status idleLoop(const LiveEnv& env, const std::string& email, const std::string& password,
                    const config::Config& cfg, const std::shared_ptr<imap::IdleSignal>& stopSignal,
                    const std::function<void()>& loggedIn, const std::function<void()>& settled);
};

// One IDLE connection from connect to logout; no error only when `stop` ended it. The stop is
// also the connection's cancel: whatever the loop waits for (connect, login, a command's
// answer, IDLE), firing it ends the wait at once. `settled` runs once the connection is set up
// and its first check done, before its first IDLE.
Status LoopManager::State::idleLoop(const LiveEnv& env, const std::string& email, const std::string& password,
                                    const config::Config& cfg, const std::shared_ptr<imap::IdleSignal>& stopSignal,
                                    const std::function<void()>& loggedIn, const std::function<void()>& settled) {
    const imap::IdleSignal& stop = *stopSignal;
    auto conn = env.ops.connect(email, password, cfg, stopSignal);
    if (!conn) return conn.error().wrap("imap connect");
    loggedIn();
    imap::Session& c = **conn;
    LoopLogout logout{c};
    imap::UpdateQueue updates;

    auto sel = c.select(kLoopInbox);
    if (!sel) return sel.error().wrap("select INBOX");
    if (Status st = checkNewMessages(env, email, c, *sel); !st && !stop.fired())
        log::printf("[sync] {}: initial check error: {}", email, st.error().message);
    updates.clear();
    uint32_t count = sel->exists;
    // Mail that arrives between the check's search and IDLE is announced in the replies to
    // the commands in between, not to IDLE: one more pass at once instead of at the next wake.
    bool again = false;
    bool changedDuringPass = false;  // the last pass was run for a count that changed under it
    if (auto now = c.select(kLoopInbox); now && loopBehind(env, email, *now)) again = true;
    settled();

    for (;;) {
        if (!again) {
            auto woke = imap::idle(c, stop, updates, env.timings.idle);
            if (stop.fired()) return Status::Ok();
            if (!woke) return woke.error().wrap("idle");
            if (*woke == imap::IdleEnd::Stopped) return Status::Ok();
            log::printf("[sync] {}: IDLE push notification received", email);
        } else if (stop.fired()) {
            return Status::Ok();
        }
        again = false;
        const int64_t recordedBefore = loopRecordedUID(env, email);
        const bool flagsChanged = loopFlagsChanged(updates);

        auto now = c.select(kLoopInbox);
        if (!now) return now.error().wrap("re-select INBOX");
        if (now->exists != count)
            log::printf("[sync] {}: IDLE notification, count {} -> {}", email, count, now->exists);
        if (Status st = checkNewMessages(env, email, c, *now); !st)
            log::printf("[sync] {}: checkNewMessages error: {}", email, st.error().message);
        if (flagsChanged) {
            (void)followServerFlags(env, email, c);
            now = c.select(kLoopInbox);
            if (!now) return now.error().wrap("re-select INBOX after flags");
        }
        if (reconcileINBOXPresence(env, email, c, &*now, true) > 0) {
            if (auto re = c.select(kLoopInbox); !re) return re.error().wrap("re-select INBOX after reconcile");
        }
        enforceArchiveOnIMAP(env, email, c);
        auto after = c.select(kLoopInbox);
        if (!after) return after.error().wrap("re-select INBOX after enforce");
        updates.clear();
        count = after->exists;
        // A backlog larger than one check is worked off pass after pass, not one pass per wake
        // or safety poll; a pass that recorded nothing new (a failing fetch) ends the run.
        again = loopBehind(env, email, *after) && loopRecordedUID(env, email) > recordedBefore;
        // A message expunged or moved away by another client while this pass ran was announced
        // to the commands in between, not to the next IDLE: one more pass finds it now.
        if (after->exists != now->exists && !changedDuringPass) {
            again = true;
            changedDuringPass = true;
        } else {
            changedDuringPass = false;
        }
    }
}

void LoopManager::State::runLoop(const std::string& email, const std::string& password,
                                 std::shared_ptr<const config::Config> cfg) {
    auto stop = std::make_shared<imap::IdleSignal>();
    const std::shared_ptr<const LiveEnv> env = currentEnv();
    if (registered(email)) return;
    // The node handing the account over ends its loop first: until then it holds the account.
    if (env->holdLoop && !env->holdLoop(email)) {
        log::printf("[sync] {}: IDLE loop not started (still running on another node)", email);
        return;
    }
    {
        std::lock_guard lk(registryMu);
        if (stops.find(email) != stops.end()) return;
        stops.emplace(email, stop);
    }
    (void)store::SetIdling(*env->db(), email, kLoopInbox, true);
    log::printf("[sync] {}: IDLE loop started", email);

    auto poll = polls.add(email, pollGroup(*env), env->timings.safetyPoll, env->timings.safetyPollRetry,
                          [env, email, password, cfg, stop] { safetyPoll(*env, email, password, *cfg, stop); });

    auto backoff = env->timings.backoffFirst;
    auto authRetry = env->timings.authRetryFirst;
    bool accepted = false;       // a LOGIN of this loop with this password succeeded
    bool waitedLongest = false;  // the last wait before a refusal was authRetryMax
    const auto loggedIn = [&] {
        accepted = true;
        authRetry = env->timings.authRetryFirst;
        waitedLongest = false;
        markRetrying(email, false);
    };
    for (;;) {
        if (!connecting.enter(*stop, env->timings.connectingAtOnce)) break;
        ConnectGate::Place place(&connecting);
        Status st = idleLoop(*env, email, password, *cfg, stop, loggedIn, [&] { place.release(); });
        place.release();
        // Whatever the stop cut short is no error of the connection.
        if (st || stop->fired()) break;
        if (isAuthError(st.error())) {
            if (accepted && !waitedLongest) {
                log::printf("[sync] {}: IDLE login refused, retrying in {} (its logins worked before): {}", email,
                            text::formatDuration(authRetry), st.error().message);
                markRetrying(email, true);
                if (stop->waitFor(authRetry)) break;
                waitedLongest = authRetry >= env->timings.authRetryMax;
                authRetry = std::min(authRetry * 2, env->timings.authRetryMax);
                continue;
            }
            log::printf("[sync] {}: IDLE auth failed, stopping loop (stored credentials stale): {}", email,
                        st.error().message);
            {
                std::lock_guard lk(rejectedMu);
                rejected[email] = passwordDigest(password);
            }
            env->emit(email, "imap_auth_failed", {{"email", email}, {"error", kAuthFailedText}});
            break;
        }
        log::printf("[sync] {}: IDLE error: {} (reconnecting in {})", email, st.error().message,
                    text::formatDuration(backoff));
        markRetrying(email, true);
        if (stop->waitFor(backoff)) break;
        backoff = std::min(backoff * 2, env->timings.backoffMax);
    }
    markRetrying(email, false);

    log::printf("[sync] {}: IDLE loop stopped", email);
    polls.end(poll);
    // Cleared before unregistering, so a loop started right after keeps its own mark.
    (void)store::SetIdling(*env->db(), email, kLoopInbox, false);
    if (env->releaseLoop) env->releaseLoop(email);
    {
        std::lock_guard lk(registryMu);
        auto it = stops.find(email);
        if (it != stops.end() && it->second == stop) stops.erase(it);
    }
    polls.waitIdle(poll);
}

LoopManager::LoopManager(LiveEnv env) : s_(std::make_shared<State>()) {
    s_->env = std::make_shared<const LiveEnv>(std::move(env));
}

LoopManager::~LoopManager() {
    s_->managerStop.request_stop();
    StopAllIdleLoops(std::chrono::seconds(30));
    s_->joinAll();
    s_->polls.shutdown();
    std::shared_ptr<util::TaskGroup> own;
    {
        std::lock_guard lk(s_->ownTasksMu);
        own = std::move(s_->ownTasks);
    }
    if (own) own->join();
}

void LoopManager::setEnv(LiveEnv env) {
    auto next = std::make_shared<const LiveEnv>(std::move(env));
    std::lock_guard lk(s_->envMu);
    s_->env = std::move(next);
}

std::shared_ptr<const LiveEnv> LoopManager::env() const { return s_->currentEnv(); }

void LoopManager::StartPollingLoop(const std::string& email, const std::string& password,
                                   std::shared_ptr<const config::Config> cfg) {
    s_->runLoop(email, password, std::move(cfg));
}

void LoopManager::spawnPollingLoop(const std::string& email, const std::string& password,
                                   std::shared_ptr<const config::Config> cfg) {
    if (s_->registered(email)) return;
    s_->spawn([s = s_, email, password, cfg = std::move(cfg)] { s->runLoop(email, password, cfg); });
}

void LoopManager::StartIdleLoopsForAllUsers(std::shared_ptr<const config::Config> cfg) {
    const std::shared_ptr<const LiveEnv> env = s_->currentEnv();
    const std::shared_ptr<sql::Pool> db = env->db();
    auto users = store::GetAllUsers(*db);
    if (!users) {
        log::printf("[sync] startup: failed to list users: {}", users.error().message);
        return;
    }
    int started = 0;
    const auto mine = env->ownershipPass();
    for (const auto& u : *users) {
        // Every account that has signed in, synchronised or not: one whose mailboxes were all
        // empty has no sync position, and its first mail must still arrive live.
        if (!mine(u.Email)) continue;
        auto password = cfg->DecryptPassword(u.EncryptedPassword);
        if (!password) {
            log::printf("[sync] startup: failed to decrypt password for {}: {}", u.Email, password.error().message);
            continue;
        }
        spawnPollingLoop(u.Email, *password, cfg);
        ++started;
    }
    log::printf("[sync] startup: IDLE loops started for {}/{} users", started, users->size());
}

bool LoopManager::IsIdleRunning(std::string_view email) const { return s_->registered(email); }

bool LoopManager::IsRetrying(std::string_view email) const {
    std::lock_guard lk(s_->registryMu);
    return s_->retrying.find(email) != s_->retrying.end();
}

std::vector<std::string> LoopManager::RunningIdleUsers() const {
    std::lock_guard lk(s_->registryMu);
    std::vector<std::string> out;
    out.reserve(s_->stops.size());
    for (const auto& [email, stop] : s_->stops) out.push_back(email);
    return out;
}

bool LoopManager::StopIdleLoop(std::string_view email) { return stopIdleLoop(email, std::chrono::seconds(5)); }

bool LoopManager::stopIdleLoop(std::string_view email, std::chrono::milliseconds wait) {
    std::shared_ptr<imap::IdleSignal> stop;
    {
        std::lock_guard lk(s_->registryMu);
        auto it = s_->stops.find(email);
        if (it == s_->stops.end()) return false;
        stop = it->second;
    }
    stop->fire();
    s_->connecting.recheck();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        {
            std::lock_guard lk(s_->registryMu);
            auto it = s_->stops.find(email);
            if (it == s_->stops.end() || it->second != stop) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int LoopManager::StopAllIdleLoops(std::chrono::milliseconds wait) {
    std::vector<std::shared_ptr<imap::IdleSignal>> all;
    {
        std::lock_guard lk(s_->registryMu);
        for (const auto& [email, stop] : s_->stops) all.push_back(stop);
    }
    if (all.empty()) return 0;
    for (auto& stop : all) stop->fire();
    s_->connecting.recheck();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        {
            std::lock_guard lk(s_->registryMu);
            if (s_->stops.empty()) break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return static_cast<int>(all.size());
}

void LoopManager::reconcileOwnership(std::shared_ptr<const config::Config> cfg) {
    const std::shared_ptr<const LiveEnv> env = s_->currentEnv();
    // A live database switch stopped the loops on purpose; they come back when it ends.
    if (env->inMaintenance && env->inMaintenance()) return;
    const std::shared_ptr<sql::Pool> db = env->db();
    // One read for the whole pass, not one per account: a pass runs every 10 s over every
    // account of the store. Every account that has signed in is wanted, whether or not it has
    // a sync position (an empty mailbox leaves none).
    auto accounts = store::SignedInAccounts(*db);
    if (!accounts) {
        log::printf("[sync] reconciler: {}", accounts.error().message);
        return;
    }
    struct Wanted {
        std::string email, password;
    };
    std::vector<Wanted> wanted;
    std::unordered_set<std::string> wantedEmails;
    const auto mine = env->ownershipPass();
    for (const auto& u : *accounts) {
        if (!mine(u.Email)) continue;
        auto password = cfg->DecryptPassword(u.EncryptedPassword);
        if (!password) continue;
        wantedEmails.insert(u.Email);
        wanted.push_back({u.Email, std::move(*password)});
    }
    const std::vector<std::string> runningList = RunningIdleUsers();
    for (const auto& email : runningList) {
        if (!wantedEmails.count(email) && stopIdleLoop(email, std::chrono::seconds(5)))
            log::printf("[sync] reconciler: stopped IDLE for {} (no longer owned here)", email);
    }
    const std::unordered_set<std::string> running(runningList.begin(), runningList.end());
    for (const auto& w : wanted) {
        if (running.count(w.email)) continue;
        {
            // A password the server refused is not tried again until it changes.
            std::lock_guard lk(s_->rejectedMu);
            auto it = s_->rejected.find(w.email);
            if (it != s_->rejected.end()) {
                if (it->second == s_->passwordDigest(w.password)) continue;
                s_->rejected.erase(it);
            }
        }
        spawnPollingLoop(w.email, w.password, cfg);
        log::printf("[sync] reconciler: started IDLE for {} (effectively owned)", w.email);
    }
    // A hold whose loop ended without letting go (a failed write) would keep the account from
    // every other node.
    if (env->heldLoops && env->releaseLoop)
        for (const std::string& email : env->heldLoops())
            if (!wantedEmails.count(email) && !IsIdleRunning(email)) env->releaseLoop(email);
}

namespace {

bool reconcilerActive(const config::ClusterConfig& cluster) {
    return (cluster.Role == "all" || cluster.Role == "worker") && cluster.ShardCount > 1;
}

}  // namespace

void LoopManager::runOwnershipReconciler(std::stop_token cancel) {
    const std::shared_ptr<const LiveEnv> env = s_->currentEnv();
    if (!env->cfg || !reconcilerActive(env->cluster)) return;
    log::printf("[sync] cluster ownership reconciler active (shard {}/{})", env->cluster.ShardIndex,
                env->cluster.ShardCount);
    reconcileEvery(cancel, env->cfg, env->timings.reconcileEvery);
}

void LoopManager::StartOwnershipReconciler(std::stop_token cancel, std::shared_ptr<const config::Config> cfg) {
    const std::shared_ptr<const LiveEnv> env = s_->currentEnv();
    if (!reconcilerActive(env->cluster)) return;
    log::printf("[sync] cluster ownership reconciler active (shard {}/{})", env->cluster.ShardIndex,
                env->cluster.ShardCount);
    s_->spawn([this, cancel, cfg = std::move(cfg), every = env->timings.reconcileEvery] {
        reconcileEvery(cancel, cfg, every);
    });
}

void LoopManager::reconcileEvery(std::stop_token cancel, std::shared_ptr<const config::Config> cfg,
                                 std::chrono::milliseconds every) {
    std::stop_source either;
    std::stop_callback onCancel(cancel, [&] { either.request_stop(); });
    std::stop_callback onManager(s_->managerStop.get_token(), [&] { either.request_stop(); });
    std::mutex mu;
    std::condition_variable_any cv;
    // Passes never overlap: the next tick is awaited only once a pass has ended.
    for (;;) {
        std::unique_lock lk(mu);
        if (cv.wait_for(lk, either.get_token(), every, [] { return false; }) || either.stop_requested()) return;
        lk.unlock();
        reconcileOwnership(cfg);
    }
}

}  // namespace qv::mail::live
