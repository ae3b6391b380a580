#include "store/files/leases.hpp"

#include <algorithm>

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "store/exec_status.hpp"
#include "store/sharing.hpp"

namespace qv::store {

namespace {

// Per engine: seconds since the epoch of a stored time, and the age of renewed_at in seconds
// with fractions, both by the database's clock. UNIX_TIMESTAMP of a TIMESTAMP column does not
// depend on the session's zone; SQLite stores UTC text.
struct Dialect {
    bool sqlite;
    std::string epoch(std::string_view col) const {
        return sqlite ? "CAST(strftime('%s', " + std::string(col) + ") AS INTEGER)"
                      : "CAST(UNIX_TIMESTAMP(" + std::string(col) + ") AS SIGNED)";
    }
    std::string renewedAge() const {
        return sqlite ? "((julianday('now') - julianday(renewed_at)) * 86400.0)"
                      : "(UNIX_TIMESTAMP(NOW(3)) - UNIX_TIMESTAMP(renewed_at))";
    }
    // The lifetime (the one placeholder) minus that age, in whole milliseconds cut toward zero.
    std::string msLeft() const {
        return sqlite ? "CAST((? - " + renewedAge() + ") * 1000 AS INTEGER)"
                      : "CAST(TRUNCATE((? - " + renewedAge() + ") * 1000, 0) AS SIGNED)";
    }
    std::string now() const { return sqlite ? "strftime('%Y-%m-%dT%H:%M:%fZ','now')" : "CURRENT_TIMESTAMP"; }
};

Dialect dialectOf(sql::Pool& db) { return Dialect{db.dialect() == sql::Dialect::SQLite}; }

// One attempt of acquisition inside a transaction.
Result<LeaseClaim> acquireOnce(sql::Pool& db, const Dialect& d, int64_t fileID, std::string_view holder) {
    LeaseClaim claim;
    Status st = sql::withTx(db, [&](sql::Tx& tx) -> Status {
        // Insert only when absent: a row that stands (even one committed a moment ago by a
        // racing caller) is never replaced.
        auto inserted = tx.exec("INSERT IGNORE INTO doc_leases (file_id, holder) VALUES (?, ?)", fileID, holder);
        if (!inserted) return inserted.error();
        auto row = tx.queryRow(d.sqlite ? "SELECT holder FROM doc_leases WHERE file_id = ?"
                                        : "SELECT holder FROM doc_leases WHERE file_id = ? FOR UPDATE",
                               fileID);
        if (!row) return row.error();
        auto current = row->text(0);
        if (!current) return current.error();
        // Another's lease: nothing was written, so the transaction ends with nothing to keep.
        if (!isOwnerAddress(*current, holder)) {
            claim.holder = std::move(*current);
            return Status::Ok();
        }
        claim.granted = true;
        if (inserted->rowsAffected > 0) return Status::Ok();
        return detail::execStatus(
            tx.exec("UPDATE doc_leases SET renewed_at = " + d.now() + " WHERE file_id = ?", fileID));
    });
    if (!st) return st.error();
    return claim;
}

}  // namespace

Status sweepExpiredLeases(sql::Pool& db, std::chrono::seconds lifetime) {
    const Dialect d = dialectOf(db);
    return detail::execStatus(
        db.exec("DELETE FROM doc_leases WHERE " + d.renewedAge() + " > ?", static_cast<int64_t>(lifetime.count())));
}

Result<std::optional<FileLeaseState>> GetFileLease(sql::Pool& db, int64_t fileID, std::chrono::seconds lifetime) {
    if (Status st = sweepExpiredLeases(db, lifetime); !st) return st.error();
    const Dialect d = dialectOf(db);
    auto row = db.queryRow("SELECT holder, " + d.epoch("acquired_at") + ", " + d.epoch("renewed_at") + ", " +
                               d.msLeft() + " FROM doc_leases WHERE file_id = ?",
                           static_cast<int64_t>(lifetime.count()), fileID);
    auto [found, st] = detail::foundRow(row);
    if (!st) return st.error();
    if (!found) return std::optional<FileLeaseState>();
    FileLeaseState s;
    int64_t acquired = 0, renewed = 0;
    int64_t left = 0;
    if (Status rs = row->scan(s.Holder, acquired, renewed, left); !rs) return rs.error();
    s.Acquired = unixSeconds(acquired);
    s.Renewed = unixSeconds(renewed);
    s.ExpiresIn = std::chrono::milliseconds(std::max<int64_t>(0, left));
    return std::optional<FileLeaseState>(std::move(s));
}

Result<LeaseClaim> AcquireFileLease(sql::Pool& db, int64_t fileID, std::string_view holder,
                                    std::chrono::seconds lifetime) {
    if (Status st = sweepExpiredLeases(db, lifetime); !st) return st.error();
    const Dialect d = dialectOf(db);
    // A transaction the engine gave up on (deadlock victim, busy writer) changed nothing:
    // running it again reads whatever row the other caller left.
    Result<LeaseClaim> claim = Error("no attempt");
    for (int attempt = 0; attempt < 3; ++attempt) {
        claim = acquireOnce(db, d, fileID, holder);
        if (claim || !claim.error().is(sql::kBusy)) return claim;
    }
    return claim;
}

Status ReleaseFileLease(sql::Pool& db, int64_t fileID, std::string_view holder) {
    auto row = db.queryRow("SELECT holder FROM doc_leases WHERE file_id = ?", fileID);
    auto [found, st] = detail::foundRow(row);
    if (!st || !found) return st;
    auto current = row->text(0);
    if (!current) return current.error();
    if (!isOwnerAddress(*current, holder)) return Status::Ok();
    return detail::execStatus(db.exec("DELETE FROM doc_leases WHERE file_id = ? AND holder = ?", fileID, *current));
}

}  // namespace qv::store
