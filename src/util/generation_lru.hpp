// GenerationLru: values read from a store, each kept with the store's generation as read before
// the value was read, and served only while the caller's generation is exactly that one. The
// generation grows with every write, so what is served is what reading again would give.
//
// Thread-safe; bounded, the least recently used entry goes first. A put never replaces an
// entry of a later generation (a slower reader that started earlier), and the first put of a
// later generation drops every entry of earlier ones, which can never serve again. Entries put
// out are freed after the lock is let go, so that freeing a large value never holds up another
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qv::util {

template <class V>
class GenerationLru {
public:
    explicit GenerationLru(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // A copy of the value kept for `key` at exactly `generation`.
    std::optional<V> find(const std::string& key, uint64_t generation) {
        std::lock_guard lk(mu_);
        auto it = index_.find(key);
        if (it == index_.end() || it->second->generation != generation) return std::nullopt;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->value;
    }

    void put(const std::string& key, uint64_t generation, V value) {
        std::list<Entry> gone;
        std::lock_guard lk(mu_);
        if (generation > latest_) {
            latest_ = generation;
            for (auto it = lru_.begin(); it != lru_.end();) {
                auto entry = it++;
                if (entry->generation < generation) dropInto(gone, entry);
            }
        }
        if (auto it = index_.find(key); it != index_.end()) {
            if (it->second->generation > generation) return;
            dropInto(gone, it->second);
        }
        lru_.push_front(Entry{key, generation, std::move(value)});
        index_.emplace(key, lru_.begin());
        while (lru_.size() > capacity_) dropInto(gone, std::prev(lru_.end()));
    }

    void clear() {
        std::list<Entry> gone;
        std::lock_guard lk(mu_);
        index_.clear();
        gone.swap(lru_);
    }

    size_t size() const {
        std::lock_guard lk(mu_);
        return lru_.size();
    }

private:
    struct Entry {
        std::string key;
        uint64_t generation = 0;
        V value;
    };
    using Iter = typename std::list<Entry>::iterator;

    // Moves the entry out without freeing it: `gone` is destroyed once the lock is let go.
    void dropInto(std::list<Entry>& gone, Iter entry) {
        index_.erase(entry->key);
        gone.splice(gone.end(), lru_, entry);
    }

    const size_t capacity_;
    mutable std::mutex mu_;  // guards the fields below
    std::list<Entry> lru_;   // most recently used first
    std::unordered_map<std::string, Iter> index_;
    uint64_t latest_ = 0;  // the latest generation put
};

}  // namespace qv::util
