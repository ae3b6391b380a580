// Mailbox counts kept between reads on the SQLite store, where this process is the only writer:
// view totals, unread counts per label, the inbox and badge totals. An entry holds the store's
// write generation (sql/write_generation.hpp) read before its count was computed and serves
// only while the generation is still that one, so a cached count is always what the query
// would return now. On MariaDB other cluster nodes write too: nothing is cached there.
//
// Thread-safe and bounded (util::GenerationLru).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "store/generation.hpp"
#include "util/generation_lru.hpp"
#include "util/result.hpp"

namespace qv::store {

using CountValue = std::variant<int64_t, std::map<int64_t, int64_t>>;

class CountsCache : public util::GenerationLru<CountValue> {
public:
    static constexpr size_t kDefaultCapacity = 4096;
    explicit CountsCache(size_t capacity = kDefaultCapacity) : GenerationLru(capacity) {}
};

// The process's cache of store counts.
CountsCache& countsCache();

// Tests: called before each count that runs against the store (not for one served from the
// cache), after its generation was read, so a write can be put in between. Not for concurrent
// use with counting; an empty function removes it.
void setCountsCacheProbe(std::function<void()> probe);

namespace detail {
void runCountsProbe();
}  // namespace detail

// compute() -> Result<T>, or the value it returned before when no write has ended since.
// `what` names the count and its parameters within the account. `generation` is
// StoreGeneration() read before anything the count depends on was read — the label
// lookup of a view included: a write ending after that point has moved the generation on, so
// the entry is stored already stale and the next read counts again. Read later, that write's
// effect could be missing from a value served as current.
template <class T, class F>
Result<T> cachedCountAt(uint64_t generation, sql::Pool& db, std::string_view account, std::string_view what,
                        F&& compute) {
    if (!cachesMayServe(db)) {
        detail::runCountsProbe();
        return compute();
    }
    const std::string key = CacheKey(db, account, what);
    if (auto hit = countsCache().find(key, generation)) {
        if (const T* v = std::get_if<T>(&*hit)) return *v;
    }
    detail::runCountsProbe();
    Result<T> r = compute();
    if (r) countsCache().put(key, generation, *r);
    return r;
}

// The value a count named `what` holds at `generation`, without computing it: for a count that
// another one, when already current, answers as well.
template <class T>
std::optional<T> currentCount(uint64_t generation, const sql::Pool& db, std::string_view account,
                              std::string_view what) {
    if (!cachesMayServe(db)) return std::nullopt;
    auto hit = countsCache().find(CacheKey(db, account, what), generation);
    if (!hit) return std::nullopt;
    if (const T* v = std::get_if<T>(&*hit)) return *v;
    return std::nullopt;
}

// The same for a count that reads all it needs inside compute().
template <class T, class F>
Result<T> cachedCount(sql::Pool& db, std::string_view account, std::string_view what, F&& compute) {
    return cachedCountAt<T>(StoreGeneration(db), db, account, what, std::forward<F>(compute));
}

}  // namespace qv::store
