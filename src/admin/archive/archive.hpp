// Mailbox archives: one SQLite file holding one account's labels, messages (headers, bodies,
// flags), label links (by slug) and IMAP mailbox mappings. Export writes one from the store,
// Import seeds an existing account from one, ReadMeta reads one `meta` value.
//
// The archive side runs on an SQLite connection of its own (never the store's pool); the store
// side runs on the caller's pool in the MySQL dialect. Archives are written owner-only (0600,
// their folder created 0700). Files read are opened read-only with untrusted schema objects
// refused (trusted_schema off, defensive mode), so an uploaded file runs none of its own code.
//
// Thread-safe: each call opens and closes its own archive connection; calls share only the
// store pool. Errors carry the texts of the mailbox-archive format ("load labels: …").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::admin::archive {

inline constexpr std::string_view kAppName = "quorvane-go";
inline constexpr int kSchemaVersion = 1;

// Rows written; an insert the archive ignored as a duplicate still counts.
struct ExportStats {
    int64_t Messages = 0;
    int64_t Labels = 0;
    int64_t Mappings = 0;
};

struct ImportStats {
    int64_t Labels = 0;    // archive label rows processed
    int64_t Messages = 0;  // messages inserted into the target
    int64_t LabelMap = 0;  // archive messages with at least one label link
    int64_t Mappings = 0;  // archive mapping rows
    int64_t Skipped = 0;   // archive messages already present in the target
};

struct Exported {
    ExportStats Stats;
    std::string SHA256;  // of the finished file, 64 lower-case hex digits
};

// Writes the archive of `email` to `dest`: first to `dest`.tmp (removed on every way out),
// flushed to disk, then renamed over `dest`, so `dest` only ever holds a complete archive.
Result<Exported> Export(sql::Pool& store, std::string_view email, const std::string& dest);

// (rows processed so far, messages in the archive).
using ImportProgress = std::function<void(int64_t done, int64_t total)>;

// Reads the archive at `path` into the existing account `target`, committing every 500
// archive messages; batches committed before a failure stay. Messages already present (same
// Message-ID, else same sender, subject and date without Message-ID) are skipped but get the
// archive's label links and mappings. `progress` may be empty.
Result<ImportStats> Import(sql::Pool& store, const std::string& path, std::string_view target,
                           const ImportProgress& progress = {});

// The `value` of the archive's `meta` row `key`. Errors: "open export file: …" (missing
// file), the engine's for a file that is no database or has no `meta`, "meta key %q not found".
Result<std::string> ReadMeta(const std::string& path, std::string_view key);

// "@" -> "-at-"; ".", "/" and ":" -> "-".
std::string SanitizeFilename(std::string_view s);

}  // namespace qv::admin::archive
