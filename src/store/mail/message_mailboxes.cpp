/*
 * Keeps the table that ties a message to the server mailboxes holding it, and answers lookups on
 * it. Calls meet only in the table's columns: upserts set uid and is_current, demotions clear
 * is_current and leave the row, and the two server flag columns stay bound to the uid they were
 * read under. inbox_exempt is a separate mark on INBOX rows that decides what GetExemptINBOXUIDs
 * returns. Id and UID lists are cut into batches to bound the size of a statement, except in
 * DemoteMailboxMappings, and results are gathered in memory before they are returned.
 */
#include "store/mail/message_mailboxes.hpp"

#include <algorithm>
#include <cstdint>

#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "store/exec_status.hpp"
#include "store/id_lists.hpp"
#include "store/mail/imap_outbox.hpp"

namespace qv::store {

namespace {

// Takes the query's Result as it is, so a caller can pass db.query(...) straight in and a failed
// query comes back as this function's own error. A row that fails to scan ends the walk, and the
// rows read before it are dropped with it.
Result<std::vector<MessageMailbox>> mappingScanAll(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<MessageMailbox> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        MessageMailbox m;
        // The uid column can be NULL, which a plain int64_t could not tell apart. NULL becomes 0,
        // the same value that stands for an unknown UID elsewhere, so callers need one test only.
        std::optional<int64_t> uid;
        if (Status s = r.scan(m.Mailbox, uid); !s) return s;
        m.UID = uid.value_or(0);
        out.push_back(std::move(m));
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// The one number column of each row.
Result<std::vector<int64_t>> mappingScanNumbers(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        // A plain integer is enough here because both callers select uid with "uid > 0", a
        // condition that NULL never meets.
        int64_t n = 0;
        if (Status s = r.scan(n); !s) return s;
        out.push_back(n);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// The ids a statement selects for the listed ones, kInboxDemoteBatch per statement: `head`, the
// batch's IN list, `tail`; its arguments are the email and then the batch.
Result<std::vector<int64_t>> selectIDsInBatches(sql::Pool& db, std::string_view email, std::span<const int64_t> ids,
                                                std::string_view head, std::string_view tail) {
    // An empty id list skips the loop and gives an empty result without touching the database.
    // Batches are independent, so an id listed twice in different batches can come back twice,
    // while a repeat inside one batch only repeats a value in its IN list.
    std::vector<int64_t> out;
    for (size_t pos = 0; pos < ids.size(); pos += kInboxDemoteBatch) {
        // With 1200 ids the positions are 0, 500 and 1000 and the batches hold 500, 500 and 200
        // ids. The min keeps the last span inside the list.
        const auto batch = ids.subspan(pos, std::min(kInboxDemoteBatch, ids.size() - pos));
        // `head` has to end with the opening "IN (" and `tail` has to begin with its closing
        // bracket. The email is bound before the ids, so `head` needs exactly one placeholder of
        // its own and `tail` must have none.
        const std::string query = std::string(head) + detail::placeholders(batch.size()) + std::string(tail);
        auto rows = db.queryArgs(query, detail::argsWithIds({email}, batch));
        if (!rows) return rows.error();
        Status st = rows->each([&](const sql::Rows& r) -> Status {
            int64_t id = 0;
            if (Status s = r.scan(id); !s) return s;
            out.push_back(id);
            return Status::Ok();
        });
        if (!st) return st.error();
    }
    return out;
}

}  // namespace

// The flags kept for a place belong to its UID: a new UID starts with none (the server's
// columns come before uid, so they compare against the old UID on both engines).
constexpr std::string_view kPlaceInsert =
    "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES ";
// is_current is written as a literal, so a row takes four arguments. The count reserved and filled
// in InsertMessageMailboxes has to change together with this text.
constexpr std::string_view kPlaceRow = "(?, ?, ?, ?, TRUE)";
// Example: a row holds uid 7 with server_seen TRUE. An upsert with uid 7 keeps TRUE, while one
// with uid 9 sets the flag to NULL and then stores 9. Were uid assigned first, MySQL would compare
// the new uid with itself and keep the old flags. A stored NULL uid equals nothing, so it takes
// the ELSE branch too.
constexpr std::string_view kPlaceUpsert =
    " ON DUPLICATE KEY UPDATE "
    "server_seen = CASE WHEN uid = VALUES(uid) THEN server_seen ELSE NULL END, "
    "server_flagged = CASE WHEN uid = VALUES(uid) THEN server_flagged ELSE NULL END, "
    "uid = VALUES(uid), is_current = TRUE";

// The statement text never varies, so it is joined once, on the first call, and reused after that.
Status InsertMessageMailbox(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                            int64_t uid) {
    static const std::string query = std::string(kPlaceInsert) + std::string(kPlaceRow) + std::string(kPlaceUpsert);
    return detail::execStatus(db.exec(query, email, messageID, mailbox, uid));
}

// Builds one INSERT per batch by repeating the row template: 600 rows become statements of 250,
// 250 and 100 rows with 1000, 1000 and 400 arguments. An empty span runs nothing. On a failure the
// function returns at once, and what becomes of the batches already written is up to the owner of
// the transaction.
Status InsertMessageMailboxes(sql::Tx& tx, std::string_view email, std::span<const MessageMailboxRow> rows) {
    for (size_t pos = 0; pos < rows.size(); pos += kMailboxRowsPerInsert) {
        const auto batch = rows.subspan(pos, std::min(kMailboxRowsPerInsert, rows.size() - pos));
        std::string query(kPlaceInsert);
        std::vector<sql::Value> args;
        args.reserve(batch.size() * 4);
        for (size_t i = 0; i < batch.size(); ++i) {
            query.append(i ? ", " : "").append(kPlaceRow);
            // The order email, message id, mailbox, uid must follow the column list in
            // kPlaceInsert, since the placeholders are matched by position alone.
            args.emplace_back(email);
            args.emplace_back(batch[i].MessageID);
            args.emplace_back(batch[i].Mailbox);
            args.emplace_back(batch[i].UID);
        }
        query.append(kPlaceUpsert);
        if (Status st = detail::execStatus(tx.execArgs(query, args)); !st) return st;
    }
    return Status::Ok();
}

// The two flags are settled separately. If the row has this uid with server_seen FALSE and
// server_flagged NULL, a read of seen and flagged leaves server_seen FALSE but fills
// server_flagged with TRUE. If the row has another uid, both take the values just read. As in
// kPlaceUpsert, uid is assigned last so that the comparisons still see the old one.
Status InsertMessageMailboxSeen(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox,
                                int64_t uid, bool seen, bool flagged) {
    return detail::execStatus(db.exec(
        "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current, server_seen, server_flagged) "
        "VALUES (?, ?, ?, ?, TRUE, ?, ?) ON DUPLICATE KEY UPDATE "
        "server_seen = CASE WHEN uid = VALUES(uid) AND server_seen IS NOT NULL THEN server_seen "
        "ELSE VALUES(server_seen) END, "
        "server_flagged = CASE WHEN uid = VALUES(uid) AND server_flagged IS NOT NULL THEN server_flagged "
        "ELSE VALUES(server_flagged) END, "
        "uid = VALUES(uid), is_current = TRUE",
        email, messageID, mailbox, uid, seen, flagged));
}

// Overwrites whatever was kept before, unlike KeepServerFlagsWhereEmpty, and leaves the other
// flag's column alone. A failing batch ends the call, with the batches before it already applied.
Status KeepServerFlag(sql::Pool& db, std::string_view email, std::string_view mailbox, ServerFlag flag, bool value,
                      std::span<const int64_t> uids) {
    // A column name cannot be bound as a parameter, so it is spliced into the text. It can only be
    // one of these two literals.
    const std::string column = flag == ServerFlag::Seen ? "server_seen" : "server_flagged";
    for (size_t pos = 0; pos < uids.size(); pos += kInboxDemoteBatch) {
        const auto batch = uids.subspan(pos, std::min(kInboxDemoteBatch, uids.size() - pos));
        // The value comes first because the SET clause stands before the WHERE clause in the
        // statement.
        const auto args = detail::argsWithIds({value, email, mailbox}, batch);
        const std::string query = "UPDATE message_mailboxes SET " + column + " = ? WHERE email = ? AND mailbox = ? " +
                                  "AND is_current = TRUE AND uid IN (" + detail::placeholders(batch.size()) + ")";
        if (Status st = detail::execStatus(db.execArgs(query, args)); !st) return st;
    }
    return Status::Ok();
}

// One missing flag is enough for a UID to be listed, so a place may be returned although its other
// flag is kept. KeepServerFlagsWhereEmpty then fills just the missing one.
Result<std::vector<int64_t>> GetUIDsWithoutServerFlags(sql::Pool& db, std::string_view email,
                                                       std::string_view mailbox) {
    return mappingScanNumbers(
        db.query("SELECT uid FROM message_mailboxes WHERE email = ? AND mailbox = ? AND is_current = TRUE AND uid > 0 "
                 "AND (server_seen IS NULL OR server_flagged IS NULL)",
                 email, mailbox));
}

// One pair of flag values goes to all the UIDs of a call, so a caller has to group UIDs by their
// flags first: those seen and not flagged in one call, those seen and flagged in another.
Status KeepServerFlagsWhereEmpty(sql::Pool& db, std::string_view email, std::string_view mailbox, bool seen,
                                 bool flagged, std::span<const int64_t> uids) {
    for (size_t pos = 0; pos < uids.size(); pos += kInboxDemoteBatch) {
        const auto batch = uids.subspan(pos, std::min(kInboxDemoteBatch, uids.size() - pos));
        // COALESCE works per column: with server_seen FALSE and server_flagged NULL in the row, a
        // call with TRUE and TRUE leaves FALSE and stores TRUE.
        const std::string query =
            "UPDATE message_mailboxes SET server_seen = COALESCE(server_seen, ?), "
            "server_flagged = COALESCE(server_flagged, ?) WHERE email = ? AND mailbox = ? AND is_current = TRUE "
            "AND uid IN (" +
            detail::placeholders(batch.size()) + ")";
        if (Status st =
                detail::execStatus(db.execArgs(query, detail::argsWithIds({seen, flagged, email, mailbox}, batch)));
            !st)
            return st;
    }
    return Status::Ok();
}

// Does not look at is_current, so a demoted INBOX row is marked as well. A message without an
// INBOX row matches nothing, and no row is created for it. ArchiveMessage is what sets the mark
// back to FALSE.
Status MarkInboxExempt(sql::Pool& db, std::string_view email, int64_t messageID) {
    return detail::execStatus(
        db.exec("UPDATE message_mailboxes SET inbox_exempt = TRUE WHERE email = ? AND message_id = ? AND mailbox = ?",
                email, messageID, kINBOX));
}

// Works across all accounts in three steps: read the unfinished archive jobs, collect the INBOX
// places to mark, then mark them by row id in batches. If a batch fails, the earlier ones stay
// marked; a repeated call skips those, because it selects only rows with inbox_exempt FALSE.
Result<int64_t> MarkWithheldInboxCopiesExempt(sql::Pool& db) {
    // An archive here that has not reached the server yet is what enforcement is for.
    auto archiving = GetUnfinishedArchiveJobMessages(db);
    if (!archiving) return archiving.error().wrap("read archive jobs");
    // "In the inbox here" is decided by labels: NOT EXISTS leaves the messages that have no link
    // to a label with the slug 'inbox'. The email is part of the match, so links of another
    // account do not count.
    auto rows = db.query(
        "SELECT mm.id, mm.email, mm.message_id FROM message_mailboxes mm WHERE mm.mailbox = ? AND mm.is_current = TRUE "
        "AND mm.inbox_exempt = FALSE AND NOT EXISTS (SELECT 1 FROM message_labels ml JOIN labels l ON l.id = "
        "ml.label_id WHERE ml.email = mm.email AND ml.message_id = mm.message_id AND l.slug = 'inbox')",
        kINBOX);
    if (!rows) return rows.error().wrap("read inbox copies");
    std::vector<int64_t> places;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        int64_t id = 0, messageID = 0;
        std::string email;
        if (Status s = r.scan(id, email, messageID); !s) return s;
        // Jobs are looked up by account first and then by message id. Such a place is passed over,
        // not treated as an error, so the walk goes on and the place stays open to enforcement.
        if (auto it = archiving->find(email); it != archiving->end() && it->second.count(messageID))
            return Status::Ok();
        places.push_back(id);
        return Status::Ok();
    });
    if (!st) return st.error().wrap("read inbox copies");
    for (size_t pos = 0; pos < places.size(); pos += kInboxDemoteBatch) {
        const auto batch =
            std::span<const int64_t>(places).subspan(pos, std::min(kInboxDemoteBatch, places.size() - pos));
        const std::string query =
            "UPDATE message_mailboxes SET inbox_exempt = TRUE WHERE id IN (" + detail::placeholders(batch.size()) + ")";
        // The statement has no parameters besides the row ids, hence the empty leading list.
        if (Status up = detail::execStatus(db.execArgs(query, detail::argsWithIds({}, batch))); !up)
            return up.error().wrap("mark inbox copies");
    }
    return static_cast<int64_t>(places.size());
}

// Places with an unknown UID are left out even when they are exempt, so the result holds only UIDs
// that can be compared with those of the server.
Result<std::vector<int64_t>> GetExemptINBOXUIDs(sql::Pool& db, std::string_view email) {
    return mappingScanNumbers(
        db.query("SELECT uid FROM message_mailboxes WHERE email = ? AND mailbox = ? AND is_current = TRUE AND "
                 "inbox_exempt = TRUE AND uid > 0",
                 email, kINBOX));
}

// For when the mailbox is known to hold the message but the UID is not known. The update part does
// not name uid, so a UID learned earlier is not overwritten with 0, and the server flags kept for
// it remain valid.
Status MarkMailboxMappingCurrent(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox) {
    return detail::execStatus(
        db.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, 0, TRUE) "
                "ON DUPLICATE KEY UPDATE is_current = TRUE",
                email, messageID, mailbox));
}

