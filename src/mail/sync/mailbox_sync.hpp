// Per-mailbox UID synchronisation: mirrors the message headers of one IMAP mailbox into the
// store over a logged-in session.
//
// The mailbox's stored position (sync_state) picks one of three passes: incremental (UIDs
// above the highest stored), resumption of an interrupted first pass, or a fresh pass over the
// whole mailbox. A fresh pass, and the older part of a resumption, walk the mailbox from the
// newest message down in windows of kCheckpointEvery messages: the newest page is stored
// first, and each checkpoint (the first whole window, then every kWindowsPerCommit whole
// windows, committed with the messages they cover) lowers the pending bound, so a restart
// resumes below it. A changed UIDVALIDITY discards
// the stored UIDs of the mailbox and starts a fresh pass. Each fetched message goes through processMessageHeaders; the
// position is written every kCheckpointEvery messages and at the end, and never claims a message whose ingest failed,
// so such a message is fetched again by the next run. Progress goes to the caller's tracker (a no-op when no full
// synchronisation of the account is registered there).
//
// Runs on the caller's thread; a feeder thread per pass runs its FETCH commands and hands the
// messages over in chunks through a queue of kFeedQueue messages, so the IMAP reader never
// runs more than that (and one chunk) ahead of the store.
// After an incremental pass the search index takes in every message noted for it; after a
// fresh pass or a resumption it does not: the caller runs sql::indexPendingMessages once the
// sync is over (searches find the noted messages meanwhile).
// The session must not be used by anything else meanwhile; a successful pass leaves no
// mailbox selected. A pass ends early, as "interrupted", when the stop of its thread's
// PassStopScope fires; its position is then the last checkpoint, so the next run resumes.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::mail::imap {
class Session;
}

namespace qv::mail::sync {

class ProgressTracker;

inline constexpr int64_t kCheckpointEvery = 200;
// A walk's whole windows committed and checkpointed together, after its first, which goes alone.
inline constexpr int64_t kWindowsPerCommit = 5;
inline constexpr size_t kFeedQueue = 1000;

// Errors: "status <mailbox>: …", "get sync_state: …", "reset sync_state: …", "select …", or
// the failed final state write. A failed FETCH or a rejected message is logged, not returned.
Status syncMailbox(sql::Pool& db, ProgressTracker& progress, imap::Session& c, std::string_view email,
                   std::string_view mailbox);
// The same for a mailbox synchronised outside any full synchronisation (the Sent copy after an
// append): no progress is recorded.
Status syncMailbox(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view mailbox);

Status incrementalSync(sql::Pool& db, ProgressTracker& progress, imap::Session& c, std::string_view email,
                       std::string_view mailbox, int64_t highestUID, int64_t uidNext, int64_t uidValidity);
Status freshSync(sql::Pool& db, ProgressTracker& progress, imap::Session& c, std::string_view email,
                 std::string_view mailbox, int64_t uidNext, int64_t messages, int64_t uidValidity);
Status resumeSync(sql::Pool& db, ProgressTracker& progress, imap::Session& c, std::string_view email,
                  std::string_view mailbox, int64_t highestUID, int64_t lowestUnsyncedUID, int64_t uidNext,
                  int64_t uidValidity);
// Compares the server's message count with the store's mapping rows of the mailbox and logs
// the outcome; repairs nothing.
Status verifyMailboxCount(sql::Pool& db, imap::Session& c, std::string_view email, std::string_view mailbox);

// While it lives, passes run on this thread end at their next message once `stop` fires.
class PassStopScope {
public:
    explicit PassStopScope(std::stop_token stop);
    ~PassStopScope();
    PassStopScope(const PassStopScope&) = delete;
    PassStopScope& operator=(const PassStopScope&) = delete;

private:
    std::stop_token previous_;
};

// Test seam standing in for the process ending mid-pass: asked after each message (and after
// its checkpoint write) with the mailbox and the number of messages the pass has handled;
// true ends the pass at once with "interrupted", writing nothing more. Empty: never.
using PassInterrupt = std::function<bool(std::string_view mailbox, int64_t handled)>;
void setPassInterruptForTest(PassInterrupt fn);

}  // namespace qv::mail::sync
