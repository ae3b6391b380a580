/*
 * Serves a shared, read-only map: a caller that finds it stale marks itself as the loader, runs
 * the load unlocked, then publishes the result and wakes the waiters.
 */
#include "admin/count_cache.hpp"

namespace qv::admin {

MessageCountCache::MessageCountCache(Loader load, std::shared_ptr<const Clock> clock, std::chrono::seconds ttl)
    : load_(std::move(load)), clock_(std::move(clock)), ttl_(ttl) {}

Result<std::shared_ptr<const MessageCounts>> MessageCountCache::Get() {
    std::unique_lock lk(mu_);
    if (cached_ && clock_->now() - loadedAt_ < ttl_) return cached_;
    if (inFlight_) {
        // Waiting for the count to move, not for inFlight_ to clear, means a waiter that wakes
        // late cannot mistake another caller's newer load for the one it waited on.
        const uint64_t seen = loadsEnded_;
        loadEnded_.wait(lk, [&] { return loadsEnded_ != seen; });
        if (cached_) return cached_;
        return Error("message counts unavailable");
    }
    inFlight_ = true;
    lk.unlock();

    Result<MessageCounts> loaded = load_();

    lk.lock();
    inFlight_ = false;
    std::shared_ptr<const MessageCounts> fresh;
    if (loaded) {
        fresh = std::make_shared<const MessageCounts>(std::move(*loaded));
        cached_ = fresh;
        loadedAt_ = clock_->now();
    }
    ++loadsEnded_;
    lk.unlock();
    loadEnded_.notify_all();
    if (!fresh) return loaded.error();
    return fresh;
}

}  // namespace qv::admin
