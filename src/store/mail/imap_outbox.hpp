// The IMAP write-back queue (`imap_outbox`): one row per job that carries a user's change from
// the store to the account's IMAP server, claimed oldest first by the write-back worker and
// retried after a failure 10, 20, 40 and 80 seconds later (five attempts in all).
//
// Plain functions on the caller's pool and thread, written once in the MySQL dialect. Times
// that decide retries and clean-up come from the caller's clock (the overloads without one
// read the system clock), so a test can run the back-off without waiting. Store errors come
// back unchanged unless a context is named below.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Operation names, compared exactly.
inline constexpr std::string_view kOpSetSeen = "set_seen";
inline constexpr std::string_view kOpSetFlagged = "set_flagged";
inline constexpr std::string_view kOpMoveToArchive = "move_to_archive";
inline constexpr std::string_view kOpMoveToTrash = "move_to_trash";
inline constexpr std::string_view kOpMoveToJunk = "move_to_junk";
inline constexpr std::string_view kOpMoveToInbox = "move_to_inbox";
inline constexpr std::string_view kOpEmptyTrash = "empty_trash";
inline constexpr std::string_view kOpPurgeMessages = "purge_messages";

// Attempts a job gets before it stays "failed" for good.
inline constexpr int kOutboxMaxAttempts = 5;

// One queued job. A claimed job has ID, Email, Op, MessageIDs, BoolVal and Retries filled.
struct OutboxJob {
    int64_t ID = 0;
    std::string Email;
    std::string Op;
    std::vector<int64_t> MessageIDs;
    bool BoolVal = false;
    std::string Status;
    int Retries = 0;
    std::string Error;
    Time CreatedAt = zeroTime();
    std::optional<Time> StartedAt;
    std::optional<Time> DoneAt;
};

// The four move operations.
bool IsMoveOp(std::string_view op);

// Queues a "pending" job. No list (nullopt) is stored as JSON null, a list as an array.
Status EnqueueOutbox(sql::Pool& db, std::string_view email, std::string_view op,
                     std::optional<std::span<const int64_t>> messageIDs, bool boolVal);

// In one transaction: the oldest due job ("pending", or "failed" with fewer than five attempts
// whose last attempt started at least min(5 * 2^retries, 300) seconds before `now`) becomes
// "processing" with started_at `now`. None when nothing is due. A job whose message list does
// not decode stays "processing" and gives "unmarshal message_ids: <cause>".
Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db, Time now);

// Which accounts a claim may take a job of: only one (the next job of an account the caller is
// working through), or any but those (accounts whose jobs are in hand elsewhere in the process,
// so that one account's jobs run one after the other).
struct OutboxClaimFilter {
    std::optional<std::string> Only;
    std::vector<std::string> Skip;
};
// The oldest due job that the filter lets through, as above.
Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db, Time now, const OutboxClaimFilter& filter);
Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db);

// Who takes a job: the node's id, carried by the job while it runs, and how long the claim
// holds unless the node renews it.
struct OutboxClaimant {
    std::string Node;
    std::chrono::milliseconds Lease{60'000};
};
// The claim of a cluster node. One account's jobs run one at a time across every node: a job
// is due only while no job of its account is "processing", so a newer change never overtakes
// an older one that a node still runs (or left behind when it died). A race between two nodes
// for one account leaves one claim; the other finds nothing.
Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db, Time now, const OutboxClaimFilter& filter,
                                                    const OutboxClaimant& by);

// Moves the lease of the node's listed running jobs to `until`; the number of jobs still the
// node's (one another node took over is not renewed).
Result<int64_t> RenewOutboxLeases(sql::Pool& db, std::string_view node, std::span<const int64_t> ids, Time until);

// A running job as another node sees it.
struct HeldOutboxJob {
    int64_t ID = 0;
    std::string Email;
    std::string Node;  // empty: claimed before jobs carried their node
    std::optional<Time> LeaseUntil;
};
// Every "processing" job, oldest first.
Result<std::vector<HeldOutboxJob>> GetHeldOutboxJobs(sql::Pool& db);
// Takes a running job over for `by` (its node gone or its lease run out), as long as it is still
// held exactly as `seen` says: none when it ended, was renewed or was taken meanwhile. The job
// keeps its attempts; started_at becomes `now`.
Result<std::optional<OutboxJob>> TakeOverOutboxJob(sql::Pool& db, const HeldOutboxJob& seen, Time now,
                                                   const OutboxClaimant& by);

