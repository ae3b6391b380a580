// The write-back worker: one per server process, it takes the queued jobs one at a time,
// oldest first, and runs the matching IMAP action with the account's own credentials; and the
// daily clean-up of finished jobs.
//
// Start() requeues what a previous run left "processing" and starts the loop on a thread of
// its own; a turn runs every 500 ms (at once after a turn that took longer). A job that runs
// when the stop comes is finished first: the loop sees the stop only between turns. Takes the
// store handle's pool anew at every turn. Log lines: "[outbox] …".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "mail/imap/connect.hpp"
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

namespace qv::mail::writeback {

struct WorkerOptions {
    // The clock that decides when a failed job is due again and stamps finished jobs.
    const Clock* clock = &SystemClock::instance();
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

    // One turn: claims at most one due job and runs it (skipped in maintenance).
    void processOne();
    // The action of one claimed job: reads the account, opens its password, dispatches on op.
    Status execute(const store::OutboxJob& job);
    Status execute(sql::Pool& db, const store::OutboxJob& job);

private:
    std::shared_ptr<store::Handle> store_;
    std::shared_ptr<config::Config> cfg_;
    WorkerOptions opts_;
    PeriodicWorker loop_{"outbox"};
};

// The daily clean-up: every `period` (the first one period after the start) deletes "done"
// jobs finished more than `days` days ago; returns when `st` fires.
void RunOutboxCleanupLoop(store::Handle& store, std::stop_token st, int days, const Clock& clock = SystemClock::instance(),
                          std::chrono::milliseconds period = std::chrono::hours(24));

}  // namespace qv::mail::writeback
