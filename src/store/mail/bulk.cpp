/*
 * Builds each bulk statement from a fixed SQL prefix and a placeholder list sized to the current
 * chunk, with the account's email bound beside the ids so that foreign ids match nothing. Writers
 * open a transaction with sql::withTx and hand it to bulkExecForIds; readers go to the pool
 * through detail::queryIDs. Calls that take a label slug resolve it to an id first. EmptyTrash and
 * PurgeMessages both end in bulkPurgeTx, where attachments must be released before the messages
 * rows go.
 */
#include "store/mail/bulk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "sql/pool.hpp"
#include "store/id_lists.hpp"
#include "store/mail/attachments.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "util/text.hpp"

namespace qv::store {

namespace {

// Runs `prefix` + "(?, …)" once per chunk, with `head` bound before the ids.
Status bulkExecForIds(sql::Tx& tx, std::string_view prefix, const std::vector<sql::Value>& head,
                      std::span<const int64_t> ids) {
    // The order of `head` must follow the placeholders in `prefix`, since the ids are bound last:
    // {read, email} with ids 4 and 9 binds read, email, 4, 9. Only the surrounding transaction can
    // undo chunks that already ran, so an error has to travel back to the withTx lambda.
    return detail::forEachIdChunk(ids, [&](std::span<const int64_t> chunk) -> Status {
        auto r = tx.execArgs(fmt::format("{}({})", prefix, detail::placeholders(chunk.size())),
                             detail::argsWithIds(head, chunk));
        if (!r) return r.error();
        return Status::Ok();
    });
}

// Which of the listed ids are messages of the account.
Result<std::vector<int64_t>> bulkOwnedIDs(sql::Tx& tx, std::string_view email, std::span<const int64_t> ids) {
    // An IN list matches a row once, so an id repeated within a chunk is collected once; unknown
    // and foreign ids drop out without an error.
    std::vector<int64_t> owned;
    Status st = detail::forEachIdChunk(ids, [&](std::span<const int64_t> chunk) -> Status {
        auto rows = tx.queryArgs(
            fmt::format("SELECT id FROM messages WHERE email = ? AND id IN ({})", detail::placeholders(chunk.size())),
            detail::argsWithIds({email}, chunk));
        if (!rows) return rows.error();
        return rows->each([&](const sql::Rows& r) -> Status {
            int64_t id = 0;
            if (Status s = r.readInto(0, id); !s) return s;
            owned.push_back(id);
            return Status::Ok();
        });
    });
    if (!st) return st.error();
    return owned;
}

// Removes the listed messages of the account from every mail table, inside `tx`. Attachment
// links and rows are touched only for messages the account owns.
Status bulkPurgeTx(sql::Tx& tx, std::string_view email, std::span<const int64_t> ids) {
    // releaseAttachmentsTx expects only messages of the account, so it cannot be given the raw
    // list. The plain deletes can, because each has its own email condition.
    auto owned = bulkOwnedIDs(tx, email, ids);
    if (!owned) return owned.error();
    const std::vector<sql::Value> acct{email};
    for (std::string_view prefix : {"DELETE FROM message_labels WHERE email = ? AND message_id IN ",
                                    "DELETE FROM message_flags WHERE email = ? AND message_id IN ",
                                    "DELETE FROM message_mailboxes WHERE email = ? AND message_id IN "}) {
        if (Status st = bulkExecForIds(tx, prefix, acct, ids); !st) return st;
    }
    // Runs while the messages still exist and takes the whole list at once, so that no message
    // about to be purged counts as a remaining one. If message 5 owns a row that message 8 also
    // links to, purging 5 hands the row to 8, while purging both deletes it.
    if (Status st = detail::releaseAttachmentsTx(tx, email, *owned); !st) return st;
    // The messages rows go last, after the rows that refer to them by message_id.
    for (std::string_view prefix : {"DELETE FROM spam_scores WHERE email = ? AND message_id IN ",
                                    "DELETE FROM spam_learning WHERE email = ? AND message_id IN ",
                                    "DELETE FROM messages WHERE email = ? AND id IN "}) {
        if (Status st = bulkExecForIds(tx, prefix, acct, ids); !st) return st;
    }
    return Status::Ok();
}

std::string bulkInboxDelete() { return std::string(detail::kDeleteInboxLinksWhereId) + "IN "; }
// Callers bind the label id first and the email second.
std::string bulkLinkOwned() { return std::string(detail::kLinkOwnedWhereId) + "IN "; }

}  // namespace

Result<int64_t> CountOwnedMessageIDs(sql::Pool& db, std::string_view email, std::span<const int64_t> ids,
                                     std::optional<int64_t> labelID) {
    if (ids.empty()) return int64_t{0};
    // A label of another account gives 0 even when every message is owned, in line with
    // BulkAddLabel, which would link nothing.
    if (labelID) {
        auto own = detail::queryIDs(db, "SELECT id FROM labels WHERE id = ? AND email = ?",
                                    std::vector<sql::Value>{*labelID, email});
        if (!own) return own.error();
        if (own->empty()) return int64_t{0};
    }
    // The queries run on a sorted copy without repeats, since std::unique drops only adjacent
    // duplicates; the caller's list stays intact for the final count.
    std::vector<int64_t> distinct(ids.begin(), ids.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::set<int64_t> owned;
    Status st = detail::forEachIdChunk(distinct, [&](std::span<const int64_t> chunk) -> Status {
        auto got = detail::queryIDs(
            db,
            fmt::format("SELECT id FROM messages WHERE email = ? AND id IN ({})", detail::placeholders(chunk.size())),
            detail::argsWithIds({email}, chunk));
        if (!got) return got.error();
        owned.insert(got->begin(), got->end());
        return Status::Ok();
    });
    if (!st) return st.error();
    // Counts over the original list so that repeats weigh in: for {7, 7, 9} with 9 foreign,
    // `owned` is {7} and the result is 2.
    return static_cast<int64_t>(std::count_if(ids.begin(), ids.end(), [&](int64_t id) { return owned.count(id) > 0; }));
}

Status BulkArchiveMessages(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    if (ids.empty()) return Status::Ok();
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        const std::vector<sql::Value> acct{email};
        if (Status st = bulkExecForIds(
                tx, "UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND message_id IN ", acct, ids);
            !st)
            return st;
        // These archives are newer than the server's INBOX copies: enforcement may file them.
        if (Status st = bulkExecForIds(tx,
                                       "UPDATE message_mailboxes SET inbox_exempt = FALSE WHERE email = ? "
                                       "AND mailbox = 'INBOX' AND message_id IN ",
                                       acct, ids);
            !st)
            return st;
        // Shares the transaction with the two updates, so a message cannot be left flagged as
        // archived with its inbox link still there.
        return bulkExecForIds(tx, bulkInboxDelete(), acct, ids);
    });
}

