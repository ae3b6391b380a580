/*
 * Brings an account's inbox links and archived flags in line with its mailbox mappings, one SQL
 * statement per function. The functions share nothing in memory and meet only in the tables
 * message_labels, message_mailboxes and message_flags. SelfHealInboxLinks is the counterpart of
 * the three removals: it asks for a current INBOX mapping and no spam link, so it does not re-add
 * a link that one of them would delete.
 */
#include "store/mail/inbox_cleanup.hpp"

#include "sql/pool.hpp"

namespace qv::store {

namespace {

Result<int64_t> cleanupAffected(const Result<sql::ExecResult>& r) {
    if (!r) return r.error();
    return r->rowsAffected;
}

}  // namespace

Result<int64_t> RemoveInboxLinksOutsideInbox(sql::Pool& db, std::string_view email, int64_t inboxLabelID) {
    // The LEFT JOIN keeps a mapping whose messages row is absent, so a current INBOX mapping still
    // protects the link; only the Sent branch needs the To list. A message with no mapping at all
    // also loses its link here.
    return cleanupAffected(db.exec(
        "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND NOT EXISTS ("
        "SELECT 1 FROM message_mailboxes mm LEFT JOIN messages m ON m.id = mm.message_id AND m.email = mm.email "
        "WHERE mm.email = message_labels.email AND mm.message_id = message_labels.message_id "
        "AND mm.is_current = TRUE AND (mm.mailbox = 'INBOX' OR "
        "(mm.mailbox = 'Sent' AND m.to_address LIKE CONCAT('%', ?, '%'))))",
        email, inboxLabelID, email));
}

Result<int64_t> RemoveInboxLinksWithoutMapping(sql::Pool& db, std::string_view email, int64_t inboxLabelID) {
    // A mapping that is no longer current is enough to keep the link, which makes this test
    // narrower than the one in RemoveInboxLinksOutsideInbox.
    return cleanupAffected(
        db.exec("DELETE FROM message_labels WHERE email = ? AND label_id = ? AND NOT EXISTS ("
                "SELECT 1 FROM message_mailboxes mm WHERE mm.email = ? AND mm.message_id = message_labels.message_id)",
                email, inboxLabelID, email));
}

Result<int64_t> RemoveInboxLinksOfSpam(sql::Pool& db, std::string_view email, int64_t inboxLabelID,
                                       int64_t spamLabelID) {
    // The derived table keeps MySQL from refusing a subquery on the table being deleted from.
    return cleanupAffected(db.exec(
        "DELETE FROM message_labels WHERE email = ? AND label_id = ? AND message_id IN ("
        "SELECT message_id FROM (SELECT message_id FROM message_labels WHERE email = ? AND label_id = ?) AS spam_links)",
        email, inboxLabelID, email, spamLabelID));
}

Result<int64_t> MarkArchiveOnlyMessagesArchived(sql::Pool& db, std::string_view email) {
    // A message current in both Archive and INBOX fails the NOT EXISTS and stays unarchived. The
    // test for is_archived = 0 leaves rows already marked out of the update.
    return cleanupAffected(
        db.exec("UPDATE message_flags SET is_archived = 1 WHERE email = ? AND is_archived = 0 AND message_id IN ("
                "SELECT cur.message_id FROM (SELECT DISTINCT message_id, mailbox FROM message_mailboxes "
                "WHERE email = ? AND is_current = TRUE) AS cur "
                "WHERE cur.mailbox = 'Archive' AND NOT EXISTS (SELECT 1 FROM message_mailboxes o WHERE o.email = ? "
                "AND o.message_id = cur.message_id AND o.is_current = TRUE AND o.mailbox <> 'Archive'))",
                email, email, email));
}

Result<int64_t> SelfHealInboxLinks(sql::Pool& db, std::string_view email, int64_t inboxLabelID, int64_t spamLabelID,
                                   int64_t trashLabelID) {
    // DISTINCT gives one link for a message that sits in INBOX under two UIDs. The inner join
    // skips messages without a flag row. The inbox id is bound twice, first as the value to insert
    // and last in the exclusion list.
    return cleanupAffected(db.exec(
        "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
        "SELECT DISTINCT mm.email, mm.message_id, ? FROM message_mailboxes mm "
        "JOIN message_flags f ON f.email = mm.email AND f.message_id = mm.message_id "
        "WHERE mm.email = ? AND mm.mailbox = 'INBOX' AND mm.is_current = TRUE AND f.is_archived = FALSE "
        "AND NOT EXISTS (SELECT 1 FROM message_labels l WHERE l.email = mm.email AND l.message_id = mm.message_id "
        "AND l.label_id IN (?, ?, ?)) "
        "AND NOT EXISTS (SELECT 1 FROM message_mailboxes o WHERE o.email = mm.email AND o.message_id = mm.message_id "
        "AND o.is_current = TRUE AND o.mailbox <> 'INBOX')",
        inboxLabelID, email, spamLabelID, trashLabelID, inboxLabelID));
}

}  // namespace qv::store
