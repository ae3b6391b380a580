/*
 * Keeps a queue of mail operations in the imap_outbox table and hands them to workers one at a
 * time per account. A job is queued as pending, claimed as processing with a node and a lease, and
 * then marked done or failed; a failed one can be claimed again after a growing wait until its
 * attempts run out. Leases can be renewed, and a held job can be requeued or taken over by another
 * claimant. The remaining functions tell callers what unfinished jobs still cover and look up the
 * messages that jobs name.
 */
#include "store/mail/imap_outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// Limit given to truncateUTF8 for the error text that both failure markers store.
constexpr size_t kOutboxErrorMax = 8000;
// The order must match the scan in outboxScanClaimed, which reads by position. TakeOverOutboxJob
// spells out the same columns in its own query.
constexpr std::string_view kOutboxClaimedColumns = "id, email, op, message_ids, bool_val, retries";
// SQL literals for an IN list. They have to stay in step with the constants IsMoveOp compares
// against, or the two would disagree on what a move is.
constexpr std::string_view kOutboxMoveOps = "'move_to_archive', 'move_to_trash', 'move_to_junk', 'move_to_inbox'";

// Keeps "no list" apart from an empty one in the stored text: nullopt becomes null, an empty span
// becomes [], and ids 3 and 7 become [3,7].
Result<std::string> outboxEncodeIDs(std::optional<std::span<const int64_t>> ids) {
    if (!ids) return std::string("null");
    try {
        nlohmann::json arr = nlohmann::json::array();
        for (int64_t id : *ids) arr.push_back(id);
        return json::encode(arr, {.trailingNewline = false});
    } catch (const std::exception& e) {
        return Error(std::string("marshal message_ids: ") + e.what());
    }
}

// Reads back what outboxEncodeIDs wrote; null and [] both give an empty list. One element that is
// not an integer fails the whole list, as in [1,"2"], so a job is never run on part of its
// messages.
Result<std::vector<int64_t>> outboxDecodeIDs(std::string_view text) {
    try {
        const nlohmann::json v = nlohmann::json::parse(text);
        std::vector<int64_t> out;
        if (v.is_null()) return out;
        if (!v.is_array()) return Error("unmarshal message_ids: not a list of numbers");
        for (const auto& n : v) {
            if (!n.is_number_integer()) return Error("unmarshal message_ids: not a list of numbers");
            out.push_back(n.get<int64_t>());
        }
        return out;
    } catch (const std::exception& e) {
        return Error(std::string("unmarshal message_ids: ") + e.what());
    }
}

// The claimant's node; NULL for a claim without one.
sql::Value outboxNode(const OutboxClaimant& by) {
    // NULL rather than an empty string, because TakeOverOutboxJob looks for a claim without a node
    // with IS NULL.
    if (by.Node.empty()) return sql::Value();
    return sql::Value(by.Node);
}

// A claimed job's row (kOutboxClaimedColumns); its message list stays text until decoded.
Status outboxScanClaimed(const sql::Row& row, OutboxJob& job, std::string& ids) {
    // Scanned as a 64-bit value and then narrowed to the int the job holds.
    int64_t retries = 0;
    if (Status st = row.scan(job.ID, job.Email, job.Op, ids, job.BoolVal, retries); !st) return st;
    job.Retries = static_cast<int>(retries);
    return Status::Ok();
}

}  // namespace

bool IsMoveOp(std::string_view op) {
    return op == kOpMoveToArchive || op == kOpMoveToTrash || op == kOpMoveToJunk || op == kOpMoveToInbox;
}

// The list is encoded before the insert, so a failure there queues nothing. The row starts as
// pending, which makes it claimable at once, without the wait that failed jobs have.
Status EnqueueOutbox(sql::Pool& db, std::string_view email, std::string_view op,
                     std::optional<std::span<const int64_t>> messageIDs, bool boolVal) {
    auto ids = outboxEncodeIDs(messageIDs);
    if (!ids) return ids.error();
    return detail::execStatus(
        db.exec("INSERT INTO imap_outbox (email, op, message_ids, bool_val, status) VALUES (?, ?, ?, ?, 'pending')",
                email, op, *ids, boolVal));
}

Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db, Time now, const OutboxClaimFilter& filter) {
    return ClaimNextOutboxJob(db, now, filter, OutboxClaimant{});
}

