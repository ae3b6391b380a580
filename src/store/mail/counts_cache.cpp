/*
 * Holds the single process-wide counts cache and a replaceable probe callback, guarded by a mutex,
 * that runCountsProbe calls when one is set.
 */
#include "store/mail/counts_cache.hpp"

#include <mutex>

namespace qv::store {

namespace {
std::mutex gCountsProbeMu;
std::function<void()> gCountsProbe;
}  // namespace

CountsCache& countsCache() {
    static CountsCache cache;
    return cache;
}

void setCountsCacheProbe(std::function<void()> probe) {
    std::lock_guard lk(gCountsProbeMu);
    gCountsProbe = std::move(probe);
}

namespace detail {

void runCountsProbe() {
    std::function<void()> probe;
    {
        // Copied under the lock but called after its release, so a probe may itself call
        // setCountsCacheProbe without deadlocking.
        std::lock_guard lk(gCountsProbeMu);
        probe = gCountsProbe;
    }
    if (probe) probe();
}

}  // namespace detail

}  // namespace qv::store
