/*
 * Keeps export records and their download links, with the state rules written into the WHERE
 * clauses instead of checked by a read beforehand. SetBackupRunning and CompleteBackup carry a
 * pending record forward and report success even when no row matched. Reads of `backups` share one
 * column list, one scanner and one collecting loop. For a link, CreateDownloadToken hands out the
 * plain token once and stores its digest; GetDownloadByToken finds the link and MarkDownloaded
 * claims it, both by hashing the token again.
 */
#include "store/backups.hpp"

#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "sql/rows.hpp"
#include "util/crypto.hpp"

namespace qv::store {

namespace {

// scanBackup reads these by position: a column added here needs its target at the same place
// there.
constexpr std::string_view kBackupColumns =
    "SELECT id, email, type, status, message_count, file_path, file_size, sha256, from_date, to_date, error, "
    "created_at, completed_at FROM backups";

Status scanBackup(const sql::ColumnReader& r, Backup& b) {
    // CreateBackup fills only email, type and status, so other columns can be NULL until later
    // steps set them. Here NULL turns into 0 or an empty string, while the two range dates and
    // CompletedAt stay optional and keep the difference visible.
    std::optional<int64_t> count, size;
    std::optional<std::string> path, sha, error;
    std::optional<Time> created;
    Status st = r.scan(b.ID, b.Email, b.Type, b.Status, count, path, size, sha, b.FromDate, b.ToDate, error, created,
                       b.CompletedAt);
    if (!st) return st;
    b.MessageCount = count.value_or(0);
    b.FileSize = size.value_or(0);
    b.FilePath = path.value_or("");
    b.SHA256 = sha.value_or("");
    b.Error = error.value_or("");
    b.CreatedAt = created.value_or(Time{});
    return Status::Ok();
}

// Takes the query's outcome whole, so callers pass db.query(...) straight in and a failed query
// comes back as its own error. The result is the full list or an error, never the rows read so
// far.
Result<std::vector<Backup>> readBackups(Result<sql::Rows> rows) {
    if (!rows) return rows.error();
    std::vector<Backup> out;
    while (rows->next()) {
        Backup b;
        if (Status st = scanBackup(*rows, b); !st) {
            rows->close();
            return st.error();
        }
        out.push_back(std::move(b));
    }
    // The loop ends on the last row and on a read failure alike; only the status tells them apart.
    if (!rows->status()) return rows->status().error();
    return out;
}

}  // namespace

Result<int64_t> CreateBackup(sql::Pool& db, std::string_view email, std::string_view type) {
    auto r = db.exec("INSERT INTO backups (email, type, status) VALUES (?, ?, 'pending')", email, type);
    if (!r) return r.error();
    return r->lastInsertId;
}

Status SetBackupRunning(sql::Pool& db, int64_t id) {
    // A repeated call finds 'running', changes nothing and still returns Ok, so Ok does not prove
    // that this call started the export.
    auto r = db.exec("UPDATE backups SET status = 'running' WHERE id = ? AND status = 'pending'", id);
    if (!r) return r.error();
    return Status::Ok();
}

Status CompleteBackup(sql::Pool& db, int64_t id, int64_t messageCount, std::string_view filePath, int64_t fileSize,
                      std::string_view sha256, Time now) {
    // Only a running record completes: if FailUnfinishedBackups has already marked it failed, a
    // late completion leaves that result and its error text standing.
    auto r = db.exec(
        "UPDATE backups SET status = 'completed', message_count = ?, file_path = ?, file_size = ?, sha256 = ?, "
        "completed_at = ?, error = NULL WHERE id = ? AND status = 'running'",
        messageCount, filePath, fileSize, sha256, now, id);
    if (!r) return r.error();
    return Status::Ok();
}

Status FailBackup(sql::Pool& db, int64_t id, std::string_view error, Time now) {
    // Matches by id alone, whatever the state. completed_at then holds the time of the failure.
    auto r = db.exec("UPDATE backups SET status = 'failed', error = ?, completed_at = ? WHERE id = ?", error, now, id);
    if (!r) return r.error();
    return Status::Ok();
}

Result<int64_t> FailUnfinishedBackups(sql::Pool& db, std::string_view error, Time now) {
    auto r = db.exec(
        "UPDATE backups SET status = 'failed', error = ?, completed_at = ? WHERE status IN ('pending', 'running')",
        error, now);
    if (!r) return r.error();
    return r->rowsAffected;
}

Result<std::vector<Backup>> GetCompletedBackupsWithRelativePath(sql::Pool& db) {
    // Relative means not starting with a slash: "exports/a.zip" is listed, "/srv/a.zip" is not.
    // Records with a NULL or empty path are left out.
    return readBackups(db.query(std::string(kBackupColumns) +
                                " WHERE status = 'completed' AND file_path IS NOT NULL AND file_path <> '' AND "
                                "file_path NOT LIKE '/%' ORDER BY id"));
}

Status MoveBackupFile(sql::Pool& db, int64_t id, std::string_view from, std::string_view to) {
    // The old path in the condition makes this a compare-and-set: if the path was changed after
    // the caller read it, no row matches and the newer value stays.
    auto r = db.exec("UPDATE backups SET file_path = ? WHERE id = ? AND file_path = ?", to, id, from);
    if (!r) return r.error();
    if (r->rowsAffected == 0) return Error("backup record changed meanwhile", ErrorKind::NotFound);
    return Status::Ok();
}

Result<std::optional<Backup>> GetBackupByID(sql::Pool& db, int64_t id) {
    auto list = readBackups(db.query(std::string(kBackupColumns) + " WHERE id = ?", id));
    if (!list) return list.error();
    if (list->empty()) return std::optional<Backup>();
    return std::optional<Backup>(std::move(list->front()));
}

Result<std::vector<Backup>> GetBackupsForUser(sql::Pool& db, std::string_view email, int limit) {
    return readBackups(
        db.query(std::string(kBackupColumns) + " WHERE email = ? ORDER BY id DESC LIMIT ?", email, int64_t{limit}));
}

Result<std::vector<Backup>> GetRecentBackups(sql::Pool& db, int limit) {
    return readBackups(db.query(std::string(kBackupColumns) + " ORDER BY id DESC LIMIT ?", int64_t{limit}));
}

std::string hashDownloadToken(std::string_view token) { return crypto::sha256Hex(token); }

Result<NewDownload> CreateDownloadToken(sql::Pool& db, int64_t backupID, std::string_view email,
                                        std::chrono::seconds lifetime, Time now) {
    NewDownload out;
    out.Token = crypto::randomHex(24);
    // The same whole-second value is stored and returned: 12:00:00.7 plus one hour gives 13:00:00
    // in both places.
    out.ExpiresAt = truncateToSeconds(now + lifetime);
    auto r =
        db.exec("INSERT INTO downloads (token, backup_id, email, expires_at, downloaded) VALUES (?, ?, ?, ?, FALSE)",
                hashDownloadToken(out.Token), backupID, email, out.ExpiresAt);
    if (!r) return r.error();
    return out;
}

// Expiry and the used flag are returned in Link, not tested here; the caller has to judge them
// before handing out the file.
Result<std::optional<DownloadLookup>> GetDownloadByToken(sql::Pool& db, std::string_view token) {
    auto row = db.queryRow(
        "SELECT id, token, backup_id, email, expires_at, downloaded, created_at FROM downloads WHERE token = ?",
        hashDownloadToken(token));
    if (!row) {
        if (row.error().is(sql::kNoRows)) return std::optional<DownloadLookup>();
        return row.error();
    }
    DownloadLookup out;
    std::optional<bool> used;
    std::optional<Time> created;
    if (Status st = row->scan(out.Link.ID, out.Link.Token, out.Link.BackupID, out.Link.Email, out.Link.ExpiresAt, used,
                              created);
        !st)
        return st.error();
    out.Link.Downloaded = used.value_or(false);
    out.Link.CreatedAt = created.value_or(Time{});
    // A second statement, so the record may have gone since the link was read; that is an error,
    // unlike an unknown token.
    auto record = GetBackupByID(db, out.Link.BackupID);
    if (!record) return record.error();
    if (!*record) return Error("backup row missing for download token");
    out.Record = std::move(**record);
    return std::optional<DownloadLookup>(std::move(out));
}

Result<bool> MarkDownloaded(sql::Pool& db, std::string_view token) {
    // Test and update are one statement, so of two simultaneous calls one changes the row and gets
    // true, the other matches nothing and gets false. Expiry plays no part.
    auto r = db.exec("UPDATE downloads SET downloaded = TRUE WHERE token = ? AND downloaded = FALSE",
                     hashDownloadToken(token));
    if (!r) return r.error();
    return r->rowsAffected == 1;
}

}  // namespace qv::store