// Picks the oldest eligible job, marks it processing, checks that the account has no second
// running job, and commits. An empty optional means there is nothing to do now or another worker
// got there first; errors are kept for real failures.
Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db, Time now, const OutboxClaimFilter& filter,
                                                    const OutboxClaimant& by) {
    // Values are bound by position: the time belongs to the wait condition, which stands before
    // the account condition in the query, so it goes in first.
    std::vector<sql::Value> args{now};
    std::string accounts;
    // Only takes precedence, and Skip is ignored when it is set. An empty Skip adds no condition,
    // since NOT IN with an empty list is not valid SQL on MariaDB.
    if (filter.Only) {
        accounts = "AND email = ? ";
        args.emplace_back(*filter.Only);
    } else if (!filter.Skip.empty()) {
        accounts = fmt::format("AND email NOT IN ({}) ", detail::placeholders(filter.Skip.size()));
        for (const std::string& e : filter.Skip) args.emplace_back(e);
    }
    // A failed job waits 5 * 2^retries seconds from the start of its last attempt, at most 300: 10
    // seconds after one failure, 40 after three. One without a start time is not picked. The NOT
    // EXISTS part leaves out accounts that already have a job running, which keeps an account's
    // jobs from overlapping.
    const std::string query = fmt::format(
        "SELECT {} FROM imap_outbox o "
        "WHERE (status = 'pending' OR (status = 'failed' AND retries < {} AND started_at IS NOT NULL "
        "AND TIMESTAMPDIFF(SECOND, started_at, ?) >= LEAST(5 * POWER(2, retries), 300))) "
        "AND NOT EXISTS (SELECT 1 FROM imap_outbox p WHERE p.email = o.email AND p.status = 'processing') {}"
        "ORDER BY created_at ASC, id ASC LIMIT 1 FOR UPDATE",
        kOutboxClaimedColumns, kOutboxMaxAttempts, accounts);
    // Selection, update and recheck share one transaction, so the claim becomes visible to others
    // only once all three have passed.
    auto tx = db.begin();
    if (!tx) return tx.error();
    // The id breaks ties between jobs queued within the same second.
    auto row = tx->queryRowArgs(query, args);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<OutboxJob>();
        return row.error();
    }
    OutboxJob job;
    std::string ids;
    if (Status st = outboxScanClaimed(*row, job, ids); !st) return st.error();
    // Conditional, so a job another worker took meanwhile is not taken twice.
    auto upd = tx->exec(
        "UPDATE imap_outbox SET status = 'processing', started_at = ?, claimed_by = ?, lease_until = ? "
        "WHERE id = ? AND status IN ('pending', 'failed')",
        now, outboxNode(by), now + by.Lease, job.ID);
    if (!upd) return upd.error();
    // Another worker changed the job's status first. This is reported as no job, and the caller
    // can simply ask again.
    if (upd->rowsAffected == 0) return std::optional<OutboxJob>();
    // A node that claimed another job of the account at the same moment: the locking read waits
    // for its claim to end and sees it, so at most one of the two commits.
    auto held = tx->queryRow("SELECT COUNT(*) FROM imap_outbox WHERE email = ? AND status = 'processing' FOR UPDATE",
                             job.Email);
    if (!held) return held.error();
    auto n = held->int64(0);
    if (!n) return n.error();
    // The count includes the row just updated, so 1 is the normal result. With 2 or more, another
    // job of the account is running, and the rollback puts this one back to its former status.
    if (*n > 1) {
        (void)tx->rollback();
        return std::optional<OutboxJob>();
    }
    if (Status st = tx->commit(); !st) return st.error();
    auto decoded = outboxDecodeIDs(ids);
    if (!decoded) return decoded.error();
    job.MessageIDs = std::move(*decoded);
    return std::optional<OutboxJob>(std::move(job));
}

Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db, Time now) {
    return ClaimNextOutboxJob(db, now, OutboxClaimFilter{});
}

