#include "store/column_text.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace qv::store {

std::string columnText(std::string_view s, size_t maxChars) {
    std::string out;
    out.reserve(std::min(s.size(), maxChars ? maxChars * 4 : s.size()));
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        if (maxChars && chars == maxChars) break;
        const size_t n = text::utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace qv::store
