#include "store/mail/mailbox_labels.hpp"

#include <optional>
#include <string>

#include "sql/errors.hpp"
#include "sql/link_order.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "store/mail/messages.hpp"

namespace qv::store {

Status EnsureMailboxLabel(sql::Pool& db, std::string_view email, std::string_view name, std::string_view slug,
                          std::string_view parentSlug) {
    std::optional<int64_t> parentID;
    if (!parentSlug.empty()) {
        auto row = db.queryRow("SELECT id FROM labels WHERE email = ? AND slug = ?", email, parentSlug);
        if (row) {
            auto id = row->int64(0);
            if (!id) return id.error();
            parentID = *id;
        } else if (!row.error().is(sql::kNoRows)) {
            return row.error();
        }
    }
    if (Status st = detail::execStatus(
            db.exec("INSERT IGNORE INTO labels (email, name, slug, color, is_system, sort_order, parent_id) "
                    "VALUES (?, ?, ?, ?, FALSE, ?, ?)",
                    email, name, slug, kMailboxLabelColor, kMailboxLabelSortOrder, parentID));
        !st)
        return st;
    if (!parentID) return Status::Ok();
    // The id check keeps a folder whose parent slug equals its own from becoming its own parent.
    return detail::execStatus(db.exec(
        "UPDATE labels SET parent_id = ? WHERE email = ? AND slug = ? AND parent_id IS NULL AND name = ? AND id <> ?",
        *parentID, email, slug, name, *parentID));
}

namespace {

// On SQLite the ownership test, then a one-row insert: an INSERT … SELECT into a table with
// triggers makes SQLite build a temporary table for the selected rows, which costs more than the
// link itself (ingest links every message it stores); a write there always reads the latest rows.
// MariaDB keeps the INSERT … SELECT: its locking read sees a label another transaction has just
// committed, where a plain read in a transaction would read its older snapshot.
Status insertOwnedLink(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID) {
    if (!detail::onSQLite(db))
        return detail::execStatus(db.exec(std::string(detail::kLinkOwnedWhereId) + "= ?", labelID, email, messageID));
    auto [owned, st] = detail::foundRow(db.queryRow(
        "SELECT 1 FROM messages m JOIN labels l ON l.email = m.email WHERE l.id = ? AND m.email = ? AND m.id = ? LIMIT 1",
        labelID, email, messageID));
    if (!owned) return st;
    return detail::execStatus(db.exec(
        "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", email, messageID, labelID));
}

}  // namespace

Status InsertMessageLabel(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID) {
    return insertOwnedLink(db, email, messageID, labelID);
}

Status InsertMessageLabelInListOrder(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID) {
    if (!detail::onSQLite(db)) return insertOwnedLink(db, email, messageID, labelID);
    // Built once: the sync links every message it stores.
    static const std::string timed =
        "INSERT IGNORE INTO message_labels (email, message_id, label_id, sort_time) "
        "VALUES (?, ?, ?, " +
        sql::linkMessageTime("?") + ")";
    return detail::execStatus(db.exec(timed, email, messageID, labelID, messageID));
}

std::pair<bool, Status> HasMessageLabel(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID) {
    return detail::foundRow(
        db.queryRow("SELECT 1 FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ? LIMIT 1", email,
                    messageID, labelID));
}

std::pair<bool, Status> HasLabel(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view slug) {
    return detail::foundRow(
        db.queryRow("SELECT 1 FROM message_labels ml JOIN labels l ON ml.label_id = l.id AND l.email = ml.email "
                    "WHERE ml.email = ? AND ml.message_id = ? AND l.slug = ? LIMIT 1",
                    email, messageID, slug));
}

Status RemoveMessageLabel(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID) {
    return detail::execStatus(db.exec("DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                                      email, messageID, labelID));
}

Status RemoveAllMessageLabels(sql::Pool& db, std::string_view email, int64_t messageID) {
    return detail::execStatus(
        db.exec("DELETE FROM message_labels WHERE email = ? AND message_id = ?", email, messageID));
}

Result<bool> IsMessageArchived(sql::Pool& db, std::string_view email, int64_t messageID) {
    auto row =
        db.queryRow("SELECT is_archived FROM message_flags WHERE email = ? AND message_id = ?", email, messageID);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return false;
        return row.error();
    }
    std::optional<bool> archived;
    if (Status st = row->scan(archived); !st) return st.error();
    return archived.value_or(false);
}

Status SetMessageArchived(sql::Pool& db, std::string_view email, int64_t messageID, bool archived) {
    return detail::execStatus(db.exec("UPDATE message_flags SET is_archived = ? WHERE email = ? AND message_id = ?",
                                      archived, email, messageID));
}

}  // namespace qv::store
