#include "mail/writeback/worker.hpp"

#include <exception>

#include "config/config.hpp"
#include "mail/sync/connector.hpp"
#include "mail/writeback/actions.hpp"
#include "store/accounts.hpp"
#include "store/handle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qv::mail::writeback {

Worker::Worker(std::shared_ptr<store::Handle> store, std::shared_ptr<config::Config> cfg, WorkerOptions opts)
    : store_(std::move(store)), cfg_(std::move(cfg)), opts_(std::move(opts)) {
    if (!opts_.connect) opts_.connect = sync::configuredConnector(cfg_);
    if (!opts_.clock) opts_.clock = &SystemClock::instance();
}

Worker::~Worker() { loop_.Shutdown(); }

void Worker::Start(std::stop_token parent) {
    if (loop_.Started()) return;  // started already
    loop_.Follow(parent);

    auto n = store::RequeueOrphanedJobs(*store_->pool());
    if (!n) {
        log::printf("[outbox] failed to requeue orphaned jobs: {}", n.error().message);
    } else if (*n > 0) {
        log::printf("[outbox] requeued {} orphaned jobs from previous run", *n);
    }

    loop_.Launch(opts_.tick, [this] { processOne(); });
}

void Worker::processOne() {
    if (opts_.inMaintenance && opts_.inMaintenance()) return;
    const std::shared_ptr<sql::Pool> db = store_->pool();
    auto claimed = store::ClaimNextOutboxJob(*db, opts_.clock->now());
    if (!claimed) {
        log::printf("[outbox] error claiming job: {}", claimed.error().message);
        (void)sleepUntil(loop_.Token(), std::chrono::steady_clock::now() + opts_.claimErrorPause);
        return;
    }
    if (!*claimed) return;
    const store::OutboxJob& job = **claimed;
    log::printf("[outbox] processing job #{}: {} for {} ({} messages, bool={})", job.ID, job.Op, job.Email,
                job.MessageIDs.size(), job.BoolVal);

    Status st;
    try {
        st = execute(*db, job);
    } catch (const std::exception& e) {
        // A job must never take the worker, or the server, down with it.
        st = Error(std::string("unexpected failure: ") + e.what());
    }
    if (!st) {
        log::printf("[outbox] job #{} failed: {}", job.ID, st.error().message);
        if (Status m = store::MarkOutboxFailed(*db, job.ID, st.error().message); !m)
            log::printf("[outbox] failed to mark job #{} as failed: {}", job.ID, m.error().message);
        return;
    }
    if (Status m = store::MarkOutboxDone(*db, job.ID, opts_.clock->now()); !m)
        log::printf("[outbox] failed to mark job #{} as done: {}", job.ID, m.error().message);
    log::printf("[outbox] job #{} completed", job.ID);
}

Status Worker::execute(const store::OutboxJob& job) { return execute(*store_->pool(), job); }

Status Worker::execute(sql::Pool& db, const store::OutboxJob& job) {
    auto user = store::GetUser(db, job.Email);
    if (!user) return user.error().wrap("get user");
    if (!*user) return Error("user not found: " + job.Email);
    auto password = cfg_->DecryptPassword((*user)->EncryptedPassword);
    if (!password) return password.error().wrap("decrypt password");

    const imap::Connector& connect = opts_.connect;
    const std::span<const int64_t> ids(job.MessageIDs);
    const std::string_view op = job.Op;
    if (op == store::kOpSetSeen) return IMAPSetSeenFlag(db, job.Email, *password, connect, ids, job.BoolVal);
    if (op == store::kOpSetFlagged) return IMAPSetFlaggedFlag(db, job.Email, *password, connect, ids, job.BoolVal);
    if (op == store::kOpMoveToArchive) return IMAPMoveToArchive(db, job.Email, *password, connect, ids);
    if (op == store::kOpMoveToTrash) return IMAPMoveToTrash(db, job.Email, *password, connect, ids);
    if (op == store::kOpMoveToJunk) return IMAPMoveToJunk(db, job.Email, *password, connect, ids);
    if (op == store::kOpMoveToInbox) return IMAPMoveToInbox(db, job.Email, *password, connect, ids);
    if (op == store::kOpEmptyTrash) return IMAPEmptyTrash(job.Email, *password, connect);
    if (op == store::kOpPurgeMessages) {
        // Removing messages for good is for end-to-end test runs only.
        if (!opts_.testMode) return Error("purge_messages refused: test mode is off");
        return IMAPPurgeMessages(db, job.Email, *password, connect, ids);
    }
    return Error("unknown op: " + job.Op);
}

void RunOutboxCleanupLoop(store::Handle& store, std::stop_token st, int days, const Clock& clock, std::chrono::milliseconds period) {
    auto next = std::chrono::steady_clock::now() + period;
    while (sleepUntil(st, next)) {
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
