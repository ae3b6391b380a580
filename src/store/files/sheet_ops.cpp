#include "store/files/sheet_ops.hpp"

#include <mutex>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/schema.hpp"
#include "sql/tx.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

namespace {

constexpr const char* kSQLiteSheetOps =
    "CREATE TABLE IF NOT EXISTS sheet_ops ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file_id INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, "
    "author TEXT NOT NULL, "
    "command TEXT NOT NULL, "
    "params TEXT NOT NULL, "
    "created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')), "
    "UNIQUE (file_id, seq))";
constexpr const char* kSQLiteSheetOpsIndex = "CREATE INDEX IF NOT EXISTS idx_sheet_ops_file ON sheet_ops(file_id, seq)";

// MEDIUMTEXT from the start: a table made here never needs the widening migration.
constexpr const char* kMySQLSheetOps =
    "CREATE TABLE IF NOT EXISTS sheet_ops ("
    "id BIGINT AUTO_INCREMENT PRIMARY KEY, "
    "file_id BIGINT NOT NULL, "
    "seq BIGINT NOT NULL, "
    "author VARCHAR(255) NOT NULL, "
    "command VARCHAR(128) NOT NULL, "
    "params MEDIUMTEXT NOT NULL, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE KEY idx_sheet_ops_file_seq (file_id, seq), "
    "KEY idx_sheet_ops_file (file_id)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

// Reading the highest number and inserting after it must not interleave within a process.
std::mutex& appendMutex() {
    static std::mutex mu;
    return mu;
}

template <class Runner>
Result<int64_t> maxSeqOn(Runner& r, int64_t fileID) {
    auto row = r.queryRow("SELECT COALESCE(MAX(seq), 0) FROM sheet_ops WHERE file_id = ?", fileID);
    if (!row) return row.error().wrap("read highest seq");
    return row->int64(0);
}

}  // namespace

Status EnsureSheetOpsTable(sql::Pool& db) {
    if (db.dialect() != "sqlite") return detail::execStatus(db.exec(kMySQLSheetOps));
    if (Status st = detail::execStatus(db.exec(kSQLiteSheetOps)); !st) return st;
    return detail::execStatus(db.exec(kSQLiteSheetOpsIndex));
}

Status EnsureSheetSnapshotsTable(sql::Pool& db) { return sql::ensureSchemaTable(db, "sheet_snapshots"); }

Result<std::vector<SheetOp>> AppendSheetOps(sql::Pool& db, int64_t fileID, std::string_view author,
                                            const std::vector<SheetCommand>& commands) {
    if (Status st = EnsureSheetOpsTable(db); !st) return st.error().wrap("sheet ops table");
    std::vector<SheetOp> stored;
    if (commands.empty()) return stored;
    std::lock_guard lk(appendMutex());
    auto done = sql::withTx(db, [&](sql::Tx& tx) -> Status {
        auto seq = maxSeqOn(tx, fileID);
        if (!seq) return seq.error();
        int64_t next = *seq;
        for (const SheetCommand& c : commands) {
            if (c.Command.empty()) continue;
            ++next;
            auto r = tx.exec("INSERT INTO sheet_ops (file_id, seq, author, command, params) VALUES (?, ?, ?, ?, ?)",
                             fileID, next, author, c.Command, c.Params);
            if (!r) return r.error().wrap("append sheet op");
            stored.push_back(SheetOp{next, std::string(author), c.Command, c.Params});
        }
        return Status::Ok();
    });
    if (!done) return done.error();
    return stored;
}

Result<std::vector<SheetOp>> SheetOpsSince(sql::Pool& db, int64_t fileID, int64_t after, int64_t limit) {
    if (Status st = EnsureSheetOpsTable(db); !st) return st.error().wrap("sheet ops table");
    if (limit < 1 || limit > kSheetOpsPageMax) limit = kSheetOpsPage;
    auto rows = db.query("SELECT seq, author, command, params FROM sheet_ops WHERE file_id = ? AND seq > ? "
                         "ORDER BY seq ASC LIMIT ?",
                         fileID, after, limit);
    if (!rows) return rows.error().wrap("read sheet ops");
    std::vector<SheetOp> out;
    while (rows->next()) {
        SheetOp op;
        if (Status st = rows->scan(op.Seq, op.Author, op.Command, op.Params); !st) return st.error();
        out.push_back(std::move(op));
    }
    if (Status st = rows->status(); !st) return st.error().wrap("read sheet ops");
    return out;
}

Result<int64_t> SheetOpsMaxSeq(sql::Pool& db, int64_t fileID) {
    if (Status st = EnsureSheetOpsTable(db); !st) return st.error().wrap("sheet ops table");
    return maxSeqOn(db, fileID);
}

Result<int64_t> GetSheetSnapshotSeq(sql::Pool& db, int64_t fileID) {
    if (Status st = EnsureSheetSnapshotsTable(db); !st) return st.error().wrap("sheet snapshots table");
    auto row = db.queryRow("SELECT seq FROM sheet_snapshots WHERE file_id = ?", fileID);
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error().wrap("read sheet snapshot");
    if (!found) return int64_t{0};
    return row->int64(0);
}

Status SetSheetSnapshotSeq(sql::Pool& db, int64_t fileID, int64_t seq) {
    if (Status st = EnsureSheetSnapshotsTable(db); !st) return st.error().wrap("sheet snapshots table");
    return detail::execStatus(db.exec(
        "INSERT INTO sheet_snapshots (file_id, seq) VALUES (?, ?) ON DUPLICATE KEY UPDATE seq = VALUES(seq)", fileID,
        seq));
}

Status WidenSheetOpsParams(sql::Pool& db) {
    if (db.dialect() == "sqlite") return Status::Ok();
    if (Status st = EnsureSheetOpsTable(db); !st) return st;
    return detail::execStatus(db.exec("ALTER TABLE sheet_ops MODIFY COLUMN params MEDIUMTEXT NOT NULL"));
}

}  // namespace qv::store
