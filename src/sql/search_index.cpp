#include "sql/search_index.hpp"

#include <optional>
#include <span>
#include <string>

#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

constexpr const char* kColumns = "subject, from_address, from_name, to_address";

// External content: the index keeps only its trigrams and reads the text from `messages`. Bodies
// stay out: a trigram index of them costs memory and time in proportion to the body at every
// store (tens of MB for a large mail), and for phrases of common words it narrows less than it
// costs.
//
// A stored message only notes its id in `messages_fts_pending` (a few µs); indexPendingMessages
// adds the noted ones to the index many at a time, after the sync, so a first sync neither pays
// for the trigrams message by message nor waits for them. A change to or removal of a message
// touches the index only when the message is in it. The update trigger fires only for the
// indexed columns.
// Messages whose indexed text holds more than printable ASCII: the index keeps their letters
// with their accents, so a search that sets accents aside cannot narrow by it there. Their ids
// stand in `messages_fts_wide`, and searches take them as candidates too.
#define QV_WIDE_TEXT(row)                                                                   \
    "(COALESCE(" row ".subject, '') || COALESCE(" row ".from_address, '') || COALESCE(" row \
    ".from_name, '') "                                                                      \
    "|| COALESCE(" row ".to_address, '')) GLOB '*[^ -~]*'"

constexpr const char* kTriggers[] = {
    "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN "
    "INSERT OR IGNORE INTO messages_fts_pending (id) VALUES (new.id); END",
    "CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN "
    "INSERT INTO messages_fts (messages_fts, rowid, subject, from_address, from_name, to_address) "
    "SELECT 'delete', old.id, old.subject, old.from_address, old.from_name, old.to_address "
    "WHERE NOT EXISTS (SELECT 1 FROM messages_fts_pending WHERE id = old.id); "
    "DELETE FROM messages_fts_pending WHERE id = old.id; "
    "DELETE FROM messages_fts_wide WHERE id = old.id; END",
    "CREATE TRIGGER messages_fts_update AFTER UPDATE OF subject, from_address, from_name, to_address "
    "ON messages WHEN NOT EXISTS (SELECT 1 FROM messages_fts_pending WHERE id = old.id) BEGIN "
    "INSERT INTO messages_fts (messages_fts, rowid, subject, from_address, from_name, to_address) "
    "VALUES ('delete', old.id, old.subject, old.from_address, old.from_name, old.to_address); "
    "INSERT INTO messages_fts (rowid, subject, from_address, from_name, to_address) "
    "VALUES (new.id, new.subject, new.from_address, new.from_name, new.to_address); "
    "DELETE FROM messages_fts_wide WHERE id = old.id; "
    "INSERT INTO messages_fts_wide (id) SELECT new.id WHERE " QV_WIDE_TEXT("new") "; END",
};

constexpr const char* kDropTriggers[] = {
    "DROP TRIGGER IF EXISTS messages_fts_insert",
    "DROP TRIGGER IF EXISTS messages_fts_delete",
    "DROP TRIGGER IF EXISTS messages_fts_update",
};

bool hasTable(Pool& pool, const char* name) {
    auto row = pool.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name);
    if (!row) return false;
    int64_t n = 0;
    if (!row->scan(n)) return false;
    return n > 0;
}

Status runAll(Tx& tx, std::span<const char* const> stmts) {
    for (const char* stmt : stmts)
        if (auto r = tx.exec(stmt); !r) return r.error();
    return Status::Ok();
}

// Messages noted per transaction of the catch-up: each holds the write lock this long only.
constexpr int64_t kIndexChunk = 2000;

}  // namespace

bool hasSearchIndex(Pool& pool) { return pool.dialect() == sql::Dialect::SQLite && hasTable(pool, "messages_fts"); }

