// The mail search language: any one-line query parses, and the SQL built from it is fixed
// text only — the user's words travel as bound values, one per placeholder.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "mail/search/query.hpp"

namespace {

// Letters, digits and the punctuation of the fixed fragments: nothing quoted, no comment.
bool fixedSQL(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(" _.=<>?()\n").find(c) != std::string_view::npos;
    });
}

size_t placeholders(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '?')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view query = qv::fuzz::bytes(data, size);
    auto q = qv::mail::search::Parse(query);
    for (const std::string* field : {&q.Fulltext, &q.From, &q.To, &q.Subject})
        QV_FUZZ_CHECK(field->size() <= size, *field);
    QV_FUZZ_CHECK(q.Label.size() <= std::max<size_t>(size, 8), q.Label);

    auto parts = qv::mail::search::BuildSQL(q, "someone@example.com");
    QV_FUZZ_CHECK(fixedSQL(parts.joins) && fixedSQL(parts.where), parts.joins + "\n" + parts.where);
    QV_FUZZ_CHECK(!parts.where.empty(), "empty where");
    QV_FUZZ_CHECK(parts.joinArgCount <= parts.args.size(), "join values past the values");
    QV_FUZZ_CHECK(placeholders(parts.joins) == parts.joinArgCount, parts.joins);
    QV_FUZZ_CHECK(placeholders(parts.where) == parts.args.size() - parts.joinArgCount, parts.where);
    return 0;
}
