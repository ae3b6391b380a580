/*
 * Keeps a sliding window of attempt times per address under one mutex; Allow sweeps the whole map
 * when that is due, then prunes and counts the caller's own list.
 */
#include "admin/download_limiter.hpp"

#include <algorithm>

namespace qv::admin {

namespace {

void prune(std::vector<Time>& times, Time now) {
    // An attempt exactly 60 seconds old no longer counts.
    std::erase_if(times, [&](Time t) { return now - t >= DownloadAttemptLimiter::kWindow; });
}

}  // namespace

bool DownloadAttemptLimiter::Allow(const std::string& address, Time now) {
    std::lock_guard lk(mu_);
    // Must run before the reference below is taken, since it may erase this address's entry.
    sweep(now);
    std::vector<Time>& times = attempts_[address];
    prune(times, now);
    if (static_cast<int>(times.size()) >= kMaxAttempts) return false;
    times.push_back(now);
    return true;
}

size_t DownloadAttemptLimiter::trackedAddresses() const {
    std::lock_guard lk(mu_);
    return attempts_.size();
}

void DownloadAttemptLimiter::sweep(Time now) {
    if (now < nextSweep_) return;
    nextSweep_ = now + kWindow;
    for (auto it = attempts_.begin(); it != attempts_.end();) {
        prune(it->second, now);
        it = it->second.empty() ? attempts_.erase(it) : std::next(it);
    }
}

}  // namespace qv::admin