Status BulkDeleteMessages(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    if (ids.empty()) return Status::Ok();
    std::optional<int64_t> trashID;
    // Resolved before the transaction opens, because GetLabelBySlug works on the pool and not on a
    // Tx; the lambda needs just the id.
    if (auto trash = GetLabelBySlug(db, email, "trash"); trash && *trash) trashID = (*trash)->ID;
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // The messages rows stay in place here; they are removed only by EmptyTrash or
        // PurgeMessages.
        if (Status st = bulkExecForIds(tx, bulkInboxDelete(), {email}, ids); !st) return st;
        if (!trashID) return Status::Ok();
        return bulkExecForIds(tx, bulkLinkOwned(), {*trashID, email}, ids);
    });
}

Status BulkMarkRead(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, bool read) {
    if (ids.empty()) return Status::Ok();
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // `read` comes before the email because SET precedes WHERE in the statement.
        return bulkExecForIds(tx, "UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id IN ",
                              {read, email}, ids);
    });
}

Status BulkAddLabel(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, int64_t labelID) {
    if (ids.empty()) return Status::Ok();
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        return bulkExecForIds(tx, bulkLinkOwned(), {labelID, email}, ids);
    });
}

Status BulkRemoveLabel(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, int64_t labelID) {
    if (ids.empty()) return Status::Ok();
    return sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // Here the email is bound before the label id, the reverse of the linking statement. A
        // message without the label matches no row, which is not an error.
        return bulkExecForIds(tx, "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ",
                              {email, labelID}, ids);
    });
}

Status MarkAllReadInLabel(sql::Pool& db, std::string_view email, std::string_view slug, bool read) {
    auto label = GetLabelBySlug(db, email, slug);
    if (!label || !*label) return labelNotFound(slug);
    // The subquery selects the messages inside the database, so there is no id list to chunk and
    // one statement covers the whole label. The email is bound twice, once for each table.
    auto r = db.exec(
        "UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id IN "
        "(SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?)",
        read, email, email, (*label)->ID);
    if (!r) return r.error();
    return Status::Ok();
}

Result<std::vector<int64_t>> GetLabelMessageIDsByRead(sql::Pool& db, std::string_view email, std::string_view slug,
                                                      bool read) {
    auto label = GetLabelBySlug(db, email, slug);
    // A failed lookup keeps its own error; only a label that is really absent becomes "label not
    // found".
    if (!label) return label.error();
    if (!*label) return labelNotFound(slug);
    const sql::Value args[] = {email, email, (*label)->ID, read};
    return detail::queryIDs(
        db,
        "SELECT mf.message_id FROM message_flags mf JOIN message_labels ml ON ml.message_id = "
        "mf.message_id AND ml.email = mf.email WHERE mf.email = ? AND ml.email = ? AND ml.label_id = ? "
        "AND mf.is_read = ? ORDER BY mf.message_id",
        args);
}