// Only is_current changes; the demoted rows keep their UIDs. The row for `keep` is neither created
// nor made current here, so that takes a separate call such as MarkMailboxMappingCurrent.
Status DemoteOtherMailboxMappings(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view keep) {
    return detail::execStatus(
        db.exec("UPDATE message_mailboxes SET is_current = FALSE "
                "WHERE email = ? AND message_id = ? AND mailbox <> ? AND is_current = TRUE",
                email, messageID, keep));
}

Status DemoteMailboxMappings(sql::Pool& db, std::string_view email, std::string_view mailbox,
                             std::span<const int64_t> uids) {
    // An empty list would produce "IN ()", which MySQL rejects as a syntax error.
    if (uids.empty()) return Status::Ok();
    // The whole list goes into one statement, so the caller decides how large it gets.
    const std::string query =
        "UPDATE message_mailboxes SET is_current = FALSE WHERE email = ? AND mailbox = ? AND uid IN (" +
        detail::placeholders(uids.size()) + ")";
    return detail::execStatus(db.execArgs(query, detail::argsWithIds({email, mailbox}, uids)));
}

// A row that exists but was demoted counts as not found; IsMessageMailboxMapped is the test that
// accepts it.
std::pair<bool, Status> IsMessageMailboxCurrent(sql::Pool& db, std::string_view email, int64_t messageID,
                                                std::string_view mailbox) {
    return detail::foundRow(db.queryRow(
        "SELECT 1 FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ? AND is_current = TRUE "
        "LIMIT 1",
        email, messageID, mailbox));
}

