// Mailbox export records (`backups`) and their one-time download links (`downloads`).
//
// Plain functions on the caller's pool and thread, one statement each unless said. A record
// moves pending -> running -> completed, or to failed from any state; each step's statement
// names the state it leaves, so a step from the wrong state changes nothing (and is no error).
// A download link's token stands only in the mailed link: the row keeps its SHA-256, and a
// link is found by that digest alone, so the stored value is no key to the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct Backup {
    int64_t ID = 0;
    std::string Email;
    std::string Type;
    std::string Status;
    int64_t MessageCount = 0;
    std::string FilePath;  // empty when NULL
    int64_t FileSize = 0;
    std::string SHA256;  // empty when NULL
    std::optional<Time> FromDate, ToDate;
    std::string Error;  // empty when NULL
    Time CreatedAt{};
    std::optional<Time> CompletedAt;
};

struct Download {
    int64_t ID = 0;
    std::string Token;  // the stored digest
    int64_t BackupID = 0;
    std::string Email;
    Time ExpiresAt{};
    bool Downloaded = false;
    Time CreatedAt{};
};

inline constexpr std::string_view kBackupPending = "pending", kBackupRunning = "running",
                                  kBackupCompleted = "completed", kBackupFailed = "failed";

// A new "pending" record of `type`; its id.
Result<int64_t> CreateBackup(sql::Pool& db, std::string_view email, std::string_view type);
Status SetBackupRunning(sql::Pool& db, int64_t id);
Status CompleteBackup(sql::Pool& db, int64_t id, int64_t messageCount, std::string_view filePath, int64_t fileSize,
                      std::string_view sha256, Time now);
Status FailBackup(sql::Pool& db, int64_t id, std::string_view error, Time now);
// Records still "pending" or "running" become "failed" with `error`: called at start by a
// server that alone runs exports, whose earlier run cannot finish them any more. How many.
Result<int64_t> FailUnfinishedBackups(sql::Pool& db, std::string_view error, Time now);
// Completed records whose file path is relative (an earlier version wrote the path as its
// working folder named it), oldest first.
Result<std::vector<Backup>> GetCompletedBackupsWithRelativePath(sql::Pool& db);
// The record's file now lives at `to`; only while it still names `from` (else kind NotFound).
Status MoveBackupFile(sql::Pool& db, int64_t id, std::string_view from, std::string_view to);
// None (no error) when there is no such record.
Result<std::optional<Backup>> GetBackupByID(sql::Pool& db, int64_t id);
// Newest first (id descending), at most `limit`.
Result<std::vector<Backup>> GetBackupsForUser(sql::Pool& db, std::string_view email, int limit);
Result<std::vector<Backup>> GetRecentBackups(sql::Pool& db, int limit);

// The lower-case hex SHA-256 of a token's text: what the row keeps.
std::string hashDownloadToken(std::string_view token);

struct NewDownload {
    std::string Token;  // 48 lower-case hex digits (24 random bytes)
    Time ExpiresAt{};
};
Result<NewDownload> CreateDownloadToken(sql::Pool& db, int64_t backupID, std::string_view email,
                                        std::chrono::seconds lifetime, Time now);

struct DownloadLookup {
    Backup Record;
    Download Link;
};
// The link whose stored digest is the SHA-256 of `token`, with its record; none (no error)
// when no row matches. Error "backup row missing for download token" when the record is gone.
Result<std::optional<DownloadLookup>> GetDownloadByToken(sql::Pool& db, std::string_view token);
// Marks the link of `token` used, in one statement that also tests it was unused: true when
// this call used it up, false when another request already had (two requests at once never
// both get the file).
Result<bool> MarkDownloaded(sql::Pool& db, std::string_view token);

}  // namespace qv::store
