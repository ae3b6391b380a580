// The attempt limiter of the public download route: per client address, at most 20 lookups of
// unknown tokens within 60 seconds. Addresses whose attempts have all aged out are forgotten
// (swept at most once a window), so the map stays as small as the set of recent guessers.
// Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace qv::admin {

class DownloadAttemptLimiter {
public:
    static constexpr int kMaxAttempts = 20;
    static constexpr std::chrono::seconds kWindow{60};

    // True (and the attempt recorded) when the address has fewer than kMaxAttempts attempts
    // younger than the window; false otherwise (the refused attempt is not recorded).
    bool Allow(const std::string& address, Time now);
    size_t trackedAddresses() const;

private:
    void sweep(Time now);

    mutable std::mutex mu_;  // guards the fields below
    std::map<std::string, std::vector<Time>> attempts_;
    Time nextSweep_{};
};

}  // namespace qv::admin