Result<std::optional<MessageMailboxPlace>> GetMessageMailboxPlace(sql::Pool& db, std::string_view email,
                                                                  int64_t messageID, std::string_view mailbox) {
    auto rows =
        db.query("SELECT uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ?",
                 email, messageID, mailbox);
    if (!rows) return rows.error();
    std::optional<MessageMailboxPlace> out;
    // The callback overwrites `out`, so no row leaves it empty, and if several rows matched, the
    // last one read would be returned.
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::optional<int64_t> uid;
        MessageMailboxPlace p;
        if (Status s = r.scan(uid, p.IsCurrent); !s) return s;
        p.UID = uid.value_or(0);
        out = p;
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

std::pair<bool, Status> IsMessageMailboxMapped(sql::Pool& db, std::string_view email, int64_t messageID,
                                               std::string_view mailbox) {
    return detail::foundRow(
        db.queryRow("SELECT 1 FROM message_mailboxes WHERE email = ? AND message_id = ? AND mailbox = ? LIMIT 1", email,
                    messageID, mailbox));
}

Result<std::vector<MessageMailbox>> GetMessageMailboxes(sql::Pool& db, std::string_view email, int64_t messageID) {
    return mappingScanAll(
        db.query("SELECT mailbox, uid FROM message_mailboxes WHERE email = ? AND message_id = ?", email, messageID));
}

Result<std::vector<MessageMailbox>> GetMessageMailboxesOrdered(sql::Pool& db, std::string_view email,
                                                               int64_t messageID) {
    return mappingScanAll(db.query(
        "SELECT mailbox, uid FROM message_mailboxes WHERE email = ? AND message_id = ? ORDER BY id", email, messageID));
}

Result<std::optional<MessageMailbox>> GetAnyMessageMailbox(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto all = mappingScanAll(db.query(
        "SELECT mailbox, uid FROM message_mailboxes WHERE email = ? AND message_id = ? LIMIT 1", email, messageID));
    if (!all) return all.error();
    // front() on an empty vector is undefined, so a message without mappings has to leave here,
    // with an empty optional and no error.
    if (all->empty()) return std::optional<MessageMailbox>();
    return std::optional<MessageMailbox>(std::move(all->front()));
}

bool usableMapping(const MessageMailbox& m) {
    // UID 0 fails because it means unknown. 4294967295 passes and 4294967296 does not; the upper
    // limit is widened to int64_t so that the comparison stays signed.
    return !m.Mailbox.empty() && m.UID > 0 && m.UID <= static_cast<int64_t>(UINT32_MAX);
}

// Demoted rows and rows with UID 0 are counted too, so this is not the number of messages the
// mailbox holds now.
std::pair<int64_t, Status> GetMessageMailboxCount(sql::Pool& db, std::string_view email, std::string_view mailbox) {
    auto row = db.queryRow("SELECT COUNT(*) FROM message_mailboxes WHERE email = ? AND mailbox = ?", email, mailbox);
    if (!row) return {0, row.error()};
    auto n = row->int64(0);
    if (!n) return {0, n.error()};
    return {*n, Status::Ok()};
}

Result<std::vector<MessageMailboxID>> GetCurrentINBOXMappings(sql::Pool& db, std::string_view email) {
    auto rows = db.query(
        "SELECT message_id, uid FROM message_mailboxes WHERE email = ? AND mailbox = ? AND is_current = TRUE "
        "AND uid > 0",
        email, kINBOX);
    if (!rows) return rows.error();
    std::vector<MessageMailboxID> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        MessageMailboxID m;
        if (Status s = r.scan(m.MessageID, m.UID); !s) return s;
        out.push_back(m);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Selects by message id rather than by UID, so it also reaches INBOX places whose UID is unknown.
Status DemoteMessageIDsFromINBOX(sql::Pool& db, std::string_view email, std::span<const int64_t> messageIDs) {
    for (size_t pos = 0; pos < messageIDs.size(); pos += kInboxDemoteBatch) {
        const auto batch = messageIDs.subspan(pos, std::min(kInboxDemoteBatch, messageIDs.size() - pos));
        const std::string query =
            "UPDATE message_mailboxes SET is_current = FALSE WHERE email = ? AND mailbox = ? AND is_current = TRUE "
            "AND message_id IN (" +
            detail::placeholders(batch.size()) + ")";
        if (Status st = detail::execStatus(db.execArgs(query, detail::argsWithIds({email, kINBOX}, batch))); !st)
            return st;
    }
    return Status::Ok();
}

// UIDs without a current mapping are simply missing from the result, so match the entries by their
// UID and not by position. A UID repeated across two batches yields its mapping twice.
Result<std::vector<MessageMailboxID>> GetCurrentMappingsByUID(sql::Pool& db, std::string_view email,
                                                              std::string_view mailbox, std::span<const int64_t> uids) {
    std::vector<MessageMailboxID> out;
    for (size_t pos = 0; pos < uids.size(); pos += kInboxDemoteBatch) {
        const auto batch = uids.subspan(pos, std::min(kInboxDemoteBatch, uids.size() - pos));
        const std::string query =
            "SELECT message_id, uid FROM message_mailboxes WHERE email = ? AND mailbox = ? AND is_current = TRUE "
            "AND uid IN (" +
            detail::placeholders(batch.size()) + ")";
        const auto args = detail::argsWithIds({email, mailbox}, batch);
        auto rows = db.queryArgs(query, args);
        if (!rows) return rows.error();
        Status st = rows->each([&](const sql::Rows& r) -> Status {
            MessageMailboxID m;
            if (Status s = r.scan(m.MessageID, m.UID); !s) return s;
            out.push_back(m);
            return Status::Ok();
        });
        if (!st) return st.error();
    }
    return out;
}

Result<std::vector<int64_t>> GetMappedMessageIDs(sql::Pool& db, std::string_view email,
                                                 std::span<const int64_t> messageIDs) {
    // DISTINCT folds a message's several mailbox rows into one id, but only within a statement.
    return selectIDsInBatches(db, email, messageIDs,
                              "SELECT DISTINCT message_id FROM message_mailboxes WHERE email = ? AND message_id IN (",
                              ")");
}

// The uid test separates the two kinds of demoted row: one with a real UID left the mailbox in the
// normal way and keeps its label link, one with 0 or NULL loses it. Only the links go; the
// messages and the mapping rows stay.
Result<int64_t> UnlinkMailboxLabelFromGhosts(sql::Pool& db, std::string_view email, std::string_view mailbox,
                                             int64_t labelID) {
    auto r = db.exec(
        "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN (SELECT message_id FROM "
        "message_mailboxes WHERE email = ? AND mailbox = ? AND is_current = FALSE AND (uid = 0 OR uid IS NULL))",
        email, labelID, email, mailbox);
    if (!r) return r.error();
    return r->rowsAffected;
}

// The inner join drops a mapping whose message has no message_flags row. is_read and is_starred
// are the local state and the server columns the state last read, so a caller can compare the two
// sides per place; a NULL server flag stays an empty optional and is not mistaken for FALSE.
Result<std::vector<MailboxFlags>> GetCurrentMailboxFlags(sql::Pool& db, std::string_view email,
                                                         std::string_view mailbox) {
    auto rows = db.query(
        "SELECT mm.message_id, mm.uid, mf.is_read, mf.is_starred, mm.server_seen, mm.server_flagged "
        "FROM message_mailboxes mm JOIN message_flags mf ON "
        "mf.message_id = mm.message_id AND mf.email = mm.email WHERE mm.email = ? AND mm.mailbox = ? AND "
        "mm.is_current = TRUE AND mm.uid > 0",
        email, mailbox);
    if (!rows) return rows.error();
    std::vector<MailboxFlags> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        MailboxFlags f;
        if (Status s = r.scan(f.MessageID, f.UID, f.IsRead, f.IsStarred, f.ServerSeen, f.ServerFlagged); !s) return s;
        out.push_back(f);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

Result<std::vector<int64_t>> GetMessageIDsWithoutCurrentMapping(sql::Pool& db, std::string_view email,
                                                                std::span<const int64_t> messageIDs) {
    // Starts from messages and not from the mappings, so a message that never had a mapping row is
    // found too. An id that is not a message of this account is left out.
    return selectIDsInBatches(db, email, messageIDs, "SELECT m.id FROM messages m WHERE m.email = ? AND m.id IN (",
                              ") AND NOT EXISTS (SELECT 1 FROM message_mailboxes mm WHERE mm.email = m.email AND "
                              "mm.message_id = m.id AND mm.is_current = TRUE)");
}

}  // namespace qv::store
