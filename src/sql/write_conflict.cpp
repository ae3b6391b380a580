#include "sql/write_conflict.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "sql/errors.hpp"
#include "util/log.hpp"

namespace qv::sql::detail {

namespace {
// Runs of one transaction in all, the first included. Eight writers on the same rows without a
// pause meet again about every second run: at 16 runs one write in a few thousand still failed on
// a loaded machine; at 32 the last runs wait about 400 ms each, some ten seconds in all.
constexpr int kWriteConflictAttempts = 32;
}  // namespace

bool isWriteConflict(const Error& e, Dialect d) { return d == Dialect::MySQL && e.is(kBusy); }

bool retryAfterConflict(const Error& e, Dialect d, int attempt) {
    if (attempt >= kWriteConflictAttempts || !isWriteConflict(e, d)) return false;
    log::printf("[db] Write conflict, transaction run again (attempt {} of {}): {}", attempt + 1,
                kWriteConflictAttempts, e.message);
    // 16, 32, 64 … ms, at most 400, each spread from half of it to half again: victims that
    // waited alike would meet again, and eight writers on the same rows need the room.
    thread_local std::minstd_rand spread{std::random_device{}()};
    const int base = std::min(400, 8 << attempt);
    std::this_thread::sleep_for(std::chrono::milliseconds(base / 2 + static_cast<int>(spread() % base)));
    return true;
}

}  // namespace qv::sql::detail
