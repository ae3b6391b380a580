#include "mail/sync/mailbox_sync.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "mail/imap/naming.hpp"
#include "mail/imap/session.hpp"
#include "mail/sync/account_lock.hpp"
#include "mail/sync/bounded_queue.hpp"
#include "mail/sync/header_ingest.hpp"
#include "mail/sync/progress.hpp"
#include "sql/batch.hpp"
#include "sql/pool.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/sync_state.hpp"
#include "util/log.hpp"

namespace qv::mail::sync {

namespace {

std::mutex passInterruptMu;  // guards passInterrupt
PassInterrupt passInterrupt;

// The stop of the full synchronisation running on this thread; none outside one.
thread_local std::stop_token passStop;

bool passInterrupted(std::string_view mailbox, int64_t handled) {
    if (passStop.stop_requested()) return true;
    std::lock_guard lk(passInterruptMu);
    return passInterrupt && passInterrupt(mailbox, handled);
}

std::string passOptText(std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("<nil>"); }

// What one FETCH delivered and how ingest went.
struct passTally {
    int64_t handled = 0;        // messages received (failed ones included)
    int64_t lowest = 0;         // smallest UID received, 0 before any
    int64_t highest = 0;        // largest UID received
    int64_t lowestFailed = 0;   // smallest UID whose ingest failed, 0 when none
    int64_t highestFailed = 0;  // largest UID whose ingest failed
    bool descending = true;     // every UID below the one before it
    int64_t last = 0;
    Status fetch;               // the FETCH command's own result
    bool interrupted = false;

