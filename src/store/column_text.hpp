// Texts cut to a column's width in characters, the same on both stores: MariaDB/MySQL refuses a
// longer value in a VARCHAR(n) column where SQLite keeps it, so a write would fail on one store
// only. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::store {

// s as valid UTF-8 (each invalid byte a U+FFFD) with at most maxChars characters, cut on a
// character boundary; maxChars 0 means no limit.
std::string columnText(std::string_view s, size_t maxChars);

// At most n characters (code points) of s, never splitting one; invalid bytes are kept and
// count as one each.
std::string cutChars(std::string_view s, size_t n);

// The characters of s as a VARCHAR column counts them (each invalid byte one).
size_t columnChars(std::string_view s);

// "<what> too long (max <maxChars>)" when s has more characters than the column holds, for
// the callers that refuse such a value (400) rather than cut it.
std::optional<std::string> tooLongFor(std::string_view what, std::string_view s, size_t maxChars);

}  // namespace qv::store
