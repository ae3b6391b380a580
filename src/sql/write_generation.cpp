/*
 * Keeps one atomic counter of writes and compares a statement's leading word with a list, by its
 * letters alone and without parsing the SQL.
 */
#include "sql/write_generation.hpp"

#include <atomic>
#include <cctype>

namespace qv::sql {

namespace {
std::atomic<uint64_t> gWriteGeneration{1};
}

uint64_t writeGeneration() { return gWriteGeneration.load(); }

void noteWrite() { gWriteGeneration.fetch_add(1); }

bool startsWithKeyword(std::string_view sql, std::initializer_list<std::string_view> words) {
    size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    size_t end = i;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    // For "  (select 1)" i is 3 and end is 9, which gives "select"; a leading comment gives an
    // empty word.
    const std::string_view word = sql.substr(i, end - i);
    for (std::string_view w : words) {
        // Keeps DESC from matching DESCRIBE, and word[k] below within bounds.
        if (w.size() != word.size()) continue;
        bool same = true;
        for (size_t k = 0; k < w.size() && same; ++k)
            same = std::toupper(static_cast<unsigned char>(word[k])) == std::toupper(static_cast<unsigned char>(w[k]));
        if (same) return true;
    }
    return false;
}

}  // namespace qv::sql
