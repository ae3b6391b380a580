// The label that mirrors an IMAP folder, and the label-link and archive-flag primitives that
// ingest, the filter engine and the spam outcome and feedback handlers share.
//
// Plain functions on the caller's pool and thread, confined to the account; store errors come
// back unchanged. One statement each, except EnsureMailboxLabel (up to three, not atomic: what
// ran before a failing statement stays) and InsertMessageLabel (on SQLite a read, then the
// insert). The existence tests return false together with the error when the read fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

inline constexpr std::string_view kMailboxLabelColor = "#6366f1";
inline constexpr int64_t kMailboxLabelSortOrder = 100;

// Creates the folder's label (not system, colour kMailboxLabelColor, sort order 100) below the
// label with the parent slug when that exists; an existing label keeps its values, except that
// one without a parent and still carrying the given name is placed below the found parent
// (a folder seen before its parent gets linked on a later run). A label is never made its own
// parent.
Status EnsureMailboxLabel(sql::Pool& db, std::string_view email, std::string_view name, std::string_view slug,
                          std::string_view parentSlug);
// Links the label to the message when both belong to the account; an existing link stays.
Status InsertMessageLabel(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID);
// The sync's link of a message it has just stored for the account to a label it read for the
// account in the same transaction, in a store that keeps the links' list order
// (sql::linkOrderKept). On SQLite the link goes in with its list time, so the order's trigger
// has nothing to write again, and without reading the rows' owners again: the caller has them.
// MariaDB's trigger sets the time before the row is written: there it is InsertMessageLabel.
Status InsertMessageLabelInListOrder(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID);
std::pair<bool, Status> HasMessageLabel(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID);
// Whether the message is linked to the account's label with that slug.
std::pair<bool, Status> HasLabel(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view slug);
Status RemoveMessageLabel(sql::Pool& db, std::string_view email, int64_t messageID, int64_t labelID);
Status RemoveAllMessageLabels(sql::Pool& db, std::string_view email, int64_t messageID);
// is_archived of the message's flag row; false without error when there is no flag row.
Result<bool> IsMessageArchived(sql::Pool& db, std::string_view email, int64_t messageID);
// Without a flag row nothing happens.
Status SetMessageArchived(sql::Pool& db, std::string_view email, int64_t messageID, bool archived);

}  // namespace qv::store
