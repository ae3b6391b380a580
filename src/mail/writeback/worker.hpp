// The write-back worker: one per server process, it carries out the queued jobs with the
// account's own credentials; and the daily clean-up of finished jobs.
//
// In a cluster every node's worker takes from the one queue. A claimed job carries this node's
// id and a lease that a thread of the worker renews while the job runs; one account's jobs run
// one at a time across all nodes (store/mail/imap_outbox.hpp). A job whose node is gone from the
// registry, or whose lease ran out, is taken over by the node that owns its account now, within
// a takeover pass (every takeoverEvery) and ahead of the account's later jobs.
//
// Start() requeues what this node's previous run left "processing" (and nothing other nodes
// run) and starts the loop on a thread of its own. A turn (every 500 ms while the queue is empty) hands the account of
// each due job, oldest first, to a run on the task group, a few accounts at once; a run carries out that account's due
// jobs one after the other, oldest first, on one logged-in session, and the turn keeps handing out accounts until
// nothing is due. One account's jobs never run side by side in the process, and each job is claimed ("processing")
// before it runs, so a crash leaves at most one job per account for the next Start to requeue. A job that runs when the
// stop comes is finished first: runs see the stop between jobs, and the loop ends once they have. Takes the store
// handle's pool anew at every claim. Log lines: "[outbox] …".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/connect.hpp"
#include "mail/writeback/action_session.hpp"
#include "store/mail/imap_outbox.hpp"
#include "util/periodic.hpp"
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
namespace qv::util {
class TaskGroup;
}

namespace qv::mail::writeback {

// Who runs beside this node, read once per takeover pass.
struct ClusterView {
    // The ids of the nodes live in the registry; none when it could not be read (then only jobs
    // whose lease ran out are taken over).
    std::optional<std::vector<std::string>> liveNodes;
    // Whether this node runs the account's mail now.
    std::function<bool(std::string_view email)> owns;
};

struct WorkerOptions {
    // The clock that decides when a failed job is due again and stamps finished jobs.
    const Clock* clock = &SystemClock::instance();
    // How often an empty queue is looked at.
    std::chrono::milliseconds tick{500};
    // Pause after a failed claim.
    std::chrono::milliseconds claimErrorPause{2000};
    // The process's maintenance flag (live database switch): no job is claimed while it holds.
    // Empty: never in maintenance.
    std::function<bool()> inMaintenance;
    // Test mode: only then are "purge_messages" jobs (end-to-end test seeds) carried out.
    bool testMode = false;
    // How the jobs dial the account's server (the environment's connector); empty: the
    // configured server (mail/sync/connector.hpp).
    imap::Connector connect;
    // Where the accounts' runs go (the environment's task group); empty: on the loop's own
    // thread, one account after another.
    std::shared_ptr<util::TaskGroup> tasks;
    // Accounts worked on at once.
    size_t parallelAccounts = 4;
    // Jobs a run carries out before its account goes back in line behind the others.
    size_t runLength = 64;
    // This node's id, carried by the jobs it claims. Empty: one drawn for this worker.
    std::string node;
    // How long a claim holds unless renewed, and how often the running jobs renew theirs.
    std::chrono::milliseconds lease{60'000};
    std::chrono::milliseconds leaseRenew{20'000};
    // How often the jobs other nodes hold are looked at for one to take over.
    std::chrono::milliseconds takeoverEvery{5'000};
    // The cluster as this node sees it. Empty: a lone node that owns every account and beside
    // which no other node runs, so any job it does not run itself is left over.
    std::function<ClusterView()> cluster;
};

class Worker {
public:
    Worker(std::shared_ptr<store::Handle> store, std::shared_ptr<config::Config> cfg, WorkerOptions opts = {});
    // Cancels and joins the loop.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Derives the worker's own stop signal from `parent`, requeues orphaned jobs and starts the
    // loop. A second call does nothing.
    void Start(std::stop_token parent);
    // Fires the worker's own stop signal; returns at once.
    void Cancel() { loop_.Cancel(); }
    // Waits until the loop has ended, at most `limit`; true when it ended (or never started).
    bool WaitDone(std::chrono::milliseconds limit) { return loop_.WaitDone(limit); }
    // Cancel, then WaitDone with its log line: "[outbox] worker stopped gracefully" or
    // "[outbox] worker stop timed out after <limit>".
    void Stop(std::chrono::milliseconds limit) { loop_.Stop(limit); }

    // One turn of the loop: while jobs are due and the stop has not come, hands the account of
    // the oldest one that no run holds to a new run, waiting for a free place when
    // parallelAccounts runs are going; returns when nothing is due and no run is left (or at
    // the stop, leaving the runs to finish). Skipped in maintenance.
    void dispatch();
    // Claims at most one due job of an account no run holds and carries it out on a session of
    // its own (skipped in maintenance).
    void processOne();
    // Waits until no run is left.
    void drain();
    // One takeover pass now: the jobs held by a node gone from the registry, or whose lease ran
    // out, of the accounts this node owns, each handed to a run as a claim would be (skipped in
    // maintenance). Returns how many it took.
    size_t takeOver();
    // Renews the lease of every job running here now.
    void renewLeases();
    const std::string& node() const { return opts_.node; }
    // The action of one claimed job: reads the account, opens its password, dispatches on op.
    Status execute(const store::OutboxJob& job);
    Status execute(sql::Pool& db, const store::OutboxJob& job);
    Status execute(sql::Pool& db, const store::OutboxJob& job, ActionSession& session);

private:
    // Carries out `first`, then the account's next due jobs, on one session.
    void runAccount(store::OutboxJob first);
    // Logs, executes and records one claimed job.
    void runJob(sql::Pool& db, const store::OutboxJob& job, ActionSession& session);
    // Ends the account's run: frees its place and wakes the loop.
    void release(const std::string& email);
    bool maintenance() const { return opts_.inMaintenance && opts_.inMaintenance(); }
    // The claim error line and its pause.
    void claimFailed(const Error& e);
    // Starts the run of a claimed job's account (its place in busy_ already taken).
    void hand(store::OutboxJob job);
    store::OutboxClaimant claimant() const { return {opts_.node, opts_.lease}; }

    std::shared_ptr<store::Handle> store_;
    std::shared_ptr<config::Config> cfg_;
    WorkerOptions opts_;
    std::mutex mu_;  // guards busy_
    std::condition_variable_any runEnded_;
    std::set<std::string> busy_;                            // accounts with a run going
    std::set<int64_t> running_;                             // jobs carried out now
    std::chrono::steady_clock::time_point nextTakeover_{};  // dispatch thread only
    PeriodicWorker loop_{"outbox"};
    PeriodicWorker leases_{"outbox-leases"};  // renews running_'s leases; ends after the runs
};

// The daily clean-up: every `period` (the first one period after the start) deletes "done"
// jobs finished more than `days` days ago; returns when `st` fires.
void RunOutboxCleanupLoop(store::Handle& store, std::stop_token st, int days,
                          const Clock& clock = SystemClock::instance(),
                          std::chrono::milliseconds period = std::chrono::hours(24));

}  // namespace qv::mail::writeback
