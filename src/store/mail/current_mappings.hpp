// The store's rule that one message at most is current at a mailbox's UID (the unique index
// idx_mm_current_uid of `message_mailboxes`): the lookup ingest asks before it stores a message
// as new, and the one-time conversion of an older store that already holds such duplicates.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The message current at the mailbox's UID; 0 when none (or the UID is 0).
Result<int64_t> MessageCurrentAtUID(sql::Pool& db, std::string_view email, std::string_view mailbox, int64_t uid);

// What FoldDuplicateCurrentMappings did.
struct FoldedDuplicates {
    int64_t Places = 0;   // (mailbox, UID) places that had several current messages
    int64_t Demoted = 0;  // mappings no longer current
    int64_t Removed = 0;  // duplicate messages removed once folded
};

// For every place where several messages are current, the oldest (lowest id) stays; each other
// one gives it its labels and flags (read, starred, answered and forwarded when either has
// them; archived only when both are), and its mapping there is demoted. A duplicate left with
// no current mapping and no write-back job that may still run for it is then removed; one
// that still has either stays, with its labels. Then creates the unique index.
Result<FoldedDuplicates> FoldDuplicateCurrentMappings(sql::Pool& db);

}  // namespace qv::store