// Uses the system clock; the overloads that take a time let the caller decide what "now" is for
// the wait and the lease.
Result<std::optional<OutboxJob>> ClaimNextOutboxJob(sql::Pool& db) {
    return ClaimNextOutboxJob(db, SystemClock::instance().now());
}

// Sets done_at, which CleanupOldOutboxJobs measures age by, and clears the error left by an
// earlier failed attempt.
Status MarkOutboxDone(sql::Pool& db, int64_t id, Time now) {
    return detail::execStatus(
        db.exec("UPDATE imap_outbox SET status = 'done', done_at = ?, error = NULL WHERE id = ?", now, id));
}

Status MarkOutboxDone(sql::Pool& db, int64_t id) { return MarkOutboxDone(db, id, SystemClock::instance().now()); }

Status MarkOutboxFailed(sql::Pool& db, int64_t id, std::string_view error) {
    // A TEXT column holds 64 KiB on MariaDB; an error too long for it would leave the job
    // "processing" instead of recording the failure.
    const std::string_view kept = text::truncateUTF8(error, kOutboxErrorMax);
    // started_at is left alone, as the wait before the next attempt is counted from it. Once the
    // raised count reaches kOutboxMaxAttempts, the claim query no longer picks the job.
    return detail::execStatus(
        db.exec("UPDATE imap_outbox SET status = 'failed', error = ?, retries = retries + 1 WHERE id = ?", kept, id));
}

// Sets the count straight to the limit instead of adding one, so the job is not claimed again and
// appears in GetFailedOutboxJobs rather than among the retrying ones.
Status MarkOutboxFailedForGood(sql::Pool& db, int64_t id, std::string_view error) {
    const std::string_view kept = text::truncateUTF8(error, kOutboxErrorMax);
    return detail::execStatus(db.exec("UPDATE imap_outbox SET status = 'failed', error = ?, retries = ? WHERE id = ?",
                                      kept, kOutboxMaxAttempts, id));
}

// Puts the jobs a node still holds back in the queue, for use when that node is no longer working
// on them. The retry count stays, so the interruption does not use up an attempt. Claims stored
// with a NULL node are not matched by the equality.
Result<int64_t> RequeueOrphanedJobs(sql::Pool& db, std::string_view node) {
    auto r = db.exec(
        "UPDATE imap_outbox SET status = 'pending', claimed_by = NULL, lease_until = NULL "
        "WHERE status = 'processing' AND claimed_by = ?",
        node);
    if (!r) return r.error();
    return r->rowsAffected;
}

Result<int64_t> RenewOutboxLeases(sql::Pool& db, std::string_view node, std::span<const int64_t> ids, Time until) {
    // Without ids the IN list would be empty, so nothing is sent.
    if (ids.empty()) return int64_t{0};
    // Node and status are checked again for each job, so one that has ended or passed to another
    // node keeps its lease as it is. The two leading values must stand in the order of their
    // placeholders, before the ids.
    auto r = db.execArgs(fmt::format("UPDATE imap_outbox SET lease_until = ? WHERE claimed_by = ? "
                                     "AND status = 'processing' AND id IN ({})",
                                     detail::placeholders(ids.size())),
                         detail::argsWithIds({until, node}, ids));
    if (!r) return r.error();
    return r->rowsAffected;
}

