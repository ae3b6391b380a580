// Actions on many messages at once: bulk archive, trash, read and label changes, mark-all-read
// of a label, the id lists behind select-all, spam-to-trash, empty-trash and filter runs,
// emptying the trash, purging messages from every mail table, and the end-to-end seed ids.
//
// Plain functions on the caller's pool and thread, confined to the account: ids of other
// accounts are never linked, changed or deleted. An empty id list returns at once. Long lists
// are cut into chunks inside one transaction, so every list operation is all or nothing. The
// id lists come in no set order. Only the store changes here; callers queue IMAP write-back.
// Deleting messages never takes attachment content from a remaining message that links to it:
// such a row passes to a remaining message of the account.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Subjects of the account's own end-to-end seed messages start with this (any letter case).
inline constexpr std::string_view kE2ESeedPrefix = "[E2E-AUTO]";

// How many of the listed ids, as listed (repeats counted), are messages of the account: what a
// bulk action reports as changed. With a label, none when that label is not the account's.
Result<int64_t> CountOwnedMessageIDs(sql::Pool& db, std::string_view email, std::span<const int64_t> ids,
                                     std::optional<int64_t> labelID = std::nullopt);
// Sets is_archived and removes the inbox links.
Status BulkArchiveMessages(sql::Pool& db, std::string_view email, std::span<const int64_t> ids);
// Removes the inbox links and, when the account has a trash label, links the messages to it.
Status BulkDeleteMessages(sql::Pool& db, std::string_view email, std::span<const int64_t> ids);
Status BulkMarkRead(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, bool read);
// Links only the account's messages, and only to a label of the account.
Status BulkAddLabel(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, int64_t labelID);
Status BulkRemoveLabel(sql::Pool& db, std::string_view email, std::span<const int64_t> ids, int64_t labelID);
// Messages linked to the label itself (not its subtree); "label not found: <slug>" otherwise.
Status MarkAllReadInLabel(sql::Pool& db, std::string_view email, std::string_view slug, bool read);
// The ids of the label's messages whose read flag is `read`, ascending; label missing: the
// "label not found" error of MarkAllReadInLabel.
Result<std::vector<int64_t>> GetLabelMessageIDsByRead(sql::Pool& db, std::string_view email, std::string_view slug,
                                                      bool read);
// Messages in the trash label or its subtree, each once; empty without a trash label.
Result<std::vector<int64_t>> GetTrashMessageIDs(sql::Pool& db, std::string_view email);
// Messages linked to the spam label, archived included; empty without one.
Result<std::vector<int64_t>> GetSpamMessageIDs(sql::Pool& db, std::string_view email);
// The select-all list: "starred" (not archived), "all-mail", or the label's messages (archived
// included, "trash" without its subtree); empty for an unknown slug.
Result<std::vector<int64_t>> GetAllMessageIDsByLabel(sql::Pool& db, std::string_view email, std::string_view slug);
// Deletes the user labels below trash and every message in the trash subtree with all their
// rows; returns the ids deleted.
Result<std::vector<int64_t>> EmptyTrash(sql::Pool& db, std::string_view email);
Result<std::vector<int64_t>> GetE2ESeedMessageIDs(sql::Pool& db, std::string_view email);
// Removes the account's listed messages from every mail table, in one transaction.
Status PurgeMessages(sql::Pool& db, std::string_view email, std::span<const int64_t> ids);

}  // namespace qv::store
