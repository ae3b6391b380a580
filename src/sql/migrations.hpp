// One-time migrations: named functions run once per database, recorded in schema_migrations
// when they succeed. A failed one is not recorded and runs again at the next start. All work
// on the given pool; the runner never fails its caller, it reports through the log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {

class Pool;

using Migration = std::function<Status()>;

// Creates schema_migrations when missing, skips a recorded name silently, else runs the
// migration and records the name when it succeeds.
void RunOneTimeMigration(Pool& pool, std::string_view name, const Migration& migration);

// Creates schema_migrations when missing.
Status ensureMigrationsTable(Pool& pool);

// Records the names as done without running them, in one transaction (a name already recorded
// stays as it is): for a store created at the newest schema, which has nothing to convert.
Status RecordMigrationsDone(Pool& pool, std::span<const std::string_view> names);

// Whether `name` is recorded (false on a failed read, a missing table included).
bool migrationRecorded(Pool& pool, std::string_view name);

// Removes the record of `name` (creating the table when missing), so it runs again.
Status forgetMigration(Pool& pool, std::string_view name);

// MariaDB: turns the name columns that are unique, searched or ordered to the collations the
// schema text now creates them with, so that they answer as on SQLite: note folder names exact
// (utf8mb4_bin), calendar names exact with trailing spaces counted (utf8mb4_nopad_bin), a
// contact's address, name and company ignoring letter case only (utf8mb4_uca1400_nopad_as_ci).
// A column already so is left alone. Nothing on SQLite. Errors name the column:
// "note_folders.name: …".
Status ExactNameCollation(Pool& pool);

// Replays completed move jobs of the IMAP write-back queue onto message_mailboxes.is_current:
// the last completed move of a message decides which of its mappings is current.
Status BackfillIsCurrent(Pool& pool);

// Drops the message, label-link and flags indexes whose columns begin a longer index of their
// table (the schema texts no longer create them); one already gone is skipped.
Status DropPrefixIndexes(Pool& pool);

// What the attachment backfill tells the renderer about one attachment.
struct ChatAttachmentRerenderInfo {
    bool IsImage = false;
    std::string Filename;
    int64_t Size = 0;
    int64_t Width = 0;
    int64_t Height = 0;
};

// A stored chat attachment as the chat store reads it (GetChatAttachment).
struct ChatAttachmentRecord {
    std::string ContentType;
    std::string Filename;
    int64_t Size = 0;
    int64_t Width = 0;
    int64_t Height = 0;
};
// Reads one attachment by id: none when it does not exist.
using ChatAttachmentReader = std::function<Result<std::optional<ChatAttachmentRecord>>(int64_t id)>;
// The renderer's view: none for a missing attachment or one that could not be read.
using ChatAttachmentLookup = std::function<std::optional<ChatAttachmentRerenderInfo>(int64_t id)>;
ChatAttachmentLookup chatAttachmentLookup(ChatAttachmentReader read);

using ChatAttachmentRenderer =
    std::function<std::string(std::string_view markdown, const ChatAttachmentLookup& lookup)>;
using ChatMarkdownRenderer = std::function<std::string(std::string_view markdown)>;

// Re-renders body_html of every live chat message whose Markdown holds "[attachment:".
Status BackfillChatAttachmentHTML(Pool& pool, const ChatAttachmentRenderer& render, const ChatAttachmentReader& read);
// Re-renders body_html of every live chat message, 500 at a time, each page in one transaction.
Status BackfillChatBodyHTML(Pool& pool, const ChatMarkdownRenderer& render);

// Messages per page of BackfillChatBodyHTML.
inline constexpr int kChatBackfillPage = 500;

}  // namespace qv::sql