// Lists running jobs of all accounts and nodes, whether or not their lease has run out; judging
// that is up to the caller. Each entry is also the snapshot that TakeOverOutboxJob compares with
// the row.
Result<std::vector<HeldOutboxJob>> GetHeldOutboxJobs(sql::Pool& db) {
    auto rows = db.query(
        "SELECT id, email, claimed_by, lease_until FROM imap_outbox WHERE status = 'processing' "
        "ORDER BY created_at ASC, id ASC");
    if (!rows) return rows.error();
    std::vector<HeldOutboxJob> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        HeldOutboxJob j;
        std::optional<std::string> node;
        if (Status s = r.scan(j.ID, j.Email, node, j.LeaseUntil); !s) return s;
        // A NULL node becomes an empty string here, and TakeOverOutboxJob turns it back into an IS
        // NULL test.
        j.Node = node.value_or("");
        out.push_back(std::move(j));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::optional<OutboxJob>> TakeOverOutboxJob(sql::Pool& db, const HeldOutboxJob& seen, Time now,
                                                   const OutboxClaimant& by) {
    // Exactly as seen: a renewal or another taker since then leaves the job alone.
    std::vector<sql::Value> args{now, outboxNode(by), now + by.Lease, seen.ID};
    // A comparison with = NULL is never true in SQL, so a missing node or lease needs its own form
    // of the condition. Each value is added only along with its placeholder, node before lease, to
    // match the order in the statement.
    std::string holder = seen.Node.empty() ? "claimed_by IS NULL" : "claimed_by = ?";
    if (!seen.Node.empty()) args.emplace_back(seen.Node);
    std::string lease = seen.LeaseUntil ? "lease_until = ?" : "lease_until IS NULL";
    if (seen.LeaseUntil) args.emplace_back(*seen.LeaseUntil);
    auto upd = db.execArgs(fmt::format("UPDATE imap_outbox SET started_at = ?, claimed_by = ?, lease_until = ? "
                                       "WHERE id = ? AND status = 'processing' AND {} AND {}",
                                       holder, lease),
                           args);
    if (!upd) return upd.error();
    // The row no longer matches the snapshot. If the lease was seen as 12:00 and the holder has
    // since renewed it to 12:05, nothing is updated and no job is returned.
    if (upd->rowsAffected == 0) return std::optional<OutboxJob>();
    // Read only after the update has succeeded, so the details are those of a job this claimant
    // now holds. Its retry count is unchanged by the takeover.
    auto row =
        db.queryRow("SELECT id, email, op, message_ids, bool_val, retries FROM imap_outbox WHERE id = ?", seen.ID);
    if (!row) return row.error();
    OutboxJob job;
    std::string ids;
    if (Status st = outboxScanClaimed(*row, job, ids); !st) return st.error();
    auto decoded = outboxDecodeIDs(ids);
    if (!decoded) return decoded.error();
    job.MessageIDs = std::move(*decoded);
    return std::optional<OutboxJob>(std::move(job));
}

// Deletes finished jobs only; failed ones stay however old they are. With 7 days, a job done more
// than 7 times 24 hours before `now` goes. Returns the number of rows deleted.
Result<int64_t> CleanupOldOutboxJobs(sql::Pool& db, int days, Time now) {
    const Time cutoff = now - std::chrono::days(days);
    auto r = db.exec("DELETE FROM imap_outbox WHERE status = 'done' AND done_at < ?", cutoff);
    if (!r) return r.error();
    return r->rowsAffected;
}

Result<int64_t> CleanupOldOutboxJobs(sql::Pool& db, int days) {
    return CleanupOldOutboxJobs(db, days, SystemClock::instance().now());
}

// Counts moves that are waiting, running or failed with attempts left. When the store cannot
// answer, the result is true, so a caller does not take a failed read as proof that no move is
// outstanding.
bool HasPendingMoveOps(sql::Pool& db, std::string_view email) {
    auto row = db.queryRow(fmt::format("SELECT COUNT(*) FROM imap_outbox WHERE email = ? AND op IN ({}) "
                                       "AND (status IN ('pending', 'processing') "
                                       "OR (status = 'failed' AND retries < {}))",
                                       kOutboxMoveOps, kOutboxMaxAttempts),
                           email);
    if (!row) return true;
    auto n = row->int64(0);
    if (!n) return true;
    return *n > 0;
}

// Collects the messages whose seen or flagged state an unfinished job is still to write. Failures
// are reported through `unknown` instead of an error. The sets may then be empty or partly filled,
// so callers have to look at `unknown` before relying on an id being absent.
FlagsOwnedByJobs GetFlagsOwnedByJobs(sql::Pool& db, std::string_view email) {
    FlagsOwnedByJobs owned;
    auto rows = db.query(fmt::format("SELECT op, message_ids FROM imap_outbox WHERE email = ? AND op IN ('{}', '{}') "
                                     "AND (status IN ('pending', 'processing') "
                                     "OR (status = 'failed' AND retries < {}))",
                                     kOpSetSeen, kOpSetFlagged, kOutboxMaxAttempts),
                         email);
    if (!rows) {
        owned.unknown = true;
        return owned;
    }
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string op, ids;
        if (Status s = r.scan(op, ids); !s) return s;
        auto list = outboxDecodeIDs(ids);
        if (!list) return list.error();
        // The query admits just these two operations, so whatever is not a seen job is a flagged
        // one.
        auto& into = op == kOpSetSeen ? owned.seen : owned.flagged;
        into.insert(list->begin(), list->end());
        return Status::Ok();
    });
    if (!st) owned.unknown = true;
    return owned;
}

