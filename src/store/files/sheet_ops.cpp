/*
 * Appends sheet commands to a numbered log per file, reads them back in pages, and remembers which
 * log position a saved body covers. A client can take the position from GetSheetSnapshotSeq and
 * call SheetOpsSince with the last seq it has seen until a page comes back empty. Numbers are
 * handed out in AppendSheetOps alone, under one mutex and inside one transaction.
 */
#include "store/files/sheet_ops.hpp"

#include <mutex>

#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "sql/tx.hpp"
#include "store/exec_status.hpp"

namespace qv::store {

namespace {

// Reading the highest number and inserting after it must not interleave within a process.
std::mutex& appendMutex() {
    static std::mutex mu;
    return mu;
}

// A template so that AppendSheetOps reads the number inside its own transaction, while
// SheetOpsMaxSeq reads it from the pool.
template <class Runner>
Result<int64_t> maxSeqOn(Runner& r, int64_t fileID) {
    auto row = r.queryRow("SELECT COALESCE(MAX(seq), 0) FROM sheet_ops WHERE file_id = ?", fileID);
    if (!row) return row.error().wrap("read highest seq");
    return row->int64(0);
}

}  // namespace

Result<std::vector<SheetOp>> AppendSheetOps(sql::Pool& db, int64_t fileID, std::string_view author,
                                            const std::vector<SheetCommand>& commands) {
    std::vector<SheetOp> stored;
    if (commands.empty()) return stored;
    // Taken before the transaction opens and held until the function returns, so the next caller
    // reads the highest number after this one has committed or rolled back.
    std::lock_guard lk(appendMutex());
    auto done = sql::withTx(db, [&](sql::Tx& tx) -> Status {
        auto seq = maxSeqOn(tx, fileID);
        if (!seq) return seq.error();
        int64_t next = *seq;
        for (const SheetCommand& c : commands) {
            // Skipped before the number moves on, which keeps the log free of gaps: after seq 7,
            // the names "a", "", "b" take 8 and 9.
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
    // An oversized limit falls to the default, not to the maximum: 5000 gives 200. A page shorter
    // than the requested limit therefore doesn't prove that the log has ended.
    if (limit < 1 || limit > kSheetOpsPageMax) limit = kSheetOpsPage;
    auto rows = db.query(
        "SELECT seq, author, command, params FROM sheet_ops WHERE file_id = ? AND seq > ? "
        "ORDER BY seq ASC LIMIT ?",
        fileID, after, limit);
    if (!rows) return rows.error().wrap("read sheet ops");
    std::vector<SheetOp> out;
    while (rows->next()) {
        SheetOp op;
        if (Status st = rows->scan(op.Seq, op.Author, op.Command, op.Params); !st) return st.error();
        out.push_back(std::move(op));
    }
    // next() also stops on a failure, so without this check a broken read would pass for a
    // complete page.
    if (Status st = rows->status(); !st) return st.error().wrap("read sheet ops");
    return out;
}

Result<int64_t> SheetOpsMaxSeq(sql::Pool& db, int64_t fileID) { return maxSeqOn(db, fileID); }

Result<int64_t> GetSheetSnapshotSeq(sql::Pool& db, int64_t fileID) {
    auto row = db.queryRow("SELECT seq FROM sheet_snapshots WHERE file_id = ?", fileID);
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error().wrap("read sheet snapshot");
    if (!found) return int64_t{0};
    return row->int64(0);
}

Status SetSheetSnapshotSeq(sql::Pool& db, int64_t fileID, int64_t seq) {
    // The new value isn't compared with the old one, so a lower seq replaces a higher one.
    return detail::execStatus(
        db.exec("INSERT INTO sheet_snapshots (file_id, seq) VALUES (?, ?) ON DUPLICATE KEY UPDATE seq = VALUES(seq)",
                fileID, seq));
}

Status WidenSheetOpsParams(sql::Pool& db) {
    if (db.dialect() == sql::Dialect::SQLite) return Status::Ok();
    return detail::execStatus(db.exec("ALTER TABLE sheet_ops MODIFY COLUMN params MEDIUMTEXT NOT NULL"));
}

}  // namespace qv::store