// "done" with done_at `now` and no error.
Status MarkOutboxDone(sql::Pool& db, int64_t id, Time now);
Status MarkOutboxDone(sql::Pool& db, int64_t id);
// "failed" with the error text (cut to 8000 bytes) and one more retry; started_at keeps the
// failed attempt's start.
Status MarkOutboxFailed(sql::Pool& db, int64_t id, std::string_view error);
// "failed" with the error text and no attempt left: for a job no later attempt can carry out
// (its messages are gone from the store and the server), so it shows as failed at once.
Status MarkOutboxFailedForGood(sql::Pool& db, int64_t id, std::string_view error);

// The node's own "processing" jobs (left by its previous run) back to "pending"; jobs other
// nodes run are left alone. The number of rows changed.
Result<int64_t> RequeueOrphanedJobs(sql::Pool& db, std::string_view node);

// Deletes "done" jobs finished more than `days` days before `now`; the number deleted.
Result<int64_t> CleanupOldOutboxJobs(sql::Pool& db, int days, Time now);
Result<int64_t> CleanupOldOutboxJobs(sql::Pool& db, int days);

// Whether the account has a move job waiting, running or still to be retried. True when the
// count cannot be read, so reconciliation stands back rather than undo a move.
bool HasPendingMoveOps(sql::Pool& db, std::string_view email);

// The messages whose \Seen or \Flagged a job of the account still owns: queued, running or to
// be tried again. Neither ingest nor the flag follower changes such a flag in the store until
// the job has ended. `unknown` when the queue could not be read: every flag counts as owned.
struct FlagsOwnedByJobs {
    std::unordered_set<int64_t> seen, flagged;
    bool unknown = false;
    bool ownsSeen(int64_t messageID) const { return unknown || seen.count(messageID) > 0; }
    bool ownsFlagged(int64_t messageID) const { return unknown || flagged.count(messageID) > 0; }
};
FlagsOwnedByJobs GetFlagsOwnedByJobs(sql::Pool& db, std::string_view email);

// One current (mailbox, UID) location of a listed message, as the write-back acts on it.
struct OutboxMapping {
    int64_t MessageID = 0;
    std::string Mailbox;
    int64_t UID = 0;  // 0: not known yet
};

// The current mappings of the account's listed messages, in the order of the list (a message's
// own mappings by mailbox name). Mappings demoted by an earlier move are left out: their UIDs
// may since name other messages. Read 1000 ids per statement.
Result<std::vector<OutboxMapping>> GetCurrentOutboxMappings(sql::Pool& db, std::string_view email,
                                                            std::span<const int64_t> messageIDs);

// What finds a stored message on the server when its UID there is no longer known: the
// Message-ID, else sender, subject and date. None when the account has no such message.
struct OutboxMessageIdentity {
    std::string MessageID;
    std::string FromAddress;
    std::string Subject;
    std::optional<Time> Date;
};
Result<std::optional<OutboxMessageIdentity>> GetOutboxMessageIdentity(sql::Pool& db, std::string_view email,
                                                                      int64_t messageID);

// A job that ran out of attempts: it stays "failed" with the reason of its last one.
struct FailedOutboxJob {
    int64_t ID = 0;
    std::string Op;
    std::string Error;
};
// The account's jobs failed for good, newest first, at most `limit`.
Result<std::vector<FailedOutboxJob>> GetFailedOutboxJobs(sql::Pool& db, std::string_view email, int limit);
// The account's jobs that failed and are being tried again (waiting for their next attempt or
// running it), with the error of their last attempt, newest first, at most `limit`.
Result<std::vector<FailedOutboxJob>> GetRetryingOutboxJobs(sql::Pool& db, std::string_view email, int limit);

// Every account's messages that an archive job not yet done lists (account -> message ids).
Result<std::unordered_map<std::string, std::unordered_set<int64_t>>> GetUnfinishedArchiveJobMessages(sql::Pool& db);

// Those of the listed ids that name no message of the account (removed from the store), in
// list order, each once.
Result<std::vector<int64_t>> GetOutboxMessagesGone(sql::Pool& db, std::string_view email,
                                                   std::span<const int64_t> messageIDs);

}  // namespace qv::store