// Returns the current mappings in the order of the given ids, and by mailbox name within one
// message. For ids 9, 4, 9 the result has the mappings of 9, for example Archive and then INBOX,
// followed by those of 4. A message with no current mapping adds nothing.
Result<std::vector<OutboxMapping>> GetCurrentOutboxMappings(sql::Pool& db, std::string_view email,
                                                            std::span<const int64_t> messageIDs) {
    // Each id once, in its first place: a repeated id would otherwise repeat its mappings.
    std::vector<int64_t> ids;
    ids.reserve(messageIDs.size());
    {
        std::unordered_map<int64_t, bool> seen;
        for (int64_t id : messageIDs)
            if (seen.emplace(id, true).second) ids.push_back(id);
    }
    std::vector<OutboxMapping> found;
    // Queried in chunks so that one statement does not have to carry a placeholder for each id of
    // a long list. Rows arrive in no set order, which is why they are sorted afterwards.
    Status st = detail::forEachIdChunk(std::span<const int64_t>(ids), [&](std::span<const int64_t> chunk) -> Status {
        auto rows = db.queryArgs(fmt::format("SELECT message_id, mailbox, uid FROM message_mailboxes "
                                             "WHERE email = ? AND is_current = TRUE AND message_id IN ({})",
                                             detail::placeholders(chunk.size())),
                                 detail::argsWithIds({email}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) -> Status {
            OutboxMapping m;
            std::optional<int64_t> uid;
            if (Status s = r.scan(m.MessageID, m.Mailbox, uid); !s) return s;
            // A mapping whose UID is NULL is still returned, with 0 in its place.
            m.UID = uid.value_or(0);
            found.push_back(std::move(m));
            return Status::Ok();
        });
    });
    if (!st) return st.error();
    // Back into the order of the list.
    std::unordered_map<int64_t, std::vector<size_t>> byID;
    // Holds positions in `found` rather than copies, so sorting moves only indexes.
    for (size_t i = 0; i < found.size(); ++i) byID[found[i].MessageID].push_back(i);
    for (auto& [id, idx] : byID)
        std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return found[a].Mailbox < found[b].Mailbox; });
    std::vector<OutboxMapping> out;
    out.reserve(found.size());
    for (int64_t id : ids) {
        auto it = byID.find(id);
        if (it == byID.end()) continue;
        for (size_t i : it->second) out.push_back(found[i]);
    }
    return out;
}

