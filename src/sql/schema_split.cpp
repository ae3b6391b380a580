/*
 * Cuts a schema text into statements in one pass over its lines, carrying a buffer and a quote
 * flag from line to line, so a quoted text may span several lines.
 */
#include "sql/schema.hpp"

#include "util/text.hpp"

namespace qv::sql {

std::vector<std::string> splitSQLStatements(std::string_view text) {
    std::vector<std::string> out;
    std::string buf;
    bool inQuote = false;
    auto flush = [&] {
        std::string t = text::trimSpace(buf);
        if (!t.empty()) out.push_back(std::move(t));
        buf.clear();
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::string trimmed = text::trimSpace(line);
        if (trimmed.starts_with("--")) continue;
        for (size_t i = 0; i < line.size(); ++i) {
            // A doubled quote, as in 'it''s', flips the flag twice and so leaves it as it was.
            if (line[i] == '\'' && (i == 0 || line[i - 1] != '\\')) inQuote = !inQuote;
        }
        buf.append(line);
        buf.push_back('\n');
        if (trimmed.ends_with(';') && !inQuote) flush();
    }
    flush();
    return out;
}

}  // namespace qv::sql
