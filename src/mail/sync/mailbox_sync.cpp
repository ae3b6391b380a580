#include "mail/sync/mailbox_sync.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "mail/imap/naming.hpp"
#include "mail/imap/session.hpp"
#include "mail/spam_outcome/outcome.hpp"
#include "mail/sync/account_lock.hpp"
#include "mail/sync/bounded_queue.hpp"
#include "mail/sync/header_ingest.hpp"
#include "mail/sync/progress.hpp"
#include "sql/batch.hpp"
#include "sql/link_order.hpp"
#include "sql/new_messages_upkeep.hpp"
#include "sql/pool.hpp"
#include "sql/search_index.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/sync_state.hpp"
#include "util/allocator.hpp"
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

// What one pass delivered and how ingest went.
struct passTally {
    int64_t handled = 0;        // messages received (failed ones included)
    int64_t lowest = 0;         // smallest UID received, 0 before any
    int64_t highest = 0;        // largest UID received
    int64_t lowestFailed = 0;   // smallest UID whose ingest failed, 0 when none
    int64_t highestFailed = 0;  // largest UID whose ingest failed
    Status fetch;               // the first failed FETCH, else ok
    bool interrupted = false;
    // Walks (passWalk): the smallest UID of the windows fetched whole so far, which run from
    // the newest down without a gap (0 before the first), and whether every window was.
    int64_t floor = 0;
    int64_t windowsDone = 0;
    bool walkedAll = false;

    // The largest UID that can be recorded as stored: never at or past a failed message.
    int64_t safeHighest() const { return lowestFailed > 0 ? std::min(highest, lowestFailed - 1) : highest; }
    // After a walk: the highest UID still to be ingested below the stored ones. Nothing once
    // every window came whole; else everything below the floor (or `pending` before any window
    // did); never below a failed message.
    std::optional<int64_t> walkPending(int64_t pending) const {
        int64_t v = walkedAll ? 0 : (floor > 0 ? floor - 1 : pending);
        v = std::max(v, highestFailed);
        if (v < 1) return std::nullopt;
        return v;
    }
};

// One FETCH command of a pass: a range of sequence numbers or of UIDs, or a list of UIDs.
struct passWindow {
    enum class Kind { Seqs, UIDRange, UIDs } kind = Kind::Seqs;
    imap::Range range;
    std::vector<uint32_t> uids;
};

// Windows of kCheckpointEvery messages from the newest down: sequence numbers 1 to `exists`.
std::vector<passWindow> passSeqWindowsNewestFirst(uint32_t exists) {
    std::vector<passWindow> out;
    const auto step = static_cast<uint32_t>(kCheckpointEvery);
    for (uint32_t top = exists; top >= 1;) {
        const uint32_t bottom = top > step ? top - step + 1 : 1;
        out.push_back(passWindow{passWindow::Kind::Seqs, imap::Range{bottom, top}, {}});
        if (bottom == 1) break;
        top = bottom - 1;
    }
    return out;
}

// The same for a list of UIDs in ascending order.
std::vector<passWindow> passUIDWindowsNewestFirst(const std::vector<uint32_t>& ascending) {
    std::vector<passWindow> out;
    const auto step = static_cast<size_t>(kCheckpointEvery);
    for (size_t end = ascending.size(); end > 0;) {
        const size_t begin = end > step ? end - step : 0;
        out.push_back(passWindow{passWindow::Kind::UIDs,
                                 {},
                                 std::vector<uint32_t>(ascending.begin() + static_cast<std::ptrdiff_t>(begin),
                                                       ascending.begin() + static_cast<std::ptrdiff_t>(end))});
        end = begin;
    }
    return out;
}

// Ends the selection on every way out of a pass.
struct passCloser {
    imap::Session& s;
    bool armed = false;
    ~passCloser() {
        if (armed) (void)s.closeMailbox();
    }
};

