// Texts cut to a column's width in characters, the same on both stores: MariaDB/MySQL refuses a
// longer value in a VARCHAR(n) column where SQLite keeps it, so a write would fail on one store
// only. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::store {

// s as valid UTF-8 (each invalid byte a U+FFFD) with at most maxChars characters, cut on a
// character boundary; maxChars 0 means no limit.
std::string columnText(std::string_view s, size_t maxChars);

}  // namespace qv::store
