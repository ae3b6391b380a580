// The per-account message counts behind the admin console's account list, shared by every
// administrator: a count over the whole messages table is expensive, so one load serves every
// caller for a minute, and callers that arrive while a load runs wait for it instead of
// starting another.
//
// Thread-safe. The loader runs on the calling thread, outside the lock; waiters block on a
// condition variable, never on the loader. A failed load keeps the earlier map: its caller gets
// the error, the callers that waited for it get the earlier map (even when it is older than the
// time to live) or "message counts unavailable" when there is none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::admin {

// Account address -> number of stored messages; accounts without messages are absent.
using MessageCounts = std::map<std::string, int64_t>;

class MessageCountCache {
public:
    using Loader = std::function<Result<MessageCounts>()>;

    // The default time to live is the console's minute.
    MessageCountCache(Loader load, std::shared_ptr<const Clock> clock,
                      std::chrono::seconds ttl = std::chrono::seconds(60));

    // The cached map when it is younger than the time to live, else the result of one load.
    Result<std::shared_ptr<const MessageCounts>> Get();

private:
    const Loader load_;
    const std::shared_ptr<const Clock> clock_;
    const std::chrono::seconds ttl_;

    std::mutex mu_;  // guards everything below
    std::condition_variable loadEnded_;
    std::shared_ptr<const MessageCounts> cached_;
    Time loadedAt_{};
    bool inFlight_ = false;
    uint64_t loadsEnded_ = 0;  // a waiter wakes when this moves past the value it saw
};

}  // namespace qv::admin