    // The largest UID that can be recorded as stored: never at or past a failed message.
    int64_t safeHighest() const {
        return lowestFailed > 0 ? std::min(highest, lowestFailed - 1) : highest;
    }
};

// Ends the selection on every way out of a pass.
struct passCloser {
    imap::Session& s;
    bool armed = false;
    ~passCloser() {
        if (armed) (void)s.closeMailbox();
    }
};

Status passIngest(sql::Pool& db, std::string_view email, std::string_view mailbox, const imap::FetchedMessage& m) {
    try {
        auto r = processMessageHeaders(db, email, mailbox, &m);
        if (!r) return r.error();
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return Status::Ok();
}

struct passIngested {
    imap::FetchedMessage msg;
    Status ingest;
    bool inBatch = false;  // written inside the store transaction, not yet committed
};

// Consecutive messages of a pass ingested in one store transaction: one commit instead of one
// per statement. The account's ingest lock is held from before the transaction begins until it
// ends, so no other ingest of the account meets the uncommitted rows or waits on them while
// holding that lock. When a message or the commit fails, the whole batch is rolled back and
// ingested again message by message, as without a batch, so each keeps its own outcome.
class passBatch {
public:
    passBatch(sql::Pool& db, std::string_view email, std::string_view mailbox) : db_(db), email_(email), mailbox_(mailbox) {}

    void add(imap::FetchedMessage&& m) {
        if (pending_.empty()) open();
        passIngested& p = pending_.emplace_back(passIngested{std::move(m), Status::Ok(), scope_.has_value()});
        p.ingest = passIngest(db_, email_, mailbox_, p.msg);
        if (!p.ingest && p.inBatch) failed_ = true;
    }
    size_t size() const { return pending_.size(); }
    // A message of the open transaction failed: flush now so that only this batch is redone.
    bool failed() const { return failed_; }

    // Ends the transaction; the messages since the last flush with their final outcomes, in order.
    std::vector<passIngested> flush() {
        bool redo = failed_;
        if (scope_) {
            if (redo) {
                (void)scope_->rollback();
            } else if (Status st = scope_->commit(); !st) {
                log::printf("[sync] {}: {} batch commit error, ingesting its {} messages one by one: {}", email_,
                            mailbox_, pending_.size(), st.error().message);
                redo = true;
            }
            scope_.reset();
        }
        lock_.reset();
        std::vector<passIngested> out;
        out.swap(pending_);
        failed_ = false;
        if (redo)
            for (passIngested& p : out)
                if (p.inBatch) p.ingest = passIngest(db_, email_, mailbox_, p.msg);
        return out;
    }

private:
    void open() {
        lock_.emplace(email_);
        scope_.emplace(db_);
        if (!scope_->ok()) {
            // Without a transaction each message is written on its own, as always.
            log::printf("[sync] {}: {} batch begin error: {}", email_, mailbox_, scope_->status().error().message);
            scope_.reset();
            lock_.reset();
        }
    }

    sql::Pool& db_;
    std::string_view email_, mailbox_;
    std::optional<AccountIngestLock> lock_;  // before scope_: released after the scope ends
    std::optional<sql::BatchScope> scope_;
    std::vector<passIngested> pending_;
    bool failed_ = false;
};

// The fetch pattern: a feeder thread runs the FETCH and queues each message; this thread
// ingests them in arrival order, in batches (passBatch) that end at every checkpoint, at a
// failed message, at an interruption, and whenever the queue has run dry, so a transaction is
// never held open while waiting on the server. `checkpoint` runs after every
// kCheckpointEvery-th message, once everything before it is committed.
template <class Checkpoint>
passTally passRun(sql::Pool& db, ProgressTracker& tracker, imap::Session& s, std::string_view email, std::string_view mailbox, bool byUID, imap::Range range,
                  Checkpoint&& checkpoint) {
    passTally t;
    detail::BoundedQueue<imap::FetchedMessage> queue(kFeedQueue);
    // Messages queued or being queued and not taken yet; above 0, pop() does not wait on the server.
    std::atomic<int64_t> queued{0};
    Status fetchResult;
    passBatch batch(db, email, mailbox);
    auto book = [&](const passIngested& p) {
        const int64_t uid = p.msg.uid;
        if (!p.ingest) {
            log::printf("[sync] {}: {} error processing message uid={}: {}", email, mailbox, uid,
                        p.ingest.error().message);
            if (uid > 0) {
                t.lowestFailed = t.lowestFailed == 0 ? uid : std::min(t.lowestFailed, uid);
                t.highestFailed = std::max(t.highestFailed, uid);
            }
        }
        tracker.Inc(email, mailbox);
        ++t.handled;
        if (uid > 0) {
            if (t.last > 0 && uid >= t.last) t.descending = false;
            t.last = uid;
            t.lowest = t.lowest == 0 ? uid : std::min(t.lowest, uid);
            t.highest = std::max(t.highest, uid);
        }
    };
    auto fetchAll = [&] {
        try {
            auto push = [&](imap::FetchedMessage&& m) {
                queued.fetch_add(1);
                // A closed queue: the pass ended early, so fetch no further batch.
                if (!queue.push(std::move(m))) s.stopFetching();
            };
            fetchResult =
                byUID ? s.uidFetch(range, imap::kHeaderItems, push) : s.fetch(range, imap::kHeaderItems, push);
        } catch (const std::exception& e) {
            fetchResult = Error(std::string("fetch: ") + e.what());
        }
        queue.close();
    };
    // A range that fits the queue whole (the few new messages of an incremental pass) is
    // fetched first on this thread: a helper thread per small pass would cost more than it saves.
    const bool fitsQueue = byUID && range.last >= range.first && range.last - range.first < kFeedQueue;
    {
        std::jthread feeder;
        if (fitsQueue) fetchAll();
        else feeder = std::jthread(fetchAll);
        while (auto m = queue.pop()) {
            queued.fetch_sub(1);
            batch.add(std::move(*m));
            const int64_t handled = t.handled + static_cast<int64_t>(batch.size());
            const bool boundary = handled % kCheckpointEvery == 0;
            bool stop = !boundary && passInterrupted(mailbox, handled);
            if (boundary || stop || batch.failed() || queued.load() <= 0) {
                for (const passIngested& p : batch.flush()) book(p);
                if (boundary) {
                    checkpoint(std::as_const(t));
                    stop = passInterrupted(mailbox, t.handled);
                }
            }
            if (stop) {
                t.interrupted = true;
                queue.close();
                break;
            }
        }
        for (const passIngested& p : batch.flush()) book(p);
    }  // joins the feeder
    t.fetch = fetchResult;
    return t;
}

Status passWrite(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t highest, std::optional<int64_t> lowest,
                 int64_t validity) {
    return store::UpsertSyncStateFull(db, email, mailbox, highest, lowest, validity);
}

Error passInterruptedError() { return Error("interrupted"); }

}  // namespace

PassStopScope::PassStopScope(std::stop_token stop) : previous_(std::move(passStop)) { passStop = std::move(stop); }
PassStopScope::~PassStopScope() { passStop = std::move(previous_); }

void setPassInterruptForTest(PassInterrupt fn) {
    std::lock_guard lk(passInterruptMu);
    passInterrupt = std::move(fn);
}

Status incrementalSync(sql::Pool& db, ProgressTracker& tracker, imap::Session& c, std::string_view email,
                       std::string_view mailbox, int64_t highestUID, int64_t uidNext, int64_t uidValidity) {
    int64_t h = highestUID;
    const int64_t n = uidNext;
    if (h >= n - 1) {
        log::printf("[sync] {}: {} already up to date", email, mailbox);
        tracker.SetSyncedToTotal(email, mailbox);
        tracker.SetPhase(email, mailbox, "done");
        return passWrite(db, email, mailbox, h, std::nullopt, uidValidity);
    }
    if (auto sel = c.examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {}", mailbox));
    passCloser closer{c, true};
    tracker.SetPhase(email, mailbox, "syncing");

    const imap::Range range{static_cast<uint32_t>(h + 1), static_cast<uint32_t>(n - 1)};
    passTally t = passRun(db, tracker, c, email, mailbox, true, range, [&](const passTally& s) {
        const int64_t cp = std::max(h, s.safeHighest());
        if (Status st = passWrite(db, email, mailbox, cp, std::nullopt, uidValidity); !st)
            log::printf("[sync] {}: {} checkpoint error: {}", email, mailbox, st.error().message);
        log::printf("[sync] {}: {} incremental checkpoint at {} messages (uid={})", email, mailbox, s.handled, cp);
    });
    if (t.interrupted) return passInterruptedError();
    if (!t.fetch)
        log::printf("[sync] {}: {} UidFetch error (may be empty range): {}", email, mailbox, t.fetch.error().message);
    h = std::max(h, t.safeHighest());

    tracker.SetPhase(email, mailbox, "done");
    tracker.SetSyncedToTotal(email, mailbox);
    if (Status st = passWrite(db, email, mailbox, h, std::nullopt, uidValidity); !st) return st;
    log::printf("[sync] {}: {} incremental sync done — {} new messages", email, mailbox, t.handled);
    return Status::Ok();
}

Status freshSync(sql::Pool& db, ProgressTracker& tracker, imap::Session& c, std::string_view email,
                 std::string_view mailbox, int64_t uidNext, int64_t messages, int64_t uidValidity) {
    const std::optional<int64_t> pending = uidNext - 1 > 0 ? std::optional<int64_t>(uidNext - 1) : std::nullopt;
    if (Status st = passWrite(db, email, mailbox, 0, pending, uidValidity); !st) return st;

    if (auto sel = c.examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {}", mailbox));
    passCloser closer{c, true};
    log::printf("[sync] {}: {} fetching headers for {} messages...", email, mailbox, messages);
    tracker.SetPhase(email, mailbox, "syncing");

    passTally t = passRun(db, tracker, c, email, mailbox, false, imap::Range{1, 0}, [&](const passTally& s) {
        const std::optional<int64_t> lowest =
            s.lowest < 2 ? std::nullopt : std::optional<int64_t>(s.lowest - 1);
        const int64_t highest = s.safeHighest();
        if (Status st = passWrite(db, email, mailbox, highest, lowest, uidValidity); !st)
            log::printf("[sync] {}: {} checkpoint error: {}", email, mailbox, st.error().message);
        log::printf("[sync] {}: {} checkpoint at {}/{} (highest={}, lowest_unsynced={})", email, mailbox, s.handled,
                    messages, highest, lowest.value_or(0));
    });
    if (t.interrupted) return passInterruptedError();
    if (!t.fetch) log::printf("[sync] {}: {} Fetch error: {}", email, mailbox, t.fetch.error().message);

    tracker.SetPhase(email, mailbox, "done");
    tracker.SetSyncedToTotal(email, mailbox);
    const int64_t highest = t.safeHighest();
    if (Status st = passWrite(db, email, mailbox, highest, std::nullopt, uidValidity); !st) return st;
    log::printf("[sync] {}: {} complete — synced {} message headers (highest_uid={})", email, mailbox, t.handled,
                highest);
    return Status::Ok();
}

Status resumeSync(sql::Pool& db, ProgressTracker& tracker, imap::Session& c, std::string_view email,
                  std::string_view mailbox, int64_t highestUID, int64_t lowestUnsyncedUID, int64_t uidNext,
                  int64_t uidValidity) {
    int64_t h = highestUID;
    const int64_t l = std::min<int64_t>(lowestUnsyncedUID, std::numeric_limits<uint32_t>::max());
    const int64_t n = uidNext;

    // The lowest UID still to be ingested after phase 1 so far. UIDs from it + 1 up to h must
    // all be stored: with answers in descending order the bottom of what arrived, else (the
    // usual ascending answers) nothing below l is known complete yet. Never below a failed UID.
    auto phase1Lowest = [&](const passTally& s) -> std::optional<int64_t> {
        int64_t v = l;
        if (s.handled > 0 && s.descending && s.lowest > 0) v = s.lowest - 1;
        v = std::max(v, s.highestFailed);
        if (v < 1) return std::nullopt;
        return v;
    };

    log::printf("[sync] {}: {} phase 1 — filling older messages (UID 1:{})", email, mailbox, l);
    if (auto sel = c.examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {}", mailbox));
    passCloser closer{c, true};
    passTally p1;
    if (l >= 1)  // a range 1:0 would mean 1:*
        p1 = passRun(db, tracker, c, email, mailbox, true, imap::Range{1, static_cast<uint32_t>(l)}, [&](const passTally& s) {
            const std::optional<int64_t> lowest = phase1Lowest(s);
            if (Status st = passWrite(db, email, mailbox, h, lowest, uidValidity); !st)
                log::printf("[sync] {}: {} resume checkpoint error: {}", email, mailbox, st.error().message);
            log::printf("[sync] {}: {} resume checkpoint — {} older messages (lowest_unsynced={})", email, mailbox,
                        s.handled, passOptText(lowest));
        });
    if (p1.interrupted) return passInterruptedError();
    if (!p1.fetch) log::printf("[sync] {}: {} phase1 UidFetch error: {}", email, mailbox, p1.fetch.error().message);

    if (h < n - 1) {
        log::printf("[sync] {}: {} phase 2 — fetching new messages (UID {}:{})", email, mailbox, h + 1, n - 1);
        if (auto sel = c.examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {} (phase2)", mailbox));
        const imap::Range range{static_cast<uint32_t>(h + 1), static_cast<uint32_t>(n - 1)};
        passTally p2 = passRun(db, tracker, c, email, mailbox, true, range, [](const passTally&) {});
        if (p2.interrupted) return passInterruptedError();
        if (!p2.fetch)
            log::printf("[sync] {}: {} phase2 UidFetch error: {}", email, mailbox, p2.fetch.error().message);
        h = std::max(h, p2.safeHighest());
        log::printf("[sync] {}: {} phase 2 — {} new messages", email, mailbox, p2.handled);
    }

    tracker.SetPhase(email, mailbox, "done");
    // Phase 1 is complete only when its FETCH ran to the end and every message went in;
    // otherwise the older range stays pending for the next run.
    std::optional<int64_t> lowest;
    if (!p1.fetch || p1.highestFailed > 0) lowest = phase1Lowest(p1);
    if (Status st = passWrite(db, email, mailbox, h, lowest, uidValidity); !st) return st;
    log::printf("[sync] {}: {} resume complete — {} older messages filled", email, mailbox, p1.handled);
    return Status::Ok();
}

Status verifyMailboxCount(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view mailbox) {
    auto st = c.status(mailbox);
    if (!st) return st.error();
    if (st->messages == 0) return Status::Ok();
    auto [count, err] = store::GetMessageMailboxCount(db, email, mailbox);
    if (!err) return err;
    const int64_t server = st->messages;
    if (server == count)
        log::printf("[sync] {}: {} count matches IMAP ({})", email, mailbox, server);
    else
        log::printf("[sync] {}: {} count mismatch: IMAP={}, DB={} (diff={})", email, mailbox, server, count,
                    server - count);
    return Status::Ok();
}

namespace {

// After the fresh pass that followed a UIDVALIDITY change: the messages it did not see again
// are gone from the mailbox, so they lose its folder label (the inbox label for INBOX).
void syncDropGhostLabels(sql::Pool& db, std::string_view email, std::string_view mailbox) {
    auto label = store::GetLabelBySlug(db, email, imap::mailboxSlug(mailbox));
    if (!label || !*label) return;
    auto n = store::UnlinkMailboxLabelFromGhosts(db, email, mailbox, (*label)->ID);
    if (!n) {
        log::printf("[sync] {}: {} ghost labels error: {}", email, mailbox, n.error().message);
    } else if (*n > 0) {
        log::printf("[sync] {}: {} removed {} label(s) of messages gone after the UID validity change", email,
                    mailbox, *n);
    }
}

}  // namespace

Status syncMailbox(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view mailbox) {
    ProgressTracker none(SystemClock::instance());  // records nothing: no run is started on it
    return syncMailbox(db, none, c, email, mailbox);
}

Status syncMailbox(sql::Pool& db, ProgressTracker& tracker, imap::Session& c, std::string_view email,
                   std::string_view mailbox) {
    log::printf("[sync] {}: syncing mailbox {}", email, mailbox);
    auto status = c.status(mailbox);
    if (!status) return status.error().wrap(fmt::format("status {}", mailbox));
    if (status->messages == 0) {
        log::printf("[sync] {}: {} empty, skipping", email, mailbox);
        tracker.AddMailbox(email, mailbox, 0);
        tracker.SetPhase(email, mailbox, "done");
        return Status::Ok();
    }
    const int64_t messages = status->messages;
    const int64_t uidNext = status->uidNext == 0 ? 1 : status->uidNext;
    const int64_t validity = status->uidValidity;
    log::printf("[sync] {}: {} has {} messages, uidNext={}, uidValidity={}", email, mailbox, messages, uidNext,
                validity);
    tracker.AddMailbox(email, mailbox, messages);
    tracker.SetUserPhase(email, "syncing");

    auto stored = store::GetSyncStateForMailbox(db, email, mailbox);
    if (!stored) return stored.error().wrap("get sync_state");
    std::optional<store::SyncState> state = std::move(*stored);

    bool reset = false;
    if (state && state->UIDValidity.value_or(0) != 0 && validity != 0 && *state->UIDValidity != validity) {
        log::printf("[sync] {}: {} UID validity changed ({} -> {}), re-syncing", email, mailbox, *state->UIDValidity,
                    validity);
        // The stored UIDs name other messages now: forget them before the fresh pass, or the
        // old (possibly larger) highest UID would hide new messages from later passes.
        if (Status st = store::ResetMailboxUIDs(db, email, mailbox, validity); !st)
            return st.error().wrap("reset sync_state");
        state.reset();
        reset = true;
    }

    Status result;
    if (state && !state->LowestUnsyncedUID && state->HighestUID > 0) {
        log::printf("[sync] {}: {} incremental sync from UID {}", email, mailbox, state->HighestUID + 1);
        result = incrementalSync(db, tracker, c, email, mailbox, state->HighestUID, uidNext, validity);
    } else if (state && state->LowestUnsyncedUID && *state->LowestUnsyncedUID > 0) {
        log::printf("[sync] {}: {} resuming from checkpoint, filling older from UID {}", email, mailbox,
                    *state->LowestUnsyncedUID);
        result = resumeSync(db, tracker, c, email, mailbox, state->HighestUID, *state->LowestUnsyncedUID, uidNext, validity);
    } else {
        log::printf("[sync] {}: {} starting fresh sync", email, mailbox);
        result = freshSync(db, tracker, c, email, mailbox, uidNext, messages, validity);
    }
    if (!result) return result;
    if (reset) syncDropGhostLabels(db, email, mailbox);
    if (Status st = verifyMailboxCount(db, c, email, mailbox); !st)
        log::printf("[sync] {}: {} count verification failed: {}", email, mailbox, st.error().message);
    return Status::Ok();
}

}  // namespace qv::mail::sync
