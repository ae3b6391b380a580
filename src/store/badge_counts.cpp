/*
 * Gets the read count by subtraction: 12 messages with 5 unread give Unread 5 and Read 7.
 */
#include "store/badge_counts.hpp"

#include <span>

#include "sql/pool.hpp"
#include "store/mail/message_lists.hpp"

namespace qv::store {

Result<InboxTotals> CountInboxTotals(sql::Pool& db, std::string_view email) {
    auto counts = GetInboxCounts(db, email);
    if (!counts) return counts.error();
    return InboxTotals{counts->Unread, counts->Total - counts->Unread};
}

}  // namespace qv::store
