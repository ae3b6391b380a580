#include "sql/sqlite_functions.hpp"

#include <sqlite3.h>

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sql/sqlite_time.hpp"
#include "sql/value.hpp"
#include "util/search_fold.hpp"
#include "util/text.hpp"

namespace qv::sql::sqlitedb {

namespace {

Value sqlArgValue(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            return Value(static_cast<int64_t>(sqlite3_value_int64(v)));
        case SQLITE_FLOAT:
            return Value(sqlite3_value_double(v));
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
            return Value(Bytes{std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)))});
        }
        default:
            return Value();
    }
}

void failWith(sqlite3_context* ctx, const std::string& message) {
    sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
}

void sqlLeast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc == 0) return failWith(ctx, "least() needs at least one argument");
    std::optional<double> best = compareVal(argv[0]);
    if (!best) return failWith(ctx, "least(): non-numeric arg " + debugText(sqlArgValue(argv[0])));
    for (int i = 1; i < argc; ++i) {
        if (auto n = compareVal(argv[i]); n && *n < *best) best = n;
    }
    sqlite3_result_double(ctx, *best);
}

void sqlPower(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto base = compareVal(argv[0]);
    auto exponent = compareVal(argv[1]);
    if (!base || !exponent) return failWith(ctx, "power(): non-numeric args");
    sqlite3_result_double(ctx, std::pow(*base, *exponent));
}

void sqlTimestampDiff(sqlite3_context* ctx, int, sqlite3_value** argv) {
    std::string unit;
    if (sqlite3_value_type(argv[0]) == SQLITE_TEXT) unit = *sqlArgValue(argv[0]).asText();
    if (!text::equalFoldASCII(unit, "second"))
        return failWith(ctx, "timestampdiff(): unsupported unit " + text::quote(unit) + " (only SECOND)");
    const Value from = sqlArgValue(argv[1]);
    const Value to = sqlArgValue(argv[2]);
    const std::string* fromText = from.asText();
    const std::string* toText = to.asText();
    auto a = fromText ? parseTimeArgNanos(*fromText) : std::nullopt;
    auto b = toText ? parseTimeArgNanos(*toText) : std::nullopt;
    if (!a || !b) return failWith(ctx, "timestampdiff(): unparseable time " + debugText(from) + " / " + debugText(to));
    // Whole seconds, cut toward zero.
    const int64_t nanos = (*b - *a).count();
    sqlite3_result_int64(ctx, nanos / 1000000000);
}

// MySQL's CONCAT: NULL when any argument is NULL, else the texts joined.
void sqlConcat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    std::string out;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
        if (p) out.append(p, static_cast<size_t>(sqlite3_value_bytes(argv[i])));
    }
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// lower() as MariaDB has it: every letter with a lower-case form, not only ASCII ones, so that
// names and searches compared through it give the same answers on both engines.
void sqlLower(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!p) return sqlite3_result_null(ctx);
    std::string_view in(p, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    const bool ascii = std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const std::string out = ascii ? text::toLowerASCII(in) : text::toLower(in);
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// qv_search_like(text, pattern): whether the search-folded text (util/search_fold.hpp) matches
// the LIKE pattern, which the caller folded the same way; NULL when either is NULL.
void sqlSearchLike(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    if (!t || !p) return sqlite3_result_null(ctx);
    const std::string_view text(t, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    const std::string_view pattern(p, static_cast<size_t>(sqlite3_value_bytes(argv[1])));
    // "%words%", the form every search sends, is a substring test.
    if (pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%') {
        const std::string_view inner = pattern.substr(1, pattern.size() - 2);
        if (inner.find_first_of("%_") == std::string_view::npos)
            return sqlite3_result_int(ctx, text::searchFoldedContains(text, inner) ? 1 : 0);
    }
    thread_local std::string folded;
    folded.clear();
    text::appendSearchFolded(folded, text);
    sqlite3_result_int(ctx, sqlite3_strlike(p, folded.c_str(), 0) == 0 ? 1 : 0);
}

// MariaDB's exact collation by name, so that one statement text serves both engines: bytes
// compared as they are (UTF-8 byte order is code point order).
int binaryCollation(void*, int na, const void* a, int nb, const void* b) {
    const int c = std::memcmp(a, b, static_cast<size_t>(std::min(na, nb)));
    if (c != 0) return c;
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// Numbers in SQL texts use "." whatever locale a GUI toolkit may have set for the process.
locale_t cNumericLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

struct CompatFunction {
    const char* name;
    int arity;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

constexpr CompatFunction kCompatFunctions[] = {
    {"least", -1, sqlLeast},   {"power", 2, sqlPower}, {"timestampdiff", 3, sqlTimestampDiff},
    {"concat", -1, sqlConcat}, {"lower", 1, sqlLower}, {kSearchLikeFunction, 2, sqlSearchLike},
};

}  // namespace

std::optional<double> compareVal(sqlite3_value* v) {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER:
            return static_cast<double>(sqlite3_value_int64(v));
        case SQLITE_FLOAT:
            return sqlite3_value_double(v);
        case SQLITE_TEXT: {
            // sqlite3_value_text is NUL-terminated; strtod reads the number at the start
            // (decimal, hexadecimal float, inf, nan) after leading blanks and ignores the rest.
            const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
            if (!p) return std::nullopt;
            char* end = nullptr;
            const double d = strtod_l(p, &end, cNumericLocale());
            if (end == p) return std::nullopt;
            return d;
        }
        default:
            return std::nullopt;
    }
}

Status registerMySQLCompatFunctions(sqlite3* db) {
    for (const CompatFunction& f : kCompatFunctions) {
        const int rc = sqlite3_create_function_v2(db, f.name, f.arity, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                  f.fn, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Error(std::string("register ") + f.name + ": " + sqlite3_errmsg(db));
    }
    if (sqlite3_create_collation_v2(db, kExactCollation, SQLITE_UTF8, nullptr, binaryCollation, nullptr) != SQLITE_OK)
        return Error(std::string("register ") + kExactCollation + ": " + sqlite3_errmsg(db));
    return Status::Ok();
}

}  // namespace qv::sql::sqlitedb
