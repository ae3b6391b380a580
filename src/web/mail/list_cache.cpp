#include "web/mail/list_cache.hpp"

#include <fmt/format.h>

namespace qv::web {

std::string ListCache::keyOf(std::string_view email, std::string_view label, int64_t page, std::string_view sort) {
    // Lengths first: no address or slug can pass for another with a separator inside it.
    return fmt::format("{}:{}\n{}:{}\n{}\n{}", email.size(), email, label.size(), label, page, sort);
}

}  // namespace qv::web
