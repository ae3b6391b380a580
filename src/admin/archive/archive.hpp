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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::admin::archive {

inline constexpr std::string_view kAppName = "quorvane-go";
// The format written; format 1 (no attachments, no UIDVALIDITY) is still read.
inline constexpr int kSchemaVersion = 2;
inline constexpr int kFirstSchemaVersion = 1;

// The limits of a stored part, which an archive's parts keep as well: the store's column widths
// for the texts, and the largest file compose accepts for the bytes. A part beyond them is left
// out (logged) on both sides.
inline constexpr size_t kMaxPartBytes = size_t{50} << 20;
inline constexpr size_t kMaxPartFilename = 512;
inline constexpr size_t kMaxPartTypeOrID = 255;
bool partWithinLimits(std::string_view filename, std::string_view contentType, std::string_view contentID,
                      size_t bytes);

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
    int64_t Placed = 0;    // server places kept or found on the target's own server
};

// A message's place on an IMAP server.
struct ServerPlace {
    std::string Mailbox;
    int64_t UID = 0;
    bool operator==(const ServerPlace&) const = default;
};

// What the target account's own IMAP server holds, read before an import: each selectable
// mailbox's UIDVALIDITY and the Message-ID of every message in it.
class ServerMailboxes {
public:
    void addMailbox(const std::string& name, int64_t uidValidity);
    void addMessage(const std::string& mailbox, int64_t uid, const std::string& messageID);

    std::optional<int64_t> uidValidity(const std::string& mailbox) const;
    // The Message-ID at the UID; none when the mailbox holds no such UID.
    const std::string* messageIDAt(const std::string& mailbox, int64_t uid) const;
    // Every place holding a message with this Message-ID, in the order read.
    const std::vector<ServerPlace>* placesOf(const std::string& messageID) const;

private:
    std::unordered_map<std::string, int64_t> validity_;
    std::unordered_map<std::string, std::unordered_map<int64_t, std::string>> at_;
    std::unordered_map<std::string, std::vector<ServerPlace>> byMessageID_;
};

// Where a message from an archive lives on the target's server, from its archived places
// (mailbox, UID, and the UIDVALIDITY the archive recorded for that mailbox when known): an
// archived place is kept where the target's mailbox has that same UIDVALIDITY and the same
// Message-ID at that UID; when none is, the places the target's server holds that Message-ID
// at. Without a Message-ID nothing proves the server's message is this one: no place.
struct ArchivedPlace {
    std::string Mailbox;
    int64_t UID = 0;
    std::optional<int64_t> UIDValidity;
};
std::vector<ServerPlace> placesOnServer(const std::vector<ArchivedPlace>& archived,
                                        const std::optional<std::string>& messageID, const ServerMailboxes& server);

struct Exported {
    ExportStats Stats;
    std::string SHA256;  // of the finished file, 64 lower-case hex digits
};

// Writes the archive of `email` to `dest`: first to `dest`.tmp (removed on every way out),
// flushed to disk, then renamed over `dest`, so `dest` only ever holds a complete archive.
// Parts stored as files are read from `attachmentDir` (the configured attachment folder); a part
// that cannot be read or exceeds the limits is left out and logged.
Result<Exported> Export(sql::Pool& store, std::string_view email, const std::string& dest,
                        const std::string& attachmentDir = {});

// (rows processed so far, messages in the archive).
using ImportProgress = std::function<void(int64_t done, int64_t total)>;

// Reads the archive at `path` into the existing account `target`, committing every 500
// archive messages; batches committed before a failure stay. Messages already present (same
// Message-ID, else same sender, subject and date without Message-ID) are skipped but get the
// archive's label links and the server places below. `progress` may be empty.
//
// An archived mapping names a place on the source's server. The message keeps a place only
// where `server` (the target's own server) holds that same message (placesOnServer), written
// through store::InsertMessageMailbox; otherwise the message is the store's alone: no mapping,
// so nothing fetches it or writes it back by UID. A new message's body and parts come from the
// archive and are marked stored, unless it has a place and the archive lacks its body or parts
// (a format-1 archive carries no parts: its messages are marked as having none stored).
Result<ImportStats> Import(sql::Pool& store, const std::string& path, std::string_view target,
                           const ServerMailboxes& server, const ImportProgress& progress = {});

// The `value` of the archive's `meta` row `key`. Errors: "open export file: …" (missing
// file), the engine's for a file that is no database or has no `meta`, "meta key %q not found".
Result<std::string> ReadMeta(const std::string& path, std::string_view key);

// "@" -> "-at-"; ".", "/" and ":" -> "-".
std::string SanitizeFilename(std::string_view s);

}  // namespace qv::admin::archive
