// The list pages kept between requests: one page of a label's list, as the list templates take
// it (its rows and the view's total), held at the store's write generation read before the page
// was read (store::CacheGeneration) and served only while the generation is still that one, so
// a page served from here is the page the store would give now. A list re-read between writes
// (pages of several devices, the page and its fragments, scrolling back) then costs no reads.
//
// Thread-safe and bounded (util::GenerationLru).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"
#include "util/generation_lru.hpp"

namespace qv::web {

struct ListPage {
    tmpl::Value messages;  // the list items' values (mailview::listItemsValue)
    int64_t total = 0;
    bool empty = true;
};

class ListCache : public util::GenerationLru<ListPage> {
public:
    // A kept page of 50 rows holds a few hundred KiB of row values: a few are enough for the
    // lists being read right now.
    static constexpr size_t kDefaultCapacity = 16;
    explicit ListCache(size_t capacity = kDefaultCapacity) : GenerationLru(capacity) {}

    // The page of an account's label list, in a sort order.
    static std::string keyOf(std::string_view email, std::string_view label, int64_t page, std::string_view sort);
};

}  // namespace qv::web
