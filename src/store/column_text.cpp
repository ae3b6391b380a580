#include "store/column_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace qv::store {

std::string columnText(std::string_view s, size_t maxChars) { return text::toValidUTF8(s, maxChars); }

std::string cutChars(std::string_view s, size_t n) {
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const size_t len = text::utf8SequenceLength(s, i);
        i += len ? len : 1;
        ++count;
    }
    return std::string(s.substr(0, i));
}

size_t columnChars(std::string_view s) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) i += std::max<size_t>(text::utf8SequenceLength(s, i), 1);
    return chars;
}

std::optional<std::string> tooLongFor(std::string_view what, std::string_view s, size_t maxChars) {
    // A character takes at least one byte: most texts need no count.
    if (s.size() <= maxChars || columnChars(s) <= maxChars) return std::nullopt;
    return fmt::format("{} too long (max {})", what, maxChars);
}

}  // namespace qv::store
