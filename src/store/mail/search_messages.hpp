// Mail search over the store: the search language (mail/search) run as one sorted page with a
// lazy total, and previous/next navigation inside a search's results.
//
// Plain reads on the caller's pool and thread. A query without any criterion finds nothing and
// runs no statement. Store errors come back unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/mail/message_lists.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The longest search query the store runs. Longer ones are refused with kSearchQueryTooLong
// before any statement: a LIKE pattern of tens of thousands of characters is refused by the
// engine anyway, and no one types such a search.
inline constexpr size_t kMaxSearchQueryBytes = 1000;
inline constexpr std::string_view kSearchQueryTooLong = "search query too long (at most 1000 characters)";

// One page (from 1; lower pages read as 1) of the account's messages matching `query` (at most
// kMaxSearchQueryBytes, else the error kSearchQueryTooLong), with
// their labels; spam scores stay unset. Oldest first only for the sort order "asc" exactly.
// Total: every match when the page is full, else the offset plus the rows shown (so a page
// past the end reports its offset). The matches are read once, in list order, for both the
// page and the total; the page's rows are then read by id.
Result<MessagePage> SearchMessagesSorted(sql::Pool& db, std::string_view email, std::string_view query, int64_t page,
                                         int64_t pageSize, std::string_view sortOrder);
// Newest first.
Result<MessagePage> SearchMessages(sql::Pool& db, std::string_view email, std::string_view query, int64_t page,
                                   int64_t pageSize);
// The next older and next newer message of the search's results around message `id`, by the
// list sort key whatever the user's setting; 0 where there is none, and 0/0 without touching
// the store when the query has no criterion.
Result<MessageNeighbors> GetMessageNeighborsSearch(sql::Pool& db, std::string_view email, std::string_view query,
                                                   int64_t id);

}  // namespace qv::store
