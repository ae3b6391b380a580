#include "store/mail/counts_cache.hpp"

#include <fmt/format.h>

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

bool countsCacheOn(const sql::Pool& db) { return cachesMayServe(db); }

// The pool tells databases apart: a new pool moves the write generation on, so an address
// reused by a later pool never meets entries of the earlier one.
std::string countKey(const sql::Pool& db, std::string_view account, std::string_view what) {
    return fmt::format("{}\n{}:{}\n{}", static_cast<const void*>(&db), account.size(), account, what);
}

void runCountsProbe() {
    std::function<void()> probe;
    {
        std::lock_guard lk(gCountsProbeMu);
        probe = gCountsProbe;
    }
    if (probe) probe();
}

}  // namespace detail

}  // namespace qv::store
