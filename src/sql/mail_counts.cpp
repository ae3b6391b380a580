#include "sql/mail_counts.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "sql/kept_by_triggers.hpp"
#include "sql/migrations.hpp"
#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

bool onSQLite(const Pool& pool) { return pool.dialect() == sql::Dialect::SQLite; }

// The five counters of one flags row `r` (or of none: a NULL row adds nothing but the link), as
// 0/1 expressions that never give NULL. Order: archived, unread_live, unread_all, read_live.
struct FlagTerms {
    std::string archived, unreadLive, unreadAll, readLive;
};

FlagTerms flagTerms(const Pool& pool, std::string_view r) {
    // "x IS 1" (SQLite) and "x <=> 1" (MariaDB) are the NULL-safe forms of "x = TRUE".
    const std::string_view is = onSQLite(pool) ? " IS " : " <=> ";
    auto flag = [&](std::string_view col, int v) { return fmt::format("({}.{}{}{})", r, col, is, v); };
    return FlagTerms{
        flag("is_archived", 1),
        fmt::format("({} AND {})", flag("is_read", 0), flag("is_archived", 0)),
        flag("is_read", 0),
        fmt::format("({} AND {})", flag("is_read", 1), flag("is_archived", 0)),
    };
}

std::string createTable(const Pool& pool) {
    if (onSQLite(pool))
        return "CREATE TABLE IF NOT EXISTS label_counts (\n"
               "    email TEXT NOT NULL,\n"
               "    label_id INTEGER NOT NULL,\n"
               "    links INTEGER NOT NULL DEFAULT 0,\n"
               "    archived INTEGER NOT NULL DEFAULT 0,\n"
               "    unread_live INTEGER NOT NULL DEFAULT 0,\n"
               "    unread_all INTEGER NOT NULL DEFAULT 0,\n"
               "    read_live INTEGER NOT NULL DEFAULT 0,\n"
               "    PRIMARY KEY (email, label_id),\n"
               "    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,\n"
               "    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE\n"
               ")";
    return "CREATE TABLE IF NOT EXISTS label_counts (\n"
           "    email VARCHAR(255) NOT NULL,\n"
           "    label_id BIGINT NOT NULL,\n"
           "    links BIGINT NOT NULL DEFAULT 0,\n"
           "    archived BIGINT NOT NULL DEFAULT 0,\n"
           "    unread_live BIGINT NOT NULL DEFAULT 0,\n"
           "    unread_all BIGINT NOT NULL DEFAULT 0,\n"
           "    read_live BIGINT NOT NULL DEFAULT 0,\n"
           "    PRIMARY KEY (email, label_id),\n"
           "    KEY idx_lc_label (label_id),\n"
           "    FOREIGN KEY (label_id) REFERENCES labels(id) ON DELETE CASCADE,\n"
           "    FOREIGN KEY (email) REFERENCES users(email) ON DELETE CASCADE\n"
           ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
}

// The flags of the message of link `l` (a row alias of message_labels: new or old), as the
// scalar a counter gains: 0 when the message has no flags row.
std::string linkFlag(std::string_view term, std::string_view l) {
    return fmt::format(
        "COALESCE((SELECT {} FROM message_flags f WHERE f.email = {}.email AND f.message_id = {}.message_id), 0)", term,
        l, l);
}

// "UPDATE label_counts" adding (sign "+") or taking away ("-") link `l` with its message's flags.
std::string linkChange(const Pool& pool, std::string_view l, std::string_view sign) {
    const FlagTerms t = flagTerms(pool, "f");
    return fmt::format(
        "UPDATE label_counts SET links = links {1} 1, archived = archived {1} {2}, unread_live = unread_live {1} {3}, "
        "unread_all = unread_all {1} {4}, read_live = read_live {1} {5} WHERE email = {0}.email AND label_id = {0}.label_id",
        l, sign, linkFlag(t.archived, l), linkFlag(t.unreadLive, l), linkFlag(t.unreadAll, l), linkFlag(t.readLive, l));
}

