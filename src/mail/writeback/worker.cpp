/*
 * Claims queued mail actions from the store and runs them over IMAP, one run per account at a time
 * and several accounts in parallel. The dispatch loop claims a job, or takes one over from another
 * node, marks its account in busy_ and hands it to a task, which goes on claiming jobs of that
 * account over the same session before releasing it. busy_ and running_ are shared between these
 * threads under mu_, and runEnded_ signals each release. A second loop renews the leases of the
 * jobs in running_. The cleanup loop at the end works on its own and deletes old completed jobs.
 */
#include "mail/writeback/worker.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "config/config.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/actions.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"

namespace qv::mail::writeback {

Worker::Worker(std::shared_ptr<store::Handle> store, std::shared_ptr<config::Config> cfg, WorkerOptions opts)
    : store_(std::move(store)), cfg_(std::move(cfg)), opts_(std::move(opts)) {
    // From here on cfg_ is the one to use, since the parameter cfg has been moved from.
    if (!opts_.connect) opts_.connect = sync::configuredConnector(cfg_);
    if (!opts_.clock) opts_.clock = &SystemClock::instance();
    // Never empty: a job without a node would look left over to every other node.
    if (opts_.node.empty()) opts_.node = "worker-" + text::hexEncode(crypto::randomBytes(8));
}

// The order matters: the loop stops first so that it claims nothing more, then the runs, which
// hold a pointer to this worker, are waited for, and lease renewal ends last so that those runs
// keep their leases to the end.
Worker::~Worker() {
    loop_.Shutdown();
    drain();
    leases_.Shutdown();
}

void Worker::Start(std::stop_token parent) {
    if (loop_.Started()) return;  // started already
    loop_.Follow(parent);

    // Only this node's own: what another node runs at this moment is not left over.
    auto n = store::RequeueOrphanedJobs(*store_->pool(), opts_.node);
    // A failed requeue is only logged, and the loops start all the same.
    if (!n) {
        log::printf("[outbox] failed to requeue orphaned jobs: {}", n.error().message);
    } else if (*n > 0) {
        log::printf("[outbox] requeued {} orphaned jobs from previous run", *n);
    }

    // Renews until the worker is destroyed, after its last run has ended.
    leases_.Launch(std::max(opts_.leaseRenew, std::chrono::milliseconds(10)), [this] { renewLeases(); });
    loop_.Launch(
        opts_.tick, [this] { dispatch(); }, [this] { drain(); });
}

// Copies the IDs under the lock and calls the database without it, so that a slow renewal holds up
// neither dispatch nor a run that is ending.
void Worker::renewLeases() {
    std::vector<int64_t> ids;
    {
        std::lock_guard lk(mu_);
        ids.assign(running_.begin(), running_.end());
    }
    if (ids.empty()) return;
    auto n = store::RenewOutboxLeases(*store_->pool(), opts_.node, ids, opts_.clock->now() + opts_.lease);
    if (!n) {
        log::printf("[outbox] renew leases: {}", n.error().message);
    } else if (static_cast<size_t>(*n) < ids.size()) {
        // With 3 jobs running and 2 leases renewed this reports 1. The job itself is not
        // interrupted.
        log::printf("[outbox] {} running job(s) no longer held by this node", ids.size() - static_cast<size_t>(*n));
    }
}

// Picks up jobs that are marked as running but whose node is gone or whose lease has passed, and
// returns how many it started. It stops once every account place is taken, and a failure on one
// job does not keep it from the next.
size_t Worker::takeOver() {
    if (maintenance()) return 0;
    const std::shared_ptr<sql::Pool> db = store_->pool();
    auto held = store::GetHeldOutboxJobs(*db);
    if (!held) {
        log::printf("[outbox] read running jobs: {}", held.error().message);
        return 0;
    }
    if (held->empty()) return 0;
    ClusterView view;
    if (opts_.cluster) {
        view = opts_.cluster();
    } else {
        // Without a cluster view this node is the only live one, so a job held under another name
        // counts as left behind.
        view.liveNodes = std::vector<std::string>{opts_.node};
    }
    const size_t places = std::max<size_t>(1, opts_.parallelAccounts);
    const Time now = opts_.clock->now();
    size_t taken = 0;
    for (const store::HeldOutboxJob& h : *held) {
        {
            std::lock_guard lk(mu_);
            // Skips what this worker runs itself, and accounts with a run in progress, since a
            // second run would work on the same account at the same time.
            if (running_.count(h.ID) || busy_.count(h.Email)) continue;
            if (busy_.size() >= places) break;
        }
        // When the view gives no list of live nodes, a named node is never taken for gone and only
        // the lease decides.
        const bool gone = h.Node.empty() || (view.liveNodes && std::find(view.liveNodes->begin(), view.liveNodes->end(),
                                                                         h.Node) == view.liveNodes->end());
        // A job without a lease never runs out, and one whose lease ends exactly now is still
        // held.
        const bool ranOut = h.LeaseUntil && *h.LeaseUntil < now;
        if (!gone && !ranOut) continue;
        if (view.owns && !view.owns(h.Email)) continue;
        auto job = store::TakeOverOutboxJob(*db, h, now, claimant());
        if (!job) {
            log::printf("[outbox] take over job #{}: {}", h.ID, job.error().message);
            continue;
        }
        if (!*job) continue;
        log::printf("[outbox] took over job #{} for {} from {} ({})", h.ID, h.Email,
                    h.Node.empty() ? "an unnamed node" : h.Node, gone ? "node gone" : "lease ran out");
        {
            std::lock_guard lk(mu_);
            // Must come before hand: the run's release erases this entry, and inserting it
            // afterwards would leave the account busy for good, with drain waiting on it. The lock
            // is dropped first because hand may run the job on this thread, which locks mu_ again.
            busy_.insert(h.Email);
        }
        hand(std::move(**job));
        ++taken;
    }
    return taken;
}

void Worker::hand(store::OutboxJob job) {
    // The task receives a copy of run, so the job is still intact here when trySubmit refuses it.
    // Run on this thread, it blocks the caller until the account's run has ended.
    auto run = [this, job = std::move(job)]() mutable { runAccount(std::move(job)); };
    // A claimed job is never dropped: when the group takes no more, it runs here.
    if (!opts_.tasks || !opts_.tasks->trySubmit([run](std::stop_token) mutable { run(); })) run();
}

// Pauses after a failed claim, so that a database in trouble is not asked again at once. The pause
// is tied to the loop's stop token.
void Worker::claimFailed(const Error& e) {
    log::printf("[outbox] error claiming job: {}", e.message);
    (void)sleepUntil(loop_.Token(), std::chrono::steady_clock::now() + opts_.claimErrorPause);
}

// One tick of the loop: keeps claiming until nothing is due and no run is going, or until stop or
// maintenance. It can therefore last much longer than the tick period.
void Worker::dispatch() {
    const std::stop_token st = loop_.Token();
    const size_t places = std::max<size_t>(1, opts_.parallelAccounts);
    while (!st.stop_requested() && !maintenance()) {
        if (const auto now = std::chrono::steady_clock::now(); now >= nextTakeover_) {
            nextTakeover_ = now + opts_.takeoverEvery;
            (void)takeOver();
        }
        store::OutboxClaimFilter filter;
        {
            std::unique_lock lk(mu_);
            // False only when a stop is requested while every place is still taken.
            if (!runEnded_.wait(lk, st, [&] { return busy_.size() < places; })) return;
            // Leaving out the busy accounts is what keeps each account to a single run here.
            filter.Skip.assign(busy_.begin(), busy_.end());
        }
        auto claimed = store::ClaimNextOutboxJob(*store_->pool(), opts_.clock->now(), filter, claimant());
        if (!claimed) {
            claimFailed(claimed.error());
            return;
        }
        if (!*claimed) {
            // Nothing due for the accounts left free: wait for a run to end, since its account
            // may have jobs the run left for the others' turn; done when none is going. The
            // wait ends in time for the next takeover pass.
            std::unique_lock lk(mu_);
            if (busy_.empty()) return;
            // Waits for any one run to end, not for all: with 3 going it wakes at 2.
            const size_t going = busy_.size();
            (void)runEnded_.wait_until(lk, st, nextTakeover_, [&] { return busy_.size() < going; });
            // Whatever ended the wait, the loop condition and the takeover time are checked again
            // before the next claim.
            continue;
        }
        {
            std::lock_guard lk(mu_);
            busy_.insert((*claimed)->Email);
        }
        hand(std::move(**claimed));
    }
}

// Runs at most one due job, on the calling thread and over a session of its own, without going on
// to further jobs of the account.
void Worker::processOne() {
    if (maintenance()) return;
    store::OutboxClaimFilter filter;
    {
        std::lock_guard lk(mu_);
        filter.Skip.assign(busy_.begin(), busy_.end());
    }
    const std::shared_ptr<sql::Pool> db = store_->pool();
    auto claimed = store::ClaimNextOutboxJob(*db, opts_.clock->now(), filter, claimant());
    if (!claimed) {
        claimFailed(claimed.error());
        return;
    }
    if (!*claimed) return;
    ActionSession session(opts_.connect);
    runJob(*db, **claimed, session);
}

// Runs the given job and then further due jobs of the same account over one session. The inner
// block destroys that session before the account is released, so the next run cannot start while
// this one still holds it.
void Worker::runAccount(store::OutboxJob first) {
    const std::string email = first.Email;
    {
        ActionSession session(opts_.connect);
        std::optional<store::OutboxJob> job = std::move(first);
        store::OutboxClaimFilter filter;
        filter.Only = email;
        for (size_t done = 0;;) {
            const std::shared_ptr<sql::Pool> db = store_->pool();
            runJob(*db, *job, session);
            // Checked before the next claim, so no job is claimed that this run would not carry
            // out. With a runLength of 3 it stops after the third job; 0 counts as 1.
            if (++done >= std::max<size_t>(1, opts_.runLength) || loop_.Token().stop_requested() || maintenance())
                break;
            auto next = store::ClaimNextOutboxJob(*db, opts_.clock->now(), filter, claimant());
            if (!next) {
                log::printf("[outbox] error claiming job: {}", next.error().message);
                break;
            }
            if (!*next) break;
            job = std::move(*next);
        }
    }
    release(email);
}

void Worker::release(const std::string& email) {
    {
        std::lock_guard lk(mu_);
        busy_.erase(email);
    }
    // Wakes all waiters, because dispatch and drain wait on the same condition for different
    // things.
    runEnded_.notify_all();
}

// Blocks until no account is busy and takes no stop token, so claiming has to be stopped first for
// the wait to be sure to end.
void Worker::drain() {
    std::unique_lock lk(mu_);
    runEnded_.wait(lk, [&] { return busy_.empty(); });
}

// Carries out one job and writes its outcome to the store. Failures end here, in the job's record
// and the log, so the caller simply goes on.
void Worker::runJob(sql::Pool& db, const store::OutboxJob& job, ActionSession& session) {
    {
        std::lock_guard lk(mu_);
        running_.insert(job.ID);
    }
    // Takes the ID out on every way out, after the outcome has been written, so the lease is still
    // being renewed while the job is marked.
    struct Ended {
        Worker& w;
        int64_t id;
        ~Ended() {
            std::lock_guard lk(w.mu_);
            w.running_.erase(id);
        }
    } ended{*this, job.ID};
    log::printf("[outbox] processing job #{}: {} for {} ({} messages, bool={})", job.ID, job.Op, job.Email,
                job.MessageIDs.size(), job.BoolVal);
    Status st;
    try {
        st = execute(db, job, session);
    } catch (const std::exception& e) {
        // A job must never take the worker, or the server, down with it.
        st = Error(std::string("unexpected failure: ") + e.what());
        // The session's state is unknown after that.
        session.close();
    }
    if (!st) {
        log::printf("[outbox] job #{} failed: {}", job.ID, st.error().message);
        // Messages gone from the store and the server: no later attempt can find them.
        const bool final = st.error().is(ErrorKind::NotFound);
        if (Status m = final ? store::MarkOutboxFailedForGood(db, job.ID, st.error().message)
                             : store::MarkOutboxFailed(db, job.ID, st.error().message);
            !m)
            log::printf("[outbox] failed to mark job #{} as failed: {}", job.ID, m.error().message);
        return;
    }
    if (Status m = store::MarkOutboxDone(db, job.ID, opts_.clock->now()); !m)
        log::printf("[outbox] failed to mark job #{} as done: {}", job.ID, m.error().message);
    log::printf("[outbox] job #{} completed", job.ID);
}

Status Worker::execute(const store::OutboxJob& job) { return execute(*store_->pool(), job); }

Status Worker::execute(sql::Pool& db, const store::OutboxJob& job) {
    ActionSession session(opts_.connect);
    return execute(db, job, session);
}

// The account and its password are read again for each job, even when the session is still open
// from the job before. The job's op then selects the action.
Status Worker::execute(sql::Pool& db, const store::OutboxJob& job, ActionSession& session) {
    auto user = store::GetUser(db, job.Email);
    if (!user) return user.error().wrap("get user");
    if (!*user) return Error("user not found: " + job.Email);
    auto password = cfg_->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return password.error().wrap("decrypt password");

    const std::span<const int64_t> ids(job.MessageIDs);
    const std::string_view op = job.Op;
    if (op == store::kOpSetSeen) return IMAPSetSeenFlag(db, job.Email, *password, session, ids, job.BoolVal);
    if (op == store::kOpSetFlagged) return IMAPSetFlaggedFlag(db, job.Email, *password, session, ids, job.BoolVal);
    if (op == store::kOpMoveToArchive) return IMAPMoveToArchive(db, job.Email, *password, session, ids);
    if (op == store::kOpMoveToTrash) return IMAPMoveToTrash(db, job.Email, *password, session, ids);
    if (op == store::kOpMoveToJunk) return IMAPMoveToJunk(db, job.Email, *password, session, ids);
    if (op == store::kOpMoveToInbox) return IMAPMoveToInbox(db, job.Email, *password, session, ids);
    // Works on the trash mailboxes as a whole, so the job's message IDs are not used.
    if (op == store::kOpEmptyTrash) return IMAPEmptyTrash(job.Email, *password, session);
    if (op == store::kOpPurgeMessages) {
        // Removing messages for good is for end-to-end test runs only.
        if (!opts_.testMode) return Error("purge_messages refused: test mode is off");
        return IMAPPurgeMessages(db, job.Email, *password, session, ids);
    }
    return Error("unknown op: " + job.Op);
}

// Blocks until stop is requested. The first cleanup comes one period after the start, not at once,
// and a failed one is simply tried again at the next period.
void RunOutboxCleanupLoop(store::Handle& store, std::stop_token st, int days, const Clock& clock,
                          std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now() + period;
    while (sleepUntil(st, next)) {
        // Counted from the previous due time, not from the end of the cleanup, so the schedule
        // does not drift: with a period of 60 minutes and a pass that takes 5, passes are due at
        // 60, 120 and 180.
        next += period;
        auto n = store::CleanupOldOutboxJobs(*store.pool(), days, clock.now());
        if (!n) {
            log::printf("[outbox] cleanup error: {}", n.error().message);
        } else if (*n > 0) {
            log::printf("[outbox] cleaned up {} old completed jobs", *n);
        }
    }
}

}  // namespace qv::mail::writeback