Result<std::vector<int64_t>> GetTrashMessageIDs(sql::Pool& db, std::string_view email) {
    auto subtree = labelSubtreeIDs(db, email, "trash");
    if (!subtree || subtree->empty()) return std::vector<int64_t>{};
    // DISTINCT matters because a message may be linked both to trash and to a label below it, and
    // would then be listed once per link.
    return detail::queryIDs(db,
                            fmt::format("SELECT DISTINCT ml.message_id FROM message_labels ml WHERE ml.email = ? "
                                        "AND ml.label_id IN ({})",
                                        detail::placeholders(subtree->size())),
                            detail::argsWithIds({email}, *subtree));
}

Result<std::vector<int64_t>> GetSpamMessageIDs(sql::Pool& db, std::string_view email) {
    auto label = GetLabelBySlug(db, email, "spam");
    if (!label || !*label) return std::vector<int64_t>{};
    const sql::Value args[] = {email, (*label)->ID};
    return detail::queryIDs(db, "SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?", args);
}

Result<std::vector<int64_t>> GetAllMessageIDsByLabel(sql::Pool& db, std::string_view email, std::string_view slug) {
    // The inner join leaves out a message that has no message_flags row. The starred filter is
    // appended to this text, so it must end inside the WHERE clause.
    constexpr std::string_view kFlagsJoin =
        "SELECT m.id FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email "
        "WHERE m.email = ?";
    const sql::Value acct[] = {email};
    // The two built-in slugs are tested before the label lookup, so a stored label with the same
    // slug is never consulted.
    if (slug == "starred")
        return detail::queryIDs(db, std::string(kFlagsJoin) + " AND mf.is_starred = TRUE AND mf.is_archived = FALSE",
                                acct);
    if (slug == "all-mail") return detail::queryIDs(db, kFlagsJoin, acct);
    auto label = GetLabelBySlug(db, email, slug);
    if (!label || !*label) return std::vector<int64_t>{};
    const sql::Value args[] = {email, (*label)->ID};
    // No flag is filtered on; the join only requires that a flags row exists, which
    // GetSpamMessageIDs does not ask for.
    return detail::queryIDs(
        db,
        "SELECT ml.message_id FROM message_labels ml JOIN message_flags mf "
        "ON mf.message_id = ml.message_id AND mf.email = ml.email WHERE ml.email = ? AND ml.label_id = ?",
        args);
}

Result<std::vector<int64_t>> EmptyTrash(sql::Pool& db, std::string_view email) {
    auto subtree = labelSubtreeIDs(db, email, "trash");
    if (!subtree) return subtree.error();
    if (subtree->empty()) return std::vector<int64_t>{};
    // Collected before the transaction, because the list is derived from the label rows and links
    // that the transaction deletes.
    auto ids = GetTrashMessageIDs(db, email);
    if (!ids) return ids.error();
    // Relies on labelSubtreeIDs putting the trash label first: {3, 10, 11} leaves 10 and 11. The
    // empty check above keeps subspan(1) within range.
    const std::span<const int64_t> below = std::span<const int64_t>(*subtree).subspan(1);
    Status st = sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // Never the trash label itself (not in `below`), never a system label.
        if (Status s = bulkExecForIds(tx, "DELETE FROM labels WHERE email = ? AND is_system = FALSE AND id IN ",
                                      {email}, below);
            !s)
            return s;
        // Labels below trash are deleted even when no message is linked to any of them.
        if (ids->empty()) return Status::Ok();
        return bulkPurgeTx(tx, email, *ids);
    });
    if (!st) return st.error();
    return ids;
}

Result<std::vector<int64_t>> GetE2ESeedMessageIDs(sql::Pool& db, std::string_view email) {
    // Both sides are lowered, so the pattern becomes "[e2e-auto]%". The prefix contains neither %
    // nor _, so only the appended % acts as a wildcard. The sender must also be the account
    // itself, which keeps out similar subjects from others.
    const sql::Value args[] = {email, text::toLowerASCII(kE2ESeedPrefix) + "%", email};
    return detail::queryIDs(db,
                            "SELECT id FROM messages WHERE email = ? AND LOWER(subject) LIKE ? "
                            "AND LOWER(from_address) = LOWER(?)",
                            args);
}

Status PurgeMessages(sql::Pool& db, std::string_view email, std::span<const int64_t> ids) {
    if (ids.empty()) return Status::Ok();
    // Ids that are not the account's are skipped without an error, so success does not mean that
    // every listed id existed.
    return sql::withTx(db, [&](sql::Tx& tx) -> Status { return bulkPurgeTx(tx, email, ids); });
}

}  // namespace qv::store
