// The trash label of messages found in the trash mailbox or below it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::sql {
class Pool;
}

namespace qv::mail::sync {

// When the mailbox is the trash mailbox or lies below it, links the message to the account's
// "trash" label (an existing link stays). A missing label or a failed lookup stops silently; a
// failed link is logged. Uses the caller's pool; never fails to the caller.
void stampTrashLabel(sql::Pool& db, std::string_view email, int64_t messageID, std::string_view mailbox);

}  // namespace qv::mail::sync
