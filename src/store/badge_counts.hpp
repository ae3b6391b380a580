// The counts the application badges need from mail data (today's events are counted with the
// calendar's visibility rule in store/calendar/events.hpp, unread chat by ChatUnreadTotal in
// store/chat/messages.hpp). Plain functions on the caller's pool and thread; store errors come
// back unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::store {

// The inbox's not archived messages, unread and read (GetInboxCounts in message_lists.hpp, whose
// cached counts it shares). Zeros without an inbox label.
struct InboxTotals {
    int64_t Unread = 0;
    int64_t Read = 0;
};
Result<InboxTotals> CountInboxTotals(sql::Pool& db, std::string_view email);

}  // namespace qv::store
