/*
 * Answers which message is current at a mailbox's UID, and converts a store where several messages
 * share such a place so that a unique index can hold. The conversion lists the shared places
 * first, then for each keeps one message, merges the others into it, demotes their mappings and
 * purges those that nothing refers to any more. The index comes last, because it cannot be built
 * while duplicates remain. The helpers return the first store error they meet, and the conversion
 * adds the name of the step that failed.
 */
#include "store/mail/current_mappings.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/exec_status.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/mailbox_labels.hpp"

namespace qv::store {

namespace {

bool curOnSQLite(sql::Pool& db) { return db.dialect() == sql::Dialect::SQLite; }

// The index as the schema texts create it: SQLite's partial index, MariaDB's over the
// generated column (NULL, so never unique, for the other rows).
Status curCreateIndex(sql::Pool& db) {
    // The partial index holds only rows that are current and have a positive UID, so old mappings
    // and rows without a UID may repeat freely.
    if (curOnSQLite(db))
        return detail::execStatus(
            db.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_mm_current_uid ON message_mailboxes(email, mailbox, uid) "
                    "WHERE is_current = 1 AND uid > 0"));
    // The generated column has to exist before the index that names it. Both statements use IF NOT
    // EXISTS, so running the conversion on a store that already has them changes nothing.
    if (Status st =
            detail::execStatus(db.exec("ALTER TABLE message_mailboxes ADD COLUMN IF NOT EXISTS current_uid BIGINT AS "
                                       "(CASE WHEN is_current AND uid > 0 THEN uid END) PERSISTENT"));
        !st)
        return st;
    return detail::execStatus(db.exec(
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_mm_current_uid ON message_mailboxes (email, mailbox, current_uid)"));
}

// One (account, mailbox, UID) at which more than one current mapping was counted.
struct CurPlace {
    std::string email, mailbox;
    int64_t uid = 0;
};

// Runs a query whose single column is an integer id and returns the ids in the order of the query.
// They are gathered into a vector first, so callers can write to the same tables while going
// through the result.
Result<std::vector<int64_t>> curIDs(sql::Pool& db, std::string_view query, std::span<const sql::Value> args) {
    auto rows = db.queryArgs(query, args);
    if (!rows) return rows.error();
    std::vector<int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        int64_t id = 0;
        if (Status s = r.scan(id); !s) return s;
        out.push_back(id);
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// The message ids named by the account's write-back jobs that may still run.
Result<std::set<int64_t>> curQueuedIDs(sql::Pool& db, std::string_view email) {
    // A failed job counts while it has retries left, since it will still need its messages. Jobs
    // that are done, or failed with 5 or more retries, protect nothing.
    auto rows = db.query(
        "SELECT message_ids FROM imap_outbox WHERE email = ? AND (status IN ('pending', 'processing') "
        "OR (status = 'failed' AND retries < 5))",
        email);
    if (!rows) return rows.error();
    std::set<int64_t> out;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        std::string text;
        if (Status s = r.scan(text); !s) return s;
        // With exceptions turned off, unreadable text parses to a discarded value, which is not an
        // array. Such a row, like one holding "null", adds no ids and does not stop the
        // conversion.
        const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
        if (!v.is_array()) return Status::Ok();
        for (const auto& n : v)
            if (n.is_number_integer()) out.insert(n.get<int64_t>());
        return Status::Ok();
    });
    if (!st) return st.error();
    return out;
}

// Gives `keep` the loser's labels and flags.
Status curFold(sql::Pool& db, std::string_view email, int64_t keep, int64_t loser) {
    const sql::Value args[] = {email, loser};
    auto labels = curIDs(db, "SELECT label_id FROM message_labels WHERE email = ? AND message_id = ?", args);
    if (!labels) return labels.error();
    // Labels are copied while the loser's own rows still exist; a later purge of the loser could
    // no longer supply them.
    for (int64_t label : *labels)
        if (Status st = InsertMessageLabel(db, email, keep, label); !st) return st;
    auto row = db.queryRow(
        "SELECT is_read, is_starred, is_answered, is_forwarded, is_archived FROM message_flags "
        "WHERE email = ? AND message_id = ?",
        email, loser);
    // A loser without a flags row has nothing to merge, so this ends as success with only the
    // labels carried over.
    if (!row) {
        if (row.error().is(sql::kNoRows)) return Status::Ok();
        return row.error();
    }
    // Optionals accept NULL columns, which count as false below.
    std::optional<bool> read, starred, answered, forwarded, archived;
    if (Status st = row->scan(read, starred, answered, forwarded, archived); !st) return st;
    // The first four flags combine as OR and the archived flag as AND. With keep unread and
    // archived, and the loser read and not archived, keep ends up read and not archived.
    return detail::execStatus(
        db.exec("UPDATE message_flags SET is_read = CASE WHEN ? THEN TRUE ELSE is_read END, "
                "is_starred = CASE WHEN ? THEN TRUE ELSE is_starred END, "
                "is_answered = CASE WHEN ? THEN TRUE ELSE is_answered END, "
                "is_forwarded = CASE WHEN ? THEN TRUE ELSE is_forwarded END, "
                "is_archived = CASE WHEN ? THEN is_archived ELSE FALSE END WHERE email = ? AND message_id = ?",
                read.value_or(false), starred.value_or(false), answered.value_or(false), forwarded.value_or(false),
                archived.value_or(false), email, keep));
}

}  // namespace

// A UID of zero or less is answered with 0 without a query, as such rows lie outside the
// uniqueness rule. No matching row also gives 0, so a caller must tell 0 apart from a real id,
// while a store failure comes back as an error.
Result<int64_t> MessageCurrentAtUID(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t uid) {
    if (uid <= 0) return int64_t{0};
    // Each engine's form reaches the unique index: SQLite's partial index only for a query that
    // repeats its condition, MariaDB's through the generated column.
    auto row = curOnSQLite(db)
                   ? db.queryRow(
                         "SELECT message_id FROM message_mailboxes WHERE email = ? AND mailbox = ? AND uid = ? "
                         "AND is_current = 1 AND uid > 0 LIMIT 1",
                         email, mailbox, uid)
                   : db.queryRow(
                         "SELECT message_id FROM message_mailboxes WHERE email = ? AND mailbox = ? "
                         "AND current_uid = ? LIMIT 1",
                         email, mailbox, uid);
    if (!row) {
        if (row.error().is(sql::kNoRows)) return int64_t{0};
        return row.error();
    }
    return row->int64(0);
}

// Works place by place in separate statements. For ids 7, 9 and 12 at one UID, 7 is kept, 9 and 12
// are folded into it, and the counts grow by one place and two demotions, plus one removal for
// each of the two that is purged.
Result<FoldedDuplicates> FoldDuplicateCurrentMappings(sql::Pool& db) {
    auto rows = db.query(
        "SELECT email, mailbox, uid FROM message_mailboxes WHERE is_current = TRUE AND uid > 0 "
        "GROUP BY email, mailbox, uid HAVING COUNT(*) > 1");
    if (!rows) return rows.error().wrap("find duplicates");
    // The whole list is read before anything is changed, so the updates below do not disturb the
    // grouping query.
    std::vector<CurPlace> places;
    Status st = rows->each([&](const sql::Rows& r) -> Status {
        CurPlace p;
        if (Status s = r.scan(p.email, p.mailbox, p.uid); !s) return s;
        places.push_back(std::move(p));
        return Status::Ok();
    });
    if (!st) return st.error().wrap("find duplicates");
    FoldedDuplicates out;
    for (const CurPlace& p : places) {
        const sql::Value args[] = {p.email, p.mailbox, p.uid};
        // Read afresh for each place, sorted so that the first id is the lowest and becomes the
        // one kept.
        auto ids = curIDs(db,
                          "SELECT message_id FROM message_mailboxes WHERE email = ? AND mailbox = ? AND uid = ? "
                          "AND is_current = TRUE ORDER BY message_id",
                          args);
        if (!ids) return ids.error().wrap("read duplicates");
        // The demotion below matches message and mailbox but not the UID, so work on an earlier
        // place can leave this one with fewer than two current messages. It is then neither
        // changed nor counted.
        if (ids->size() < 2) continue;
        ++out.Places;
        const int64_t keep = ids->front();
        auto queued = curQueuedIDs(db, p.email);
        if (!queued) return queued.error().wrap("read queued jobs");
        for (size_t i = 1; i < ids->size(); ++i) {
            const int64_t loser = (*ids)[i];
            // Folding goes before demotion: if it fails, the place still has several current
            // messages and a later run finds it again.
            if (Status f = curFold(db, p.email, keep, loser); !f) return f.error().wrap("fold duplicate");
            if (Status d = detail::execStatus(db.exec("UPDATE message_mailboxes SET is_current = FALSE WHERE email = ? "
                                                      "AND message_id = ? AND mailbox = ?",
                                                      p.email, loser, p.mailbox));
                !d)
                return d.error().wrap("demote duplicate");
            ++out.Demoted;
            const sql::Value own[] = {p.email, loser};
            // The loser may still be current in another mailbox, or at another place not yet
            // handled, and must then survive.
            auto current = curIDs(
                db, "SELECT id FROM message_mailboxes WHERE email = ? AND message_id = ? AND is_current = TRUE", own);
            if (!current) return current.error().wrap("read duplicate");
            // A queued job names messages by id, so purging one would take away what the job is to
            // act on.
            if (!current->empty() || queued->count(loser)) continue;
            const int64_t gone[] = {loser};
            if (Status r = PurgeMessages(db, p.email, gone); !r) return r.error().wrap("remove duplicate");
            ++out.Removed;
        }
    }
    // Reached only when every place was handled without error.
    if (Status ix = curCreateIndex(db); !ix) return ix.error().wrap("unique index");
    return out;
}

}  // namespace qv::store