Status passIngest(sql::Pool& db, std::string_view email, std::string_view mailbox, const imap::FetchedMessage& m,
                  IngestReads& reads, const spam::SpamResult& verdict) {
    try {
        auto r = processMessageHeaders(db, email, mailbox, &m, &reads, &verdict);
        if (!r) return r.error();
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return Status::Ok();
}

IngestReads passReads(sql::Pool& db, std::string_view email) {
    IngestReads r;
    r.rules = store::GetFilters(db, email);
    r.linkOrderKept = sql::linkOrderKept(db);
    return r;
}

// A fetched message with what the spam step will make of it, worked out on the fetching thread.
struct passFetched {
    imap::FetchedMessage msg;
    spam::SpamResult verdict;
};

passFetched passScored(std::string_view email, std::string_view mailbox, imap::FetchedMessage&& m) {
    const std::string sender = m.envelope.from.empty() ? std::string() : m.envelope.from.front().address();
    spam::SpamResult verdict = spam::scoreFetched(email, mailbox, sender, m.envelope.subject, &m);
    return passFetched{std::move(m), std::move(verdict)};
}

struct passIngested {
    passFetched fetched;
    Status ingest;
    bool inBatch = false;  // written inside the store transaction, not yet committed
};

// SQLite: a pass's batches run on one connection (a pin), and a walk's (a first pass over a
// mailbox, or its resumption) are tuned for them. A batch dirties a few pages in each of the
// message tables' indexes, whose keys (Message-IDs, dates) are spread over the whole file; with
// the default 2 MB page cache the pages spill to the WAL before the commit writes them again,
// and the next batch reads them back, and the default auto-checkpoint copies the WAL into the
// file every 1,000 pages, the hot pages many times over. A larger cache kept from batch to batch
// holds those pages until the walk ends, and a checkpoint every 8,000 pages (32 MB of WAL)
// copies each page once per stretch. The walk's end puts the defaults back before the
// connection goes back to the pool (left with the large cache, it would fill it with whatever it
// reads or writes later, a 43 MB message body, and keep it) and hands the freed cache back to
// the system: the allocator would keep it, below its trim threshold.
class passConnection {
public:
    passConnection(sql::Pool& db, bool walk) : db_(db) {
        if (db.dialect() != sql::Dialect::SQLite) return;
        pin_.emplace(db);
        if (!pin_->ok()) {
            pin_.reset();
            return;
        }
        if (!walk) return;
        tuned_ = true;
        sql::tuneForWriteRun(db);
    }
    ~passConnection() {
        if (!tuned_) return;
        sql::restoreWriteRunSettings(db_);
        ReleaseFreedMemory();
    }
    passConnection(const passConnection&) = delete;
    passConnection& operator=(const passConnection&) = delete;

private:
    sql::Pool& db_;
    std::optional<sql::ConnectionPin> pin_;
    bool tuned_ = false;
};

// Consecutive messages of a pass ingested in one store transaction: one commit instead of one
// per statement. The account's ingest lock is held from before the transaction begins until it
// ends, so no other ingest of the account meets the uncommitted rows or waits on them while
// holding that lock. When a message or the commit fails, the whole batch is rolled back and
// ingested again message by message, as without a batch, so each keeps its own outcome.
class passBatch {
public:
    passBatch(sql::Pool& db, std::string_view email, std::string_view mailbox)
        : db_(db), email_(email), mailbox_(mailbox) {}

    void add(passFetched&& m) {
        if (pending_.empty()) open();
        passIngested& p = pending_.emplace_back(passIngested{std::move(m), Status::Ok(), scope_.has_value()});
        p.ingest = passIngest(db_, email_, mailbox_, p.fetched.msg, reads_, p.fetched.verdict);
        if (!p.ingest && p.inBatch) failed_ = true;
    }
    size_t size() const { return pending_.size(); }
    // A message of the open transaction failed: flush now so that only this batch is redone.
    bool failed() const { return failed_; }

    // Ends the transaction; the messages since the last flush with their final outcomes, in order.
    std::vector<passIngested> flush() {
        bool redo = failed_;
        if (scope_) {
            if (!redo) {
                if (Status st = upkeep_.finish(); !st) {
                    log::printf("[sync] {}: {} batch upkeep error, ingesting its {} messages one by one: {}", email_,
                                mailbox_, pending_.size(), st.error().message);
                    redo = true;
                }
            }
            upkeep_ = sql::NewMessagesUpkeep();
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
        if (redo) {
            // What the undone transaction read (a label it created) may be gone with it.
            reads_ = passReads(db_, email_);
            for (passIngested& p : out)
                if (p.inBatch) p.ingest = passIngest(db_, email_, mailbox_, p.fetched.msg, reads_, p.fetched.verdict);
        }
        return out;
    }

private:
    void open() {
        lock_.emplace(email_);
        scope_.emplace(db_);
        // Read inside its transaction, the rules and the folder label are the ones every message
        // of it would have read.
        reads_ = passReads(db_, email_);
        if (!scope_->ok()) {
            // Without a transaction each message is written on its own, as always.
            log::printf("[sync] {}: {} batch begin error: {}", email_, mailbox_, scope_->status().error().message);
            scope_.reset();
            lock_.reset();
            return;
        }
        reads_.inTransaction = true;
        upkeep_ = sql::NewMessagesUpkeep::pause(db_);
        reads_.upkeep = &upkeep_;
    }

    sql::Pool& db_;
    std::string_view email_, mailbox_;
    std::optional<AccountIngestLock> lock_;  // before scope_: released after the scope ends
    std::optional<sql::BatchScope> scope_;
    sql::NewMessagesUpkeep upkeep_;  // paused while the batch adds new messages
    std::vector<passIngested> pending_;
    IngestReads reads_;
    bool failed_ = false;
};

// Messages handed from the feeder to the ingesting thread at once: one hand-off per chunk
// rather than per message. The end of a window travels as a chunk of its own.
struct passChunk {
    std::vector<passFetched> msgs;
    bool windowEnd = false;
    Status windowFetch;  // the window's FETCH result, with windowEnd
};
inline constexpr size_t kFeedChunk = 100;
static_assert(kFeedQueue % kFeedChunk == 0);

Status passFetchWindow(imap::Session& s, const passWindow& w, const imap::Session::MessageHandler& each) {
    switch (w.kind) {
        case passWindow::Kind::Seqs:
            return s.fetch(w.range, imap::kHeaderItems, each);
        case passWindow::Kind::UIDRange:
            return s.uidFetch(w.range, imap::kHeaderItems, each);
        case passWindow::Kind::UIDs:
            return s.uidFetch(w.uids, imap::kHeaderItems, each);
    }
    return Status::Ok();
}

// How a pass records its position: after every kCheckpointEvery-th message (Count), or after
// each window that came whole (Windows), when the position is exact for a walk from the newest
// message down.
enum class passCheckpoints { Count, Windows };

// The fetch pattern: a feeder thread runs the window's FETCH commands in order and queues the
// messages in chunks; this thread ingests them in arrival order, in batches (passBatch) that
// end at every checkpoint, at a failed message, at an interruption, and whenever the queue has
// run dry, so a transaction is never held open while waiting on the server. A walk checkpoints
// its first whole window at once (the newest page shows), then every kWindowsPerCommit whole
// windows and after its last: one commit for several windows, and a crash in between loses
// only what the last checkpoint does not claim. A failed FETCH ends the walk (the windows
// after it are not asked for). `checkpoint` runs once everything before it is committed.
template <class Checkpoint>
passTally passRun(sql::Pool& db, ProgressTracker& tracker, imap::Session& s, std::string_view email,
                  std::string_view mailbox, const std::vector<passWindow>& windows, passCheckpoints mode,
                  Checkpoint&& checkpoint) {
    passTally t;
    detail::BoundedQueue<passChunk> queue(kFeedQueue / kFeedChunk + 1);  // + the end of a window
    // Chunks queued or being queued and not taken yet; above 0, pop() does not wait on the server.
    std::atomic<int64_t> queued{0};
    passConnection connection(db, mode == passCheckpoints::Windows);  // before the batch: outlives it
    passBatch batch(db, email, mailbox);
    int64_t windowLowest = 0;  // smallest UID of the window being received
    auto book = [&](const passIngested& p) {
        const int64_t uid = p.fetched.msg.uid;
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
            t.lowest = t.lowest == 0 ? uid : std::min(t.lowest, uid);
            t.highest = std::max(t.highest, uid);
        }
    };
    auto fetchAll = [&] {
        bool open = true;
        std::vector<passFetched> chunk;
        auto send = [&](passChunk&& c) {
            queued.fetch_add(1);
            if (!queue.push(std::move(c))) open = false;  // the pass ended early
        };
        for (const passWindow& w : windows) {
            Status st;
            try {
                st = passFetchWindow(s, w, [&](imap::FetchedMessage&& m) {
                    if (!open) return;
                    chunk.push_back(passScored(email, mailbox, std::move(m)));
                    if (chunk.size() < kFeedChunk) return;
                    send(passChunk{std::move(chunk), false, Status::Ok()});
                    chunk.clear();
                    if (!open) s.stopFetching();
                });
            } catch (const std::exception& e) {
                st = Error(std::string("fetch: ") + e.what());
            }
            if (!open) break;
            if (!chunk.empty()) send(passChunk{std::move(chunk), false, Status::Ok()});
            chunk.clear();
            const bool failed = !st;
            send(passChunk{{}, true, std::move(st)});
            if (failed || !open) break;
        }
        queue.close();
    };
    // A range that fits the queue whole (the few new messages of an incremental pass) is
    // fetched first on this thread: a helper thread per small pass would cost more than it saves.
    const bool fitsQueue = windows.size() == 1 && windows[0].kind == passWindow::Kind::UIDRange &&
                           windows[0].range.last >= windows[0].range.first &&
                           windows[0].range.last - windows[0].range.first < kFeedQueue;
    int64_t windowsLeft = static_cast<int64_t>(windows.size());
    int64_t windowsCheckpointed = 0;  // t.windowsDone at the last checkpoint
    auto commitAndCheckpoint = [&] {
        for (const passIngested& p : batch.flush()) book(p);
        checkpoint(std::as_const(t));
        windowsCheckpointed = t.windowsDone;
    };
    {
        std::jthread feeder;
        if (fitsQueue) fetchAll();
        else feeder = std::jthread(fetchAll);
        bool stop = false;
        while (!stop) {
            auto c = queue.pop();
            if (!c) break;
            queued.fetch_sub(1);
            for (passFetched& m : c->msgs) {
                if (m.msg.uid > 0)
                    windowLowest = windowLowest == 0 ? m.msg.uid : std::min<int64_t>(windowLowest, m.msg.uid);
                batch.add(std::move(m));
                const int64_t handled = t.handled + static_cast<int64_t>(batch.size());
                const bool boundary = mode == passCheckpoints::Count && handled % kCheckpointEvery == 0;
                stop = !boundary && passInterrupted(mailbox, handled);
                if (boundary || stop || batch.failed()) {
                    for (const passIngested& p : batch.flush()) book(p);
                    if (boundary) {
                        checkpoint(std::as_const(t));
                        stop = passInterrupted(mailbox, t.handled);
                    }
                }
                if (stop) break;
            }
            if (!stop && c->windowEnd) {
                --windowsLeft;
                bool whole = false;
                if (!c->windowFetch) {
                    if (t.fetch) t.fetch = c->windowFetch;
                } else if (t.fetch) {
                    // Whole and following whole windows: the walk's floor comes down.
                    whole = true;
                    ++t.windowsDone;
                    if (windowLowest > 0) t.floor = t.floor == 0 ? windowLowest : std::min(t.floor, windowLowest);
                    if (windowsLeft == 0) t.walkedAll = true;
                }
                windowLowest = 0;
                if (mode == passCheckpoints::Windows && whole) {
                    if (t.windowsDone == 1 || t.windowsDone - windowsCheckpointed >= kWindowsPerCommit ||
                        windowsLeft == 0) {
                        commitAndCheckpoint();
                        stop = passInterrupted(mailbox, t.handled);
                    }
                } else {
                    for (const passIngested& p : batch.flush()) book(p);
                }
            } else if (!stop && queued.load() <= 0) {
                for (const passIngested& p : batch.flush()) book(p);
            }
            if (stop) {
                t.interrupted = true;
                queue.close();
            }
        }
        // Whole windows committed since the last checkpoint (an interruption, a failed FETCH
        // after them) are recorded too.
        if (mode == passCheckpoints::Windows && t.windowsDone > windowsCheckpointed) commitAndCheckpoint();
        else
            for (const passIngested& p : batch.flush()) book(p);
    }  // joins the feeder
    if (windows.empty()) t.walkedAll = true;
    return t;
}

passTally passRunRange(sql::Pool& db, ProgressTracker& tracker, imap::Session& s, std::string_view email,
                       std::string_view mailbox, imap::Range uids,
                       const std::function<void(const passTally&)>& checkpoint) {
    return passRun(db, tracker, s, email, mailbox, {passWindow{passWindow::Kind::UIDRange, uids, {}}},
                   passCheckpoints::Count, checkpoint);
}

Status passWrite(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t highest,
                 std::optional<int64_t> lowest, int64_t validity) {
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
    passTally t = passRunRange(db, tracker, c, email, mailbox, range, [&](const passTally& s) {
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

    auto sel = c.examine(mailbox);
    if (!sel) return sel.error().wrap(fmt::format("select {}", mailbox));
    passCloser closer{c, true};
    log::printf("[sync] {}: {} fetching headers for {} messages...", email, mailbox, messages);
    tracker.SetPhase(email, mailbox, "syncing");

    // Newest first: the top window is the page a user sees first, and each window after it
    // lowers the pending bound, so every checkpoint is exact and a restart resumes below it.
    int64_t top = 0;
    auto position = [&](const passTally& s) {
        if (s.windowsDone > 0 && top == 0) top = s.highest;
        return std::pair{top, s.walkPending(pending.value_or(0))};
    };
    passTally t = passRun(db, tracker, c, email, mailbox, passSeqWindowsNewestFirst(sel->exists),
                          passCheckpoints::Windows, [&](const passTally& s) {
                              const auto [highest, lowest] = position(s);
                              if (Status st = passWrite(db, email, mailbox, highest, lowest, uidValidity); !st)
                                  log::printf("[sync] {}: {} checkpoint error: {}", email, mailbox, st.error().message);
                              log::printf("[sync] {}: {} checkpoint at {}/{} (highest={}, lowest_unsynced={})", email,
                                          mailbox, s.handled, messages, highest, lowest.value_or(0));
                          });
    if (t.interrupted) return passInterruptedError();
    if (!t.fetch) log::printf("[sync] {}: {} Fetch error: {}", email, mailbox, t.fetch.error().message);

    tracker.SetPhase(email, mailbox, "done");
    tracker.SetSyncedToTotal(email, mailbox);
    const auto [highest, lowest] = position(t);
    if (Status st = passWrite(db, email, mailbox, highest, lowest, uidValidity); !st) return st;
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

    // Phase 1 walks the older UIDs from the newest down in windows, so each checkpoint lowers
    // the pending bound to below the last whole window (never below a failed message).
    log::printf("[sync] {}: {} phase 1 — filling older messages (UID 1:{})", email, mailbox, l);
    if (auto sel = c.examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {}", mailbox));
    passCloser closer{c, true};
    passTally p1;
    if (l >= 1) {  // a range 1:0 would mean 1:*
        auto older = c.uidSearch(imap::Range{1, static_cast<uint32_t>(l)});
        if (!older) {
            p1.fetch = older.error();
        } else {
            p1 = passRun(db, tracker, c, email, mailbox, passUIDWindowsNewestFirst(*older), passCheckpoints::Windows,
                         [&](const passTally& s) {
                             const std::optional<int64_t> lowest = s.walkPending(l);
                             if (Status st = passWrite(db, email, mailbox, h, lowest, uidValidity); !st)
                                 log::printf("[sync] {}: {} resume checkpoint error: {}", email, mailbox,
                                             st.error().message);
                             log::printf("[sync] {}: {} resume checkpoint — {} older messages (lowest_unsynced={})",
                                         email, mailbox, s.handled, passOptText(lowest));
                         });
        }
    }
    if (p1.interrupted) return passInterruptedError();
    if (!p1.fetch) log::printf("[sync] {}: {} phase1 UidFetch error: {}", email, mailbox, p1.fetch.error().message);

    if (h < n - 1) {
        log::printf("[sync] {}: {} phase 2 — fetching new messages (UID {}:{})", email, mailbox, h + 1, n - 1);
        if (auto sel = c.examine(mailbox); !sel) return sel.error().wrap(fmt::format("select {} (phase2)", mailbox));
        const imap::Range range{static_cast<uint32_t>(h + 1), static_cast<uint32_t>(n - 1)};
        passTally p2 = passRunRange(db, tracker, c, email, mailbox, range, [](const passTally&) {});
        if (p2.interrupted) return passInterruptedError();
        if (!p2.fetch) log::printf("[sync] {}: {} phase2 UidFetch error: {}", email, mailbox, p2.fetch.error().message);
        h = std::max(h, p2.safeHighest());
        log::printf("[sync] {}: {} phase 2 — {} new messages", email, mailbox, p2.handled);
    }

    tracker.SetPhase(email, mailbox, "done");
    // Phase 1 is complete only when every window came whole and every message went in;
    // otherwise the older range below the last whole window stays pending for the next run.
    const std::optional<int64_t> lowest = l >= 1 ? p1.walkPending(l) : std::nullopt;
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
    if (server == count) log::printf("[sync] {}: {} count matches IMAP ({})", email, mailbox, server);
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
        log::printf("[sync] {}: {} removed {} label(s) of messages gone after the UID validity change", email, mailbox,
                    *n);
    }
}

// Places whose server flags were never kept (a store written before they were) get the server's
// flags now, so that the next change another client makes to them is followed, not only kept.
// Leaves no mailbox selected.
void syncKeepMissingServerFlags(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view mailbox) {
    auto missing = store::GetUIDsWithoutServerFlags(db, email, mailbox);
    if (!missing) {
        log::printf("[sync] {}: {} kept flags lookup error: {}", email, mailbox, missing.error().message);
        return;
    }
    if (missing->empty()) return;
    if (auto sel = c.examine(mailbox); !sel) {
        log::printf("[sync] {}: {} kept flags: examine error: {}", email, mailbox, sel.error().message);
        return;
    }
    std::vector<uint32_t> uids;
    uids.reserve(missing->size());
    for (int64_t uid : *missing)
        if (uid > 0 && uid <= UINT32_MAX) uids.push_back(static_cast<uint32_t>(uid));
    std::map<std::pair<bool, bool>, std::vector<int64_t>> byFlags;  // (seen, flagged) -> UIDs
    Status fetched = c.uidFetch(uids, imap::FetchFlags, [&](imap::FetchedMessage&& m) {
        if (m.uid > 0) byFlags[{m.hasFlag("\\Seen"), m.hasFlag("\\Flagged")}].push_back(m.uid);
    });
    (void)c.unselect();
    if (!fetched) {
        log::printf("[sync] {}: {} kept flags: fetch error: {}", email, mailbox, fetched.error().message);
        return;
    }
    for (const auto& [flags, list] : byFlags)
        if (Status st = store::KeepServerFlagsWhereEmpty(db, email, mailbox, flags.first, flags.second, list); !st)
            log::printf("[sync] {}: {} kept flags: {}", email, mailbox, st.error().message);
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
    const bool incremental = state && !state->LowestUnsyncedUID && state->HighestUID > 0;
    if (incremental) {
        log::printf("[sync] {}: {} incremental sync from UID {}", email, mailbox, state->HighestUID + 1);
        result = incrementalSync(db, tracker, c, email, mailbox, state->HighestUID, uidNext, validity);
    } else if (state && state->LowestUnsyncedUID && *state->LowestUnsyncedUID > 0) {
        log::printf("[sync] {}: {} resuming from checkpoint, filling older from UID {}", email, mailbox,
                    *state->LowestUnsyncedUID);
        result =
            resumeSync(db, tracker, c, email, mailbox, state->HighestUID, *state->LowestUnsyncedUID, uidNext, validity);
    } else {
        log::printf("[sync] {}: {} starting fresh sync", email, mailbox);
        result = freshSync(db, tracker, c, email, mailbox, uidNext, messages, validity);
    }
    if (!result) return result;
    if (reset) syncDropGhostLabels(db, email, mailbox);
    // The new messages are searchable already, as not yet indexed. An incremental pass's few go
    // into the index now (with any a crash left noted); a first pass's many wait for the catch-up
    // its caller runs after the sync, so the headers show without waiting for their trigrams.
    if (incremental) (void)sql::indexPendingMessages(db);
    if (incremental) syncKeepMissingServerFlags(db, c, email, mailbox);
    if (Status st = verifyMailboxCount(db, c, email, mailbox); !st)
        log::printf("[sync] {}: {} count verification failed: {}", email, mailbox, st.error().message);
    return Status::Ok();
}

}  // namespace qv::mail::sync