// SQLite: the addition of link `l` as one upsert that reads its message's flags row once and
// makes the counts row when it is missing: the insert trigger runs for every link a sync stores.
std::string linkAddOnce(const Pool& pool, std::string_view l) {
    const FlagTerms t = flagTerms(pool, "f");
    return fmt::format(
        "INSERT INTO label_counts (email, label_id, links, archived, unread_live, unread_all, read_live) "
        "SELECT {0}.email, {0}.label_id, 1, {1}, {2}, {3}, {4} FROM (SELECT 1) LEFT JOIN message_flags f ON "
        "f.email = {0}.email AND f.message_id = {0}.message_id WHERE true ON CONFLICT (email, label_id) DO UPDATE SET "
        "links = links + 1, archived = archived + excluded.archived, unread_live = unread_live + excluded.unread_live, "
        "unread_all = unread_all + excluded.unread_all, read_live = read_live + excluded.read_live",
        l, t.archived, t.unreadLive, t.unreadAll, t.readLive);
}

std::string ensureRow(const Pool& pool, std::string_view l) {
    return fmt::format("INSERT {} INTO label_counts (email, label_id) VALUES ({}.email, {}.label_id)",
                       onSQLite(pool) ? "OR IGNORE" : "IGNORE", l, l);
}

// "UPDATE label_counts" adding or taking away flags row `r` on every label its message is linked to.
std::string flagsChange(const Pool& pool, std::string_view r, std::string_view sign) {
    const FlagTerms t = flagTerms(pool, r);
    return fmt::format(
        "UPDATE label_counts SET archived = archived {1} {2}, unread_live = unread_live {1} {3}, "
        "unread_all = unread_all {1} {4}, read_live = read_live {1} {5} WHERE email = {0}.email AND label_id IN "
        "(SELECT ml.label_id FROM message_labels ml WHERE ml.email = {0}.email AND ml.message_id = {0}.message_id)",
        r, sign, t.archived, t.unreadLive, t.unreadAll, t.readLive);
}

// SQLite's condition that flags row `r` counts somewhere: its message has a link. flagsChange's
// IN (SELECT …) costs SQLite a temporary table every time it runs, and a new message's flags row
// goes in before its links, so without this the first sync would pay it once per message.
std::string linkedWhen(std::string_view r) {
    return fmt::format(
        "EXISTS (SELECT 1 FROM message_labels ml WHERE ml.email = {0}.email AND ml.message_id = {0}.message_id)", r);
}

std::vector<StoreTrigger> triggers(const Pool& pool) {
    const bool sqlite = onSQLite(pool);
    std::vector<StoreTrigger> out = {
        sqlite ? storeTrigger("label_counts_link_insert", "AFTER INSERT ON message_labels", {linkAddOnce(pool, "NEW")})
               : storeTrigger("label_counts_link_insert", "AFTER INSERT ON message_labels",
                              {ensureRow(pool, "NEW"), linkChange(pool, "NEW", "+")}),
        storeTrigger("label_counts_link_delete", "AFTER DELETE ON message_labels", {linkChange(pool, "OLD", "-")}),
        storeTrigger(
            "label_counts_link_update",
            sqlite ? "AFTER UPDATE OF email, message_id, label_id ON message_labels" : "AFTER UPDATE ON message_labels",
            {linkChange(pool, "OLD", "-"), ensureRow(pool, "NEW"), linkChange(pool, "NEW", "+")}),
        storeTrigger("label_counts_flags_insert", "AFTER INSERT ON message_flags", {flagsChange(pool, "NEW", "+")},
                     sqlite ? "WHEN " + linkedWhen("NEW") + " " : ""),
        storeTrigger("label_counts_flags_delete", "AFTER DELETE ON message_flags", {flagsChange(pool, "OLD", "-")},
                     sqlite ? "WHEN " + linkedWhen("OLD") + " " : ""),
        storeTrigger("label_counts_flags_update",
                     sqlite ? "AFTER UPDATE OF email, message_id, is_read, is_archived ON message_flags"
                            : "AFTER UPDATE ON message_flags",
                     {flagsChange(pool, "OLD", "-"), flagsChange(pool, "NEW", "+")},
                     sqlite ? "WHEN " + linkedWhen("OLD") + " OR " + linkedWhen("NEW") + " " : ""),
    };
    if (!sqlite) {
        // MariaDB/MySQL cascades fire no triggers: a message's links and flags leave with it
        // unseen, so its links are taken away just before.
        const FlagTerms t = flagTerms(pool, "f");
        out.push_back(storeTrigger(
            "label_counts_message_delete", "BEFORE DELETE ON messages",
            {fmt::format(
                "UPDATE label_counts c JOIN message_labels ml ON c.email = ml.email AND c.label_id = ml.label_id "
                "LEFT JOIN message_flags f ON f.email = ml.email AND f.message_id = ml.message_id "
                "SET c.links = c.links - 1, c.archived = c.archived - {}, c.unread_live = c.unread_live - {}, "
                "c.unread_all = c.unread_all - {}, c.read_live = c.read_live - {} WHERE ml.message_id = OLD.id",
                t.archived, t.unreadLive, t.unreadAll, t.readLive)}));
    }
    return out;
}

