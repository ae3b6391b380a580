/*
 * Keeps cleaned HTML in a recency list, with a hash index of iterators into it and a running byte
 * total. One mutex guards all three, and they must change together. Lookups and inserts take the
 * lock separately, so the cleaning itself runs unlocked.
 */
#include "html/sanitized_cache.hpp"

#include <utility>

namespace qv::html {

SanitizedCache::SanitizedCache(size_t maxBytes, size_t maxEntryBytes, Hasher hasher)
    : maxBytes_(maxBytes), maxEntryBytes_(maxEntryBytes), hasher_(std::move(hasher)) {}

uint64_t SanitizedCache::keyOf(Mode mode, std::string_view input) const {
    const uint64_t h = hasher_ ? hasher_(input) : std::hash<std::string_view>{}(input);
    return h ^ (static_cast<uint64_t>(mode) * 0x9e3779b97f4a7c15ull);
}

// The caller holds mu_. Entries may share a key, so the index is searched for this exact iterator.
// The list node goes last because its key and cost are read first.
void SanitizedCache::dropLocked(std::list<Entry>::iterator it) {
    auto [b, e] = index_.equal_range(it->key);
    for (; b != e; ++b) {
        if (b->second == it) {
            index_.erase(b);
            break;
        }
    }
    bytes_ -= it->cost();
    lru_.erase(it);
}

std::string SanitizedCache::getOrClean(Mode mode, std::string_view input, const std::function<std::string()>& clean) {
    if (input.size() > maxEntryBytes_) return clean();
    const uint64_t key = keyOf(mode, input);
    std::shared_ptr<const std::string> hit;
    {
        std::lock_guard lk(mu_);
        auto [b, e] = index_.equal_range(key);
        for (; b != e; ++b) {
            auto it = b->second;
            if (it->mode != mode || it->input != input) continue;
            // Splicing relinks the node without invalidating iterators, so index_ stays correct.
            lru_.splice(lru_.begin(), lru_, it);
            // Sharing ownership keeps the text alive if another thread evicts the entry after the
            // unlock.
            hit = it->output;
            break;
        }
    }
    // Copied outside the lock: a large body must not hold up other readers.
    if (hit) return *hit;
    std::string out = clean();
    // The limit covers input and output together: with 4 MiB, a 3 MiB body cleaned to 2 MiB is
    // returned but not kept.
    if (input.size() + out.size() > maxEntryBytes_) return out;
    std::lock_guard lk(mu_);
    auto [b, e] = index_.equal_range(key);
    for (; b != e; ++b) {
        if (b->second->mode == mode && b->second->input == input) return out;  // another thread kept it
    }
    lru_.push_front(Entry{key, mode, std::string(input), std::make_shared<const std::string>(out)});
    index_.emplace(key, lru_.begin());
    // With a limit of 100 and 80 held, adding 30 gives 110, so entries leave from the old end
    // until the total fits.
    bytes_ += lru_.front().cost();
    while (bytes_ > maxBytes_ && !lru_.empty()) dropLocked(std::prev(lru_.end()));
    return out;
}

size_t SanitizedCache::bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

size_t SanitizedCache::entries() const {
    std::lock_guard lk(mu_);
    return lru_.size();
}

void SanitizedCache::clear() {
    std::lock_guard lk(mu_);
    lru_.clear();
    index_.clear();
    bytes_ = 0;
}

SanitizedCache& sanitizedMailCache() {
    static SanitizedCache cache(64u << 20, 4u << 20);
    return cache;
}

}  // namespace qv::html
