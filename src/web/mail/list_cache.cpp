#include "web/mail/list_cache.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <vector>

namespace qv::web {

ListCache::ListCache(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

std::string ListCache::keyOf(std::string_view email, std::string_view label, int64_t page, std::string_view sort) {
    // Lengths first: no address or slug can pass for another with a separator inside it.
    return fmt::format("{}:{}\n{}:{}\n{}\n{}", email.size(), email, label.size(), label, page, sort);
}

std::optional<ListPage> ListCache::find(const std::string& key, uint64_t generation) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
    it->second.used = ++clock_;
    return it->second.page;
}

void ListCache::put(const std::string& key, uint64_t generation, ListPage page) {
    // A page's rows are many small values: the ones put out go after the lock is let go, so
    // that freeing them never holds up another request.
    std::vector<ListPage> gone;
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.generation > generation) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.generation < generation || it->first == key) {
            gone.push_back(std::move(it->second.page));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    entries_.emplace(key, Entry{generation, ++clock_, std::move(page)});
    while (entries_.size() > capacity_) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        gone.push_back(std::move(oldest->second.page));
        entries_.erase(oldest);
    }
}

size_t ListCache::size() const {
    std::lock_guard lk(mu_);
    return entries_.size();
}

}  // namespace qv::web
