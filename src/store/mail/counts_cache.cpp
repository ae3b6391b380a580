#include "store/mail/counts_cache.hpp"

#include <fmt/format.h>

#include "sql/batch.hpp"

namespace qv::store {

namespace {
std::mutex gCountsProbeMu;
std::function<void()> gCountsProbe;
}  // namespace

CountsCache::CountsCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<CountValue> CountsCache::find(const std::string& key, uint64_t generation) {
    std::lock_guard lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (it->second->generation != generation) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->value;
}

void CountsCache::put(const std::string& key, uint64_t generation, CountValue value) {
    std::lock_guard lk(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
        // A slower reader that started earlier must not replace a fresher count.
        if (it->second->generation > generation) return;
        it->second->generation = generation;
        it->second->value = std::move(value);
        lru_.splice(lru_.begin(), lru_, it->second);
        return;
    }
    lru_.push_front(Entry{key, generation, std::move(value)});
    index_.emplace(key, lru_.begin());
    while (lru_.size() > capacity_) {
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
}

void CountsCache::clear() {
    std::lock_guard lk(mu_);
    index_.clear();
    lru_.clear();
}

size_t CountsCache::size() const {
    std::lock_guard lk(mu_);
    return lru_.size();
}

CountsCache& countsCache() {
    static CountsCache cache;
    return cache;
}

uint64_t StoreGeneration(const sql::Pool& db) { return sql::writeGeneration() + db.changeStamp().value_or(0); }

std::optional<uint64_t> CacheGeneration(const sql::Pool& db) {
    if (!detail::countsCacheOn(db)) return std::nullopt;
    return StoreGeneration(db);
}

void setCountsCacheProbe(std::function<void()> probe) {
    std::lock_guard lk(gCountsProbeMu);
    gCountsProbe = std::move(probe);
}

namespace detail {

// Only SQLite: on MariaDB other nodes write too. Never inside this thread's batch either: its
// reads see rows that are not committed yet.
bool countsCacheOn(const sql::Pool& db) { return db.dialect() == "sqlite" && !sql::detail::batchFrameFor(db); }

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
