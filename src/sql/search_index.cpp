#include "sql/search_index.hpp"

#include "sql/pool.hpp"
#include "sql/tx.hpp"
#include "util/log.hpp"

namespace qv::sql {

namespace {

// External content: the index keeps only its trigrams and reads the text from `messages`. The
// update trigger fires only for the indexed columns. Bodies stay out: a trigram index of them
// costs memory and time in proportion to the body at every store (tens of MB for a large mail),
// and for phrases of common words it narrows less than it costs.
constexpr const char* kCreate[] = {
    "CREATE VIRTUAL TABLE messages_fts USING fts5(subject, from_address, from_name, to_address, "
    "content='messages', content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN "
    "INSERT INTO messages_fts (rowid, subject, from_address, from_name, to_address) "
    "VALUES (new.id, new.subject, new.from_address, new.from_name, new.to_address); END",
    "CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN "
    "INSERT INTO messages_fts (messages_fts, rowid, subject, from_address, from_name, to_address) "
    "VALUES ('delete', old.id, old.subject, old.from_address, old.from_name, old.to_address); END",
    "CREATE TRIGGER messages_fts_update AFTER UPDATE OF subject, from_address, from_name, to_address "
    "ON messages BEGIN "
    "INSERT INTO messages_fts (messages_fts, rowid, subject, from_address, from_name, to_address) "
    "VALUES ('delete', old.id, old.subject, old.from_address, old.from_name, old.to_address); "
    "INSERT INTO messages_fts (rowid, subject, from_address, from_name, to_address) "
    "VALUES (new.id, new.subject, new.from_address, new.from_name, new.to_address); END",
    "INSERT INTO messages_fts (messages_fts) VALUES ('rebuild')",
};

}  // namespace

bool hasSearchIndex(Pool& pool) {
    if (pool.dialect() != "sqlite") return false;
    auto row = pool.queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages_fts'");
    if (!row) return false;
    int64_t n = 0;
    if (!row->scan(n)) return false;
    return n > 0;
}

Status ensureSQLiteSearchIndex(Pool& pool) {
    if (pool.dialect() != "sqlite" || hasSearchIndex(pool)) return Status::Ok();
    Status st = withTx(pool, [](Tx& tx) -> Status {
        for (const char* stmt : kCreate) {
            if (auto r = tx.exec(stmt); !r) return r.error();
        }
        return Status::Ok();
    });
    // Quiet when it works: the start logs only its own completion lines.
    if (!st) log::printf("[db] Message search index not created (non-fatal, searches scan): {}", st.error().message);
    return st;
}

}  // namespace qv::sql