std::string recountQuery(const Pool& pool) {
    const FlagTerms t = flagTerms(pool, "f");
    return fmt::format(
        "SELECT ml.email, ml.label_id, COUNT(*), SUM(CASE WHEN {} THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN {} THEN 1 ELSE 0 END), SUM(CASE WHEN {} THEN 1 ELSE 0 END), SUM(CASE WHEN {} THEN 1 ELSE 0 END) "
        "FROM message_labels ml LEFT JOIN message_flags f ON f.email = ml.email AND f.message_id = ml.message_id "
        "GROUP BY ml.email, ml.label_id",
        t.archived, t.unreadLive, t.unreadAll, t.readLive);
}

Status fill(Tx& tx, const Pool& pool) {
    if (auto r = tx.exec("DELETE FROM label_counts"); !r) return r.error();
    if (auto r =
            tx.exec("INSERT INTO label_counts (email, label_id, links, archived, unread_live, unread_all, read_live) " +
                    recountQuery(pool));
        !r)
        return r.error();
    return Status::Ok();
}

}  // namespace

bool mailCountsKept(Pool& pool) { return migrationRecorded(pool, kMailCountsMigration); }

Status ensureMailCounts(Pool& pool) {
    if (mailCountsKept(pool)) {
        // Kept by an earlier version's triggers: the counts stay, the triggers are brought up to date.
        auto remade = refreshKeptTriggers(pool, triggers(pool));
        if (!remade) log::printf("[db] Label count triggers not updated (non-fatal): {}", remade.error().message);
        return Status::Ok();
    }
    Status st = installKept(pool, kMailCountsMigration, {createTable(pool)}, triggers(pool),
                            [&](Tx& tx) { return fill(tx, pool); });
    // Quiet when it works: the start logs only its own completion lines.
    if (!st) log::printf("[db] Label counts not kept (non-fatal, counts are queried): {}", st.error().message);
    return st;
}

KeptSpec mailCountsSpec(const Pool& pool) {
    return {kMailCountsMigration, {createTable(pool)}, triggers(pool), [&pool](Tx& tx) { return fill(tx, pool); }};
}

Status dropMailCounts(Pool& pool) { return dropKept(pool, kMailCountsMigration, triggers(pool)); }

std::string mailCountsRecount(Pool& pool) { return recountQuery(pool); }

Status countLinksOfMessagesAfter(Pool& pool, int64_t afterMessageID) {
    // The unary + keeps the grouping from being read off an (email, label_id, …) index: without
    // it SQLite walks that index over every link of the store to spare a sort, so each batch cost
    // more than the one before, instead of reading the batch's own links by message id.
    const FlagTerms t = flagTerms(pool, "f");
    auto r = pool.exec(
        fmt::format("INSERT INTO label_counts (email, label_id, links, archived, unread_live, unread_all, read_live) "
                    "SELECT ml.email, ml.label_id, COUNT(*), SUM(CASE WHEN {} THEN 1 ELSE 0 END), "
                    "SUM(CASE WHEN {} THEN 1 ELSE 0 END), SUM(CASE WHEN {} THEN 1 ELSE 0 END), "
                    "SUM(CASE WHEN {} THEN 1 ELSE 0 END) FROM message_labels ml LEFT JOIN message_flags f ON "
                    "f.email = ml.email AND f.message_id = ml.message_id WHERE ml.message_id > ? "
                    "GROUP BY +ml.email, +ml.label_id ON CONFLICT (email, label_id) DO UPDATE SET "
                    "links = links + excluded.links, archived = archived + excluded.archived, "
                    "unread_live = unread_live + excluded.unread_live, unread_all = unread_all + excluded.unread_all, "
                    "read_live = read_live + excluded.read_live",
                    t.archived, t.unreadLive, t.unreadAll, t.readLive),
        afterMessageID);
    if (!r) return r.error();
    return Status::Ok();
}

}  // namespace qv::sql
