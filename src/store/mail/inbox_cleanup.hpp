// The statements that bring the inbox label back in line with the current INBOX mappings:
// three that remove inbox links, one that marks messages filed only in "Archive" as archived,
// and one that re-adds missing inbox links. Each is one statement on the caller's pool, with
// no transaction; each returns its affected-row count or the store's error unwrapped.
// A label id of -1 matches no row.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Removes inbox links of messages with no current mapping in "INBOX", nor in "Sent" with the
// account's address inside the message's To list (mail to oneself keeps its inbox label).
Result<int64_t> RemoveInboxLinksOutsideInbox(sql::Pool& db, std::string_view email, int64_t inboxLabelID);
// Removes inbox links of messages that have no mapping at all, current or not.
Result<int64_t> RemoveInboxLinksWithoutMapping(sql::Pool& db, std::string_view email, int64_t inboxLabelID);
// Removes inbox links of messages that are also linked to the spam label.
Result<int64_t> RemoveInboxLinksOfSpam(sql::Pool& db, std::string_view email, int64_t inboxLabelID,
                                       int64_t spamLabelID);
// Sets is_archived on messages whose only current mapping is in "Archive".
Result<int64_t> MarkArchiveOnlyMessagesArchived(sql::Pool& db, std::string_view email);
// Links to the inbox label every message current in "INBOX" only, not archived, and linked to
// none of the spam, trash or inbox labels.
Result<int64_t> SelfHealInboxLinks(sql::Pool& db, std::string_view email, int64_t inboxLabelID, int64_t spamLabelID,
                                   int64_t trashLabelID);

}  // namespace qv::store
