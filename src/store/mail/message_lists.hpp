// Message list views and navigation: a view slug turned into the messages it shows, and the
// reads built on it (sorted pages with totals, neighbours, new arrivals, unread counts, the
// labels of messages).
//
// Views: "inbox" (the inbox label, archived left out), "starred" (starred, archived left out),
// "all-mail" (everything), "spam" (the spam label), "trash" (the trash label and its subtree),
// any other slug (that label). Lists sort by COALESCE(internal_date, date), then id, in one
// direction; messages without either time sort lowest. A message shows once per view even when
// it carries several labels of the trash subtree.
//
// Plain reads on the caller's pool and thread, no transactions: a page and its total are two
// reads. Every statement is confined to the account. On SQLite the totals and unread counts
// come from the counts cache (store/counts_cache.hpp) while nothing has been written since.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value.hpp"
#include "store/mail/label.hpp"
#include "store/mail/message.hpp"
#include "util/result.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

struct MessagePage {
    std::vector<MessageListItem> Items;
    int64_t Total = 0;
};

struct MessageNeighbors {
    int64_t Older = 0;  // next older message of the view; 0 when none
    int64_t Newer = 0;  // next newer; 0 when none
};

// A view's joins and conditions over `messages m JOIN message_flags mf` (the search language
// builds its own). Statements read "<Joins> WHERE m.email = ?<Where>": JoinArgs bind the
// placeholders of Joins, Args those of Where, which starts with " AND " or is empty.
struct ViewFilter {
    std::string Joins;
    std::string Where;
    std::vector<sql::Value> Args;
    std::vector<sql::Value> JoinArgs;
};

// One page (from 1) of the view with labels and spam scores, and the view's total. Oldest
// first only for the sort setting "asc" exactly. Every slug must name a label of the account:
// "label not found: <slug>" otherwise; a failed count is "count error: <cause>".
Result<MessagePage> GetMessageListSorted(sql::Pool& db, std::string_view email, std::string_view slug, int64_t page,
                                         int64_t pageSize, std::string_view sortSetting);
// Always by the sort key, whatever the user's setting. "starred" and "all-mail" work without
// their labels. A message of another account, or without a time, has no neighbours.
Result<MessageNeighbors> GetMessageNeighbors(sql::Pool& db, std::string_view email, std::string_view slug, int64_t id);
// The view's messages with an id above sinceID, highest first, at most limit; "trash" is the
// trash label alone. Labels and scores are added when they can be read.
Result<std::vector<MessageListItem>> GetNewMessagesSince(sql::Pool& db, std::string_view email, std::string_view slug,
                                                         int64_t sinceID, int64_t limit);
// The account's messages with these ids as list items with their labels and spam scores, in the
// order of ids, whatever view they are in; ids of other accounts or of no message are left out.
Result<std::vector<MessageListItem>> GetMessageListItems(sql::Pool& db, std::string_view email,
                                                         const std::vector<int64_t>& ids);
// Label id -> unread messages linked to it; archived ones count only for "spam" and "trash".
Result<std::map<int64_t, int64_t>> GetUnreadCounts(sql::Pool& db, std::string_view email);
// The inbox's not archived messages, all and unread; the total is the inbox list's own cached
// total. Zeros without an inbox label.
struct InboxCounts {
    int64_t Total = 0;
    int64_t Unread = 0;
};
Result<InboxCounts> GetInboxCounts(sql::Pool& db, std::string_view email);
// Unread (read) not-archived messages in the inbox.
Result<int64_t> GetTotalUnread(sql::Pool& db, std::string_view email);
Result<int64_t> GetTotalRead(sql::Pool& db, std::string_view email);
// The labels linked to the message (id, owner, name, slug, colour, system flag).
Result<std::vector<Label>> GetMessageLabels(sql::Pool& db, std::string_view email, int64_t id);
// Sets each item's labels (in the order a message's own list takes), reading them for all the
// items at once.
Status attachMessageLabels(sql::Pool& db, std::string_view email, std::span<MessageListItem> items);
// The older and newer neighbour of message `id` among the messages the filter selects.
Result<MessageNeighbors> neighborsQuery(sql::Pool& db, std::string_view email, const ViewFilter& view, int64_t id);

}  // namespace qv::store
