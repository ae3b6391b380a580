// The two counts the application badges need from calendar and chat data: events still to come
// today, and unread chat messages. Plain functions on the caller's pool and thread; store errors
// come back unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// Events of the viewer's own calendars and of calendars shared with it for reading (leaving out
// calendars the viewer has disabled) that overlap the rest of today: starting at or before
// dayEnd (23:59:59 of today in the display zone, worked out by the caller) and ending at or
// after now.
Result<int64_t> CountTodaysUpcomingEvents(sql::Pool& db, std::string_view email, Time now, Time dayEnd);

// Unread chat messages over the user's conversations: messages of others above the user's
// conversation read mark, a thread reply only while it is also above the user's mark for its
// thread.
Result<int64_t> CountUnreadChatMessages(sql::Pool& db, std::string_view email);

// The inbox's not archived messages, unread and read (GetInboxCounts in message_lists.hpp, whose
// cached counts it shares). Zeros without an inbox label.
struct InboxTotals {
    int64_t Unread = 0;
    int64_t Read = 0;
};
Result<InboxTotals> CountInboxTotals(sql::Pool& db, std::string_view email);

}  // namespace qv::store
