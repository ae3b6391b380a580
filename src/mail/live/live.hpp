// Live mail: the new-mail check of the INBOX, the repairs after other mail clients moved
// messages, the inbox-label clean-up, one IDLE loop per owned account and the cluster
// ownership reconciler that moves those loops between nodes.
//
// Threads: one per running loop (its IDLE connection), one timer per manager for the safety
// polls of all its loops, and the ownership reconciler's; the polls themselves and the phone
// pushes run as tasks of the server's task group (LiveEnv::tasks). Nothing here watches the
// server's shared cancellation signal except the ownership reconciler. Loops end through their
// stop operations or with their LoopManager, which its owner (the server's services) keeps.
//
// The collaborators (IMAP connect, header ingest, full fetch, per-mailbox sync, the archive
// move, the write-back queue, the phone pushes, the event hub, account ownership) reach this
// module through LiveEnv, so tests and benchmarks can stand in for any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/cluster.hpp"
#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/full_sync.hpp"
#include "mail/sync/header_ingest.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::config {
class Config;
}
namespace qv::sql {
class Pool;
}
namespace qv::store {
class Handle;
}
namespace qv::events {
class Hub;
}
namespace qv::util {
class TaskGroup;
}

namespace qv::mail::live {

// Error kind of a LOGIN the server refused (set by the IMAP session's login).
inline constexpr ErrorKind kLoginRefused = ErrorKind::LoginRefused;

// What the live features use of other modules; defaultMailOps(store, connector, progress) wires
// the real ones.
struct MailOps {
    // A logged-in session for the account on the configured server. Once `stop` fires (when
    // given), the connect and every wait of the session end at once (imap::Options::cancel).
    std::function<Result<std::unique_ptr<imap::Session>>(std::string_view email, std::string_view password,
                                                         const config::Config& cfg, const imap::Cancel& stop)>
        connect;
    // Header ingest of one fetched message.
    std::function<Result<sync::IngestOutcome>(std::string_view email, std::string_view mailbox,
                                              const imap::FetchedMessage* msg)>
        ingest;
    // The eager full fetch of a new INBOX message on the caller's session; never fails.
    std::function<void(std::string_view email, imap::Session& c, std::string_view mailbox, int64_t uid,
                       int64_t messageID)>
        fetchFull;
    // Incremental synchronisation of one mailbox (catch-up after external moves).
    std::function<Status(imap::Session& c, std::string_view email, std::string_view mailbox)> syncMailbox;
    // Whether the account's own move jobs are waiting in the write-back queue.
    std::function<bool(std::string_view email)> hasPendingMoveOps;
    // The archive mailbox name, empty when none is available.
    std::function<std::string(imap::Session& c, std::string_view email)> resolveArchiveMailbox;
    std::function<Status(imap::Session& c, std::string_view email, std::string_view source, std::string_view dest,
                         const std::vector<uint32_t>& uids)>
        moveUIDs;
    // Phone pushes (iOS, then Android); empty: none sent.
    std::function<void(std::string_view email, std::string_view body, std::string_view title, int64_t messageID)>
        notifyIOS, notifyAndroid;
};
// A null store stands for an unconnected one; connect dials through `connector` (empty: every
// connect fails with "no IMAP connector", as on a manager not yet bound). Mailbox catch-ups
// report to `progress` (null: a tracker of their own, which no full sync reports to).
MailOps defaultMailOps(std::shared_ptr<store::Handle> store, imap::Connector connector,
                       std::shared_ptr<sync::ProgressTracker> progress);

// Hands one event to the process's hub; empty: events are dropped.
using Broadcaster = std::function<void(std::string_view email, std::string_view type, const nlohmann::json& data)>;

struct Timings {
    // A loop's safety poll: the first this long after the loop started, each next one this long
    // after the previous one ended; one the task group refuses is tried again after the retry.
    std::chrono::milliseconds safetyPoll{120'000};
    std::chrono::milliseconds safetyPollRetry{5'000};
    std::chrono::milliseconds backoffFirst{5'000};
    std::chrono::milliseconds backoffMax{300'000};
    // A refused LOGIN after this loop's password was accepted is most likely a busy server
    // (out of processes), not a changed password: tried again after this delay, doubling up
    // to the cap; a refusal after a wait of the cap ends the loop.
    std::chrono::milliseconds authRetryFirst{60'000};
    std::chrono::milliseconds authRetryMax{3'600'000};
    imap::IdleOptions idle{};  // renewed every 29 minutes
    // IDLE connections of one manager set up at once (connect, TLS, login, the first SELECT and
    // new-mail check); the others wait their turn, so a start with thousands of accounts reaches
    // the server as a bounded wave. 0: no bound.
    size_t connectingAtOnce = 64;
    std::chrono::milliseconds reconcileEvery{10'000};
    // A registry node counts as live while its last heartbeat is at most this old.
    std::chrono::milliseconds liveWindow{30'000};
};

struct LiveEnv {
    // Until the loops are bound, the real operations on an unconnected store: a loop started that
    // early fails its store steps with kind "closed" and its connect with "no IMAP connector"
    // instead of calling an empty operation.
    MailOps ops = defaultMailOps(nullptr, nullptr, nullptr);
    Broadcaster broadcast;
    // This node's placement; ownership follows it (see cluster::IsMine).
    config::ClusterConfig cluster{};
    // Ownership test; empty: cluster::IsMine with `cluster`, the store's node registry and
    // `liveWindow`.
    std::function<bool(std::string_view email)> isMine;
    // The cluster's record of which node runs each account's loop (store/cluster/loop_holders):
    // a loop starts only once this node holds the account (false: a live node still runs it),
    // and lets go when it ends; a reconciler pass lets go of what it holds but neither runs nor
    // wants. Empty: a lone node, which records nothing.
    std::function<bool(std::string_view email)> holdLoop;
    std::function<void(std::string_view email)> releaseLoop;
    std::function<std::vector<std::string>()> heldLoops;
    // The live database switch's flag: the reconciler skips its passes while it holds, so the
    // loops the switch stopped stay stopped. Empty: never.
    std::function<bool()> inMaintenance;
    // The store; never null.
    std::shared_ptr<store::Handle> store;
    // The full synchronisations' progress: the new-mail check waits while the account's runs.
    // Never null; until bound, a tracker of its own that no full sync reports to.
    std::shared_ptr<const sync::ProgressTracker> progress = unboundProgress();
    const Clock* clock = &SystemClock::instance();
    Timings timings{};
    // The configuration the reconciler starts loops with; null: no reconciler.
    std::shared_ptr<const config::Config> cfg;
    // Where safety polls and phone pushes run. Null: pushes run on the loop's thread and the
    // polls on a small group of the manager's own. A push the group refuses is dropped with
    // "[sync] <account>: phone push for message <id> dropped (background tasks full|stopping)".
    std::shared_ptr<util::TaskGroup> tasks;

    std::shared_ptr<sql::Pool> db() const;
    static std::shared_ptr<const sync::ProgressTracker> unboundProgress();
    bool owns(std::string_view email) const;
    // An ownership test for many accounts on one read of the registry (one pass).
    std::function<bool(std::string_view email)> ownershipPass() const;
    void emit(std::string_view email, std::string_view type, const nlohmann::json& data) const;
};

// ---- New-mail check, reconciliation, clean-up ------------------------------------------------

// Stores the INBOX messages above the last seen UID (at most 200 per call, lowest first),
// announces each newly stored one, fetches it whole and records the last UID. The session has
// the INBOX selected; `status` is that selection. Waits first while the account's full
// synchronisation runs, or until the session's stop fires (error "stopped").
// Errors: "uid search: …", "uid fetch: …", "stopped".
Status checkNewMessages(const LiveEnv& env, std::string_view email, imap::Session& c,
                        const imap::SelectedMailbox& status);

// Demotes the current INBOX mappings whose UID left the IMAP INBOX; with catchUp, syncs every
// mailbox to find where they went. Returns how many were demoted (0 on any failure).
int reconcileINBOXPresence(const LiveEnv& env, std::string_view email, imap::Session& c,
                           const imap::SelectedMailbox* status, bool catchUp);
// Moves INBOX messages that lost their inbox label in the store to the archive mailbox, except
// those recorded as exempt on the first run and the copies ingest kept out of the inbox. May
// leave another mailbox selected.
void enforceArchiveOnIMAP(const LiveEnv& env, std::string_view email, imap::Session& c);
// Incremental sync of every selectable mailbox; true when every mailbox synchronised.
bool reconcileCatchUpSync(const LiveEnv& env, std::string_view email, imap::Session& c);

// How many of the newest INBOX messages a flag re-read covers.
inline constexpr uint32_t kFlagFollowWindow = 5000;
// Follows the changes of \Seen and \Flagged that other clients made on the newest
// kFlagFollowWindow INBOX messages: a flag whose server value differs from the one kept for the
// mapping at the last look is copied into the store, set and cleared alike; a mapping without
// kept values only has them recorded. Announces the changed messages ("labels_changed", action
// "external_flags"). A flag that one of the account's write-back jobs still owns (queued,
// running or to be tried again) is neither changed nor kept: the job keeps the server's value
// when it ends. Selects the INBOX (read-write) and leaves it selected. Failures are logged; returns
// how many messages changed (0 on failure).
int followServerFlags(const LiveEnv& env, std::string_view email, imap::Session& c);

// Messages whose INBOX copy is new to the store and was kept out of the inbox (ingest's
// IngestOutcome::WithheldCopy): each other place of theirs is looked up on the server and
// demoted when the server no longer holds the message there. A message then left only in INBOX
// was put back there by another client: it is no longer archived and shows in the inbox again
// (not when it is in the trash or marked as spam here), announced as "labels_changed" with
// action "external_move". Ends with INBOX selected as before when it had to look elsewhere.
// Returns how many messages came back.
int followReturnedCopies(const LiveEnv& env, std::string_view email, imap::Session& c,
                         const std::vector<int64_t>& messageIDs);

// The five inbox-label repairs, in order; logs only.
void cleanupInboxLabels(sql::Pool& db, std::string_view email);
// Id of the label with slug "spam"/"trash", or -1 when missing or unreadable.
int64_t spamLabelIDForHeal(sql::Pool& db, std::string_view email);
int64_t trashLabelIDForHeal(sql::Pool& db, std::string_view email);

// ---- Loops -----------------------------------------------------------------------------------
//
// A loop reconnects after a lost, refused or unreadable connection, a busy server's answer to
// LOGIN or a time-out with a doubling delay (backoffFirst .. backoffMax), whether or not it
// ever logged in. Only the server's refusal of the credentials (kLoginRefused) ends the loop at
// once when the loop never logged in with that password ("imap_auth_failed", and the
// reconciler waits for a new password); once it has, the refusal is tried again with a
// doubling delay up to an hour before the loop gives up the same way. IsRetrying says so while
// a loop waits between a failure and its next successful login.

// True when the error is of kind kLoginRefused: the server rejected the credentials. The
// error's words are never read (the IMAP layer classified the server's answer).
bool isAuthError(const Error& err);

// The registry of new-mail loops: at most one loop per account. Thread-safe. Destroying the
// manager stops every loop and the reconciler, joins their threads and the safety-poll timer,
// and waits for the polls still running.
//
// A loop's stop is also the cancel of its connections and of its safety poll's (MailOps::connect
// gets it): wherever the loop waits on the server (connect, login, a command's answer, IDLE) or
// for the account's full synchronisation, it ends at once, so a stop takes about as long as the
// loop's last store write.
class LoopManager {
public:
    explicit LoopManager(LiveEnv env = {});
    ~LoopManager();
    LoopManager(const LoopManager&) = delete;
    LoopManager& operator=(const LoopManager&) = delete;

    // Replaces the collaborators for loops started from now on.
    void setEnv(LiveEnv env);
    std::shared_ptr<const LiveEnv> env() const;

    // Runs the account's loop on the calling thread until it ends; returns at once when a
    // loop of the account is registered.
    void StartPollingLoop(const std::string& email, const std::string& password,
                          std::shared_ptr<const config::Config> cfg);
    // StartPollingLoop on a thread the manager owns. Returns at once.
    void spawnPollingLoop(const std::string& email, const std::string& password,
                          std::shared_ptr<const config::Config> cfg);
    // Loops of every owned account (signed in, synchronised or not) whose password decrypts.
    void StartIdleLoopsForAllUsers(std::shared_ptr<const config::Config> cfg);

    bool IsIdleRunning(std::string_view email) const;
    // Whether the account's loop has failed to connect or log in since it last got in, and
    // waits or tries again (the status answers "retrying").
    bool IsRetrying(std::string_view email) const;
    std::vector<std::string> RunningIdleUsers() const;
    // stopIdleLoop with 5 seconds.
    bool StopIdleLoop(std::string_view email);
    // Fires the loop's stop and waits until it unregistered; false when none or the wait ran out.
    bool stopIdleLoop(std::string_view email, std::chrono::milliseconds wait);
    // Fires every stop, waits until none is registered or the wait ran out; returns how many
    // were registered when called.
    int StopAllIdleLoops(std::chrono::milliseconds wait);

    // One ownership pass on one read of the registry: stops loops this node no longer owns,
    // starts owned ones; skipped while the environment's maintenance flag holds. A loop that
    // ended on a refused password is not started again until the stored password changes.
    void reconcileOwnership(std::shared_ptr<const config::Config> cfg);
    // The reconciler thread (role "all" or "worker" with more than one shard), ending on
    // `cancel` or with the manager. Returns at once.
    void StartOwnershipReconciler(std::stop_token cancel, std::shared_ptr<const config::Config> cfg);
    // The same on the calling thread, with the environment's configuration: returns when
    // `cancel` fires (at once when the node runs no reconciler).
    void runOwnershipReconciler(std::stop_token cancel);

private:
    void reconcileEvery(std::stop_token cancel, std::shared_ptr<const config::Config> cfg,
                        std::chrono::milliseconds every);

    struct State;
    std::shared_ptr<State> s_;
};

// Points the manager's loops at the node's hub, placement, store, configuration, IMAP connector,
// full-sync progress, clock (ownership ages, snapshot stamps; it outlives the manager's use), task
// group and maintenance flag. The returned function undoes it: it stops every loop
// (waiting up to 30 s), detaches the hub and lets go of the task group, so no loop writes to a
// hub that is gone and the group's owner may join it. The manager must outlive the returned
// function's last call.
std::function<void()> BindLoops(LoopManager& loops, events::Hub& hub, std::shared_ptr<store::Handle> store,
                                std::shared_ptr<const config::Config> cfg, imap::Connector connector,
                                std::shared_ptr<sync::ProgressTracker> progress, const Clock& clock,
                                std::shared_ptr<util::TaskGroup> tasks = nullptr,
                                std::function<bool()> inMaintenance = nullptr);

// The reconciliation and clean-up a full synchronisation ends with, run with the manager's
// collaborators as they are when the sync gets there. The steps keep the manager alive.
sync::FullSyncSteps FullSyncStepsOf(std::shared_ptr<const LoopManager> loops);

}  // namespace qv::mail::live
