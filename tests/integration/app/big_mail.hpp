// One very large mail opened again and again in the core, and what that costs its resident
// memory: shared by the hostile-mail test and the bench/app load run.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/http/test_client.hpp"
#include "support/proc_stats.hpp"

namespace qv::desktop::coretest {

// A plain-text body of about `bytes` in 100-byte lines, as a pasted log would be.
inline std::string bigTextBody(size_t bytes) {
    std::string body;
    body.reserve(bytes + 100);
    const std::string line = std::string(98, 'x') + "\r\n";
    while (body.size() < bytes) body += line;
    return body;
}

struct OpeningCost {
    uint64_t beforeKiB = 0;  // resident before the first opening
    uint64_t peakKiB = 0;    // highest resident while opening
    uint64_t afterKiB = 0;   // resident a moment after the last
    // The anonymous part alone (heap, stacks; not the store's mapped pages), sampled every few
    // milliseconds for its peak.
    uint64_t anonBeforeKiB = 0, anonPeakKiB = 0, anonAfterKiB = 0;
    std::vector<int> statuses;
    std::vector<size_t> pageBytes;
};

// GETs `target` `times` times on the core `pid` (X-Core-Token and session cookie given), each
// on a fresh connection with a generous time-out (the first one fetches the body from IMAP).
inline OpeningCost openRepeatedly(pid_t pid, uint16_t port, const std::string& token, const std::string& cookie,
                                  const std::string& target, int times) {
    using namespace std::chrono_literals;
    OpeningCost cost;
    cost.beforeKiB = qv::testing::residentKiB(pid);
    cost.anonBeforeKiB = qv::testing::anonymousKiB(pid);
    qv::testing::resetPeakResident(pid);
    std::atomic<bool> opening{true};
    std::thread sampler([&] {
        while (opening.load()) {
            cost.anonPeakKiB = std::max(cost.anonPeakKiB, qv::testing::anonymousKiB(pid));
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < times; ++i) {
        qv::testing::TestClient client(port, 120000);
        qv::testing::RawResponse page;
        if (client.request("GET", target, {{"X-Core-Token", token}, {"Cookie", cookie}})) page = client.read();
        cost.statuses.push_back(page.status);
        cost.pageBytes.push_back(page.body.size());
    }
    opening = false;
    sampler.join();
    cost.peakKiB = qv::testing::peakResidentKiB(pid);
    // Freed memory goes back to the system as the allocator trims; give it a moment.
    std::this_thread::sleep_for(2s);
    cost.afterKiB = qv::testing::residentKiB(pid);
    cost.anonAfterKiB = qv::testing::anonymousKiB(pid);
    return cost;
}

}  // namespace qv::desktop::coretest
