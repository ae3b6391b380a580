/*
 * Keeps the synchronisation position of each mailbox and reads it back by account or by single
 * mailbox. Both reads go through one scan that turns NULL columns into defaults or empty
 * optionals. The ordinary upserts only move the highest UID forward; ResetMailboxUIDs starts it
 * again at 0 and clears the stored UIDs of the mailbox in the same transaction. A changed UID
 * validity therefore belongs in the reset, since the upserts would store it beside the old highest
 * UID.
 */
#include "store/mail/sync_state.hpp"

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

namespace {

// Ends inside the WHERE clause, so a narrower read can append further AND conditions; the column
// order must match syncScan.
constexpr std::string_view kSyncColumns =
    "SELECT email, mailbox, highest_uid, lowest_unsynced_uid, uid_validity, highest_modseq, last_synced_at, "
    "is_idling FROM sync_state WHERE email = ?";

Result<SyncState> syncScan(const sql::ColumnReader& r) {
    SyncState s;
    // These three fields have no empty state in SyncState, so NULL is read into optionals first
    // and folded to 0 or false below. The other nullable columns stay optional, which keeps "never
    // set" apart from a stored 0.
    std::optional<int64_t> highest, modseq;
    std::optional<bool> idling;
    if (Status st =
            r.scan(s.Email, s.Mailbox, highest, s.LowestUnsyncedUID, s.UIDValidity, modseq, s.LastSyncedAt, idling);
        !st)
        return st.error();
    s.HighestUID = highest.value_or(0);
    s.HighestModseq = modseq.value_or(0);
    s.IsIdling = idling.value_or(false);
    return s;
}

}  // namespace

Result<std::vector<SyncState>> GetSyncState(sql::Pool& db, std::string_view email) {
    auto rows = db.query(kSyncColumns, email);
    if (!rows) return rows.error();
    std::vector<SyncState> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        auto s = syncScan(r);
        if (!s) return s.error();
        out.push_back(std::move(*s));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::optional<SyncState>> GetSyncStateForMailbox(sql::Pool& db, std::string_view email,
                                                        std::string_view mailbox) {
    auto row = db.queryRow(std::string(kSyncColumns) + " AND mailbox = ?", email, mailbox);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<SyncState>();
        return row.error();
    }
    auto s = syncScan(*row);
    if (!s) return s.error();
    return std::optional<SyncState>(std::move(*s));
}

Status UpsertSyncState(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t highestUID,
                       int64_t uidValidity) {
    // With 120 stored, a given 100 leaves 120 and a given 150 stores 150. The validity and sync
    // time are overwritten either way.
    return detail::execStatus(db.exec(
        "INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity, last_synced_at) VALUES (?, ?, ?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE highest_uid = GREATEST(highest_uid, VALUES(highest_uid)), "
        "uid_validity = VALUES(uid_validity), last_synced_at = NOW()",
        email, mailbox, highestUID, uidValidity));
}

Status UpsertSyncStateFull(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t highestUID,
                           std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity) {
    // The lowest unsynced UID has no such guard: it is replaced as given, up or down, so a caller
    // passing none loses the stored value.
    return detail::execStatus(db.exec(
        "INSERT INTO sync_state (email, mailbox, highest_uid, lowest_unsynced_uid, uid_validity, last_synced_at) "
        "VALUES (?, ?, ?, ?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE highest_uid = GREATEST(highest_uid, VALUES(highest_uid)), "
        "lowest_unsynced_uid = VALUES(lowest_unsynced_uid), uid_validity = VALUES(uid_validity), "
        "last_synced_at = NOW()",
        email, mailbox, highestUID, lowestUnsyncedUID, uidValidity));
}

Status ResetMailboxUIDs(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t uidValidity) {
    // Both statements must take effect together: a new validity stored beside old UIDs would make
    // those UIDs look current, and cleared UIDs with the old position would keep a later pass from
    // starting at 0.
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        if (Status st = detail::execStatus(tx.exec(
                "UPDATE message_mailboxes SET uid = 0, is_current = FALSE, server_seen = NULL, server_flagged = NULL "
                "WHERE email = ? AND mailbox = ?",
                email, mailbox));
            !st)
            return st;
        return detail::execStatus(tx.exec(
            "INSERT INTO sync_state (email, mailbox, highest_uid, lowest_unsynced_uid, uid_validity, last_synced_at) "
            "VALUES (?, ?, 0, NULL, ?, NOW()) "
            "ON DUPLICATE KEY UPDATE highest_uid = 0, lowest_unsynced_uid = NULL, uid_validity = VALUES(uid_validity), "
            "last_synced_at = NOW()",
            email, mailbox, uidValidity));
    });
}

Status SetIdling(sql::Pool& db, std::string_view email, std::string_view mailbox, bool idling) {
    // An UPDATE rather than an upsert, so success does not prove that the mailbox has a row.
    return detail::execStatus(
        db.exec("UPDATE sync_state SET is_idling = ? WHERE email = ? AND mailbox = ?", idling, email, mailbox));
}

}  // namespace qv::store
