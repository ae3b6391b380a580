#include "sql/write_conflict.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "sql/errors.hpp"
#include "util/log.hpp"

namespace qv::sql::detail {

bool isWriteConflict(const Error& e, Dialect d) { return d == Dialect::MySQL && e.is(kBusy); }

bool retryAfterConflict(const Error& e, Dialect d, int attempt) {
    if (attempt >= kWriteConflictAttempts || !isWriteConflict(e, d)) return false;
    log::printf("[db] Write conflict, transaction run again (attempt {} of {}): {}", attempt + 1,
                kWriteConflictAttempts, e.message);
    // 2, 4, 8 … ms, at most 100, each spread over its lower half and up to half again.
    thread_local std::minstd_rand spread{std::random_device{}()};
    const int base = std::min(100, 1 << attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(base / 2 + static_cast<int>(spread() % base)));
    return true;
}

}  // namespace qv::sql::detail