Status ensureSQLiteSearchIndex(Pool& pool) {
    if (pool.dialect() != sql::Dialect::SQLite) return Status::Ok();
    const bool index = hasSearchIndex(pool);
    const bool wide = hasTable(pool, "messages_fts_wide");
    if (index && wide && hasTable(pool, "messages_fts_pending")) return indexPendingMessages(pool);
    Status st = withTx(pool, [&](Tx& tx) -> Status {
        if (!index)
            if (auto r = tx.exec(std::string("CREATE VIRTUAL TABLE messages_fts USING fts5(") + kColumns +
                                 ", content='messages', content_rowid='id', tokenize='trigram')");
                !r)
                return r.error();
        if (auto r = tx.exec("CREATE TABLE IF NOT EXISTS messages_fts_pending (id INTEGER PRIMARY KEY)"); !r)
            return r.error();
        // A store indexed message by message has every message in the index already.
        if (!index)
            if (auto r = tx.exec("INSERT OR IGNORE INTO messages_fts_pending (id) SELECT id FROM messages"); !r)
                return r.error();
        if (auto r = tx.exec("CREATE TABLE IF NOT EXISTS messages_fts_wide (id INTEGER PRIMARY KEY)"); !r)
            return r.error();
        // An index made before the wide list: its messages are listed once (the catch-up lists
        // the ones still noted).
        if (index && !wide)
            if (auto r = tx.exec(
                    "INSERT OR IGNORE INTO messages_fts_wide (id) SELECT m.id FROM messages m WHERE " QV_WIDE_TEXT(
                        "m"));
                !r)
                return r.error();
        if (Status s = runAll(tx, kDropTriggers); !s) return s;
        return runAll(tx, kTriggers);
    });
    // Quiet when it works: the start logs only its own completion lines.
    if (!st) {
        log::printf("[db] Message search index not created (non-fatal, searches scan): {}", st.error().message);
        return st;
    }
    return indexPendingMessages(pool);
}

Status indexPendingMessages(Pool& pool, std::stop_token stop) {
    if (!hasSearchIndex(pool)) return Status::Ok();
    while (!stop.stop_requested()) {
        auto done = withTx(pool, [](Tx& tx) -> Result<bool> {
            auto last = tx.queryRow("SELECT MAX(id) FROM (SELECT id FROM messages_fts_pending ORDER BY id LIMIT ?)",
                                    kIndexChunk);
            if (!last) return last.error();
            std::optional<int64_t> upTo;
            if (Status s = last->scan(upTo); !s) return s.error();
            if (!upTo) return true;
            if (auto r = tx.exec(std::string("INSERT INTO messages_fts (rowid, ") + kColumns + ") SELECT m.id, m." +
                                     "subject, m.from_address, m.from_name, m.to_address FROM messages_fts_pending p "
                                     "JOIN messages m ON m.id = p.id WHERE p.id <= ?",
                                 *upTo);
                !r)
                return r.error();
            if (auto r = tx.exec("INSERT OR IGNORE INTO messages_fts_wide (id) SELECT m.id FROM messages_fts_pending p "
                                 "JOIN messages m ON m.id = p.id WHERE p.id <= ? AND " QV_WIDE_TEXT("m"),
                                 *upTo);
                !r)
                return r.error();
            if (auto r = tx.exec("DELETE FROM messages_fts_pending WHERE id <= ?", *upTo); !r) return r.error();
            return false;
        });
        if (!done) {
            log::printf("[db] Message search index catch-up failed (non-fatal, new messages are scanned): {}",
                        done.error().message);
            return done.error();
        }
        if (*done) return Status::Ok();
    }
    return Status::Ok();
}

Status notePendingMessagesAfter(Pool& pool, int64_t afterMessageID) {
    auto r = pool.exec("INSERT OR IGNORE INTO messages_fts_pending (id) SELECT id FROM messages WHERE id > ?",
                       afterMessageID);
    if (!r) return r.error();
    return Status::Ok();
}

std::string_view unindexedMessageIDs() {
    return "SELECT id FROM messages_fts_pending UNION SELECT id FROM messages_fts_wide";
}

}  // namespace qv::sql