// The parameter is matched against the row's id, while the message_id column is a text value that
// goes into the result. No such row gives an empty optional, which differs from a row whose fields
// are NULL: that one gives empty strings.
Result<std::optional<OutboxMessageIdentity>> GetOutboxMessageIdentity(sql::Pool& db, std::string_view email,
                                                                      int64_t messageID) {
    auto rows = db.query("SELECT message_id, from_address, subject, date FROM messages WHERE email = ? AND id = ?",
                         email, messageID);
    if (!rows) return rows.error();
    std::optional<OutboxMessageIdentity> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::optional<std::string> mid, from, subject;
        OutboxMessageIdentity who;
        if (Status s = r.scan(mid, from, subject, who.Date); !s) return s;
        who.MessageID = mid.value_or("");
        who.FromAddress = from.value_or("");
        who.Subject = subject.value_or("");
        out = std::move(who);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

namespace {

// The account's jobs that `which` selects, with their last error.
Result<std::vector<FailedOutboxJob>> outboxFailedJobs(sql::Pool& db, std::string_view email, std::string_view which,
                                                      int limit) {
    // `which` becomes part of the SQL text, so it may hold only conditions built from constants,
    // as both callers do. The parentheses keep an OR inside it from reaching past the account
    // condition. A negative limit is raised to 0 and gives no rows, because SQLite reads a
    // negative LIMIT as no limit. The newest jobs come first.
    auto rows = db.query(fmt::format("SELECT id, op, error FROM imap_outbox WHERE email = ? AND ({}) "
                                     "ORDER BY id DESC LIMIT {}",
                                     which, std::max(limit, 0)),
                         email);
    if (!rows) return rows.error();
    std::vector<FailedOutboxJob> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        FailedOutboxJob j;
        std::optional<std::string> err;
        if (Status s = r.scan(j.ID, j.Op, err); !s) return s;
        j.Error = err.value_or("");
        out.push_back(std::move(j));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

}  // namespace

// Covers jobs that used up their attempts as well as those MarkOutboxFailedForGood set to the
// limit.
Result<std::vector<FailedOutboxJob>> GetFailedOutboxJobs(sql::Pool& db, std::string_view email, int limit) {
    return outboxFailedJobs(db, email, fmt::format("status = 'failed' AND retries >= {}", kOutboxMaxAttempts), limit);
}

// Together with GetFailedOutboxJobs this splits the failed jobs at kOutboxMaxAttempts, so a failed
// job is in one list or the other. A job on its first attempt has no retries yet and is left out.
Result<std::vector<FailedOutboxJob>> GetRetryingOutboxJobs(sql::Pool& db, std::string_view email, int limit) {
    // A job being tried again keeps the error of its last attempt until it ends.
    return outboxFailedJobs(db, email,
                            fmt::format("(status = 'failed' AND retries < {}) OR "
                                        "(status = 'processing' AND retries > 0 AND error IS NOT NULL)",
                                        kOutboxMaxAttempts),
                            limit);
}

// Includes jobs that failed for good, unlike HasPendingMoveOps, since anything but done counts
// here. Jobs of the same account are merged into one set. An unreadable list fails the whole call,
// so the caller does not get a result with messages missing.
Result<std::unordered_map<std::string, std::unordered_set<int64_t>>> GetUnfinishedArchiveJobMessages(sql::Pool& db) {
    auto rows =
        db.query("SELECT email, message_ids FROM imap_outbox WHERE op = ? AND status <> 'done'", kOpMoveToArchive);
    if (!rows) return rows.error();
    std::unordered_map<std::string, std::unordered_set<int64_t>> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string email, ids;
        if (Status s = r.scan(email, ids); !s) return s;
        auto list = outboxDecodeIDs(ids);
        if (!list) return list.error();
        out[email].insert(list->begin(), list->end());
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Finds which of the ids have no row left in the account's messages, each once and in first-seen
// order. For 5, 8, 5, 2 with only 8 present, the result is 5, 2.
Result<std::vector<int64_t>> GetOutboxMessagesGone(sql::Pool& db, std::string_view email,
                                                   std::span<const int64_t> messageIDs) {
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    for (int64_t id : messageIDs)
        if (seen.insert(id).second) ids.push_back(id);
    std::unordered_set<int64_t> present;
    Status st = detail::forEachIdChunk(std::span<const int64_t>(ids), [&](std::span<const int64_t> chunk) -> Status {
        auto rows = db.queryArgs(
            fmt::format("SELECT id FROM messages WHERE email = ? AND id IN ({})", detail::placeholders(chunk.size())),
            detail::argsWithIds({email}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) -> Status {
            int64_t id = 0;
            if (Status s = r.scan(id); !s) return s;
            present.insert(id);
            return Status::Ok();
        });
    });
    // An id that was not read would look gone, so any failed chunk ends the call before the
    // comparison.
    if (!st) return st.error();
    std::vector<int64_t> gone;
    for (int64_t id : ids)
        if (!present.count(id)) gone.push_back(id);
    return gone;
}

}  // namespace qv::store
