/*
 * Converts store cells by probing each type a driver may return, in order; unmatched types end as
 * absent, or as 0 for integers.
 */
#include "admin/archive/store_values.hpp"

#include <cstdlib>

#include "util/time.hpp"

namespace qv::admin::archive {

std::optional<std::string> cellText(const sql::Value& v) {
    if (const auto* s = v.asText()) return *s;
    if (const auto* b = v.asBytes()) return b->data;
    if (const auto* t = v.asTime()) return formatRFC3339(truncateToSeconds(*t));
    if (const auto* i = v.asInt()) return std::to_string(*i);
    return std::nullopt;
}

std::optional<std::string> cellTime(const sql::Value& v) {
    if (const auto* t = v.asTime()) return formatRFC3339(truncateToSeconds(*t));
    if (const auto* s = v.asText()) {
        // Unparseable text becomes absent here, whereas cellText passes it through unchanged.
        if (auto t = parseRFC3339(*s)) return formatRFC3339(truncateToSeconds(*t));
        return std::nullopt;
    }
    return std::nullopt;
}

int64_t cellInt(const sql::Value& v) {
    if (const auto* i = v.asInt()) return *i;
    if (const auto* b = v.asBool()) return *b ? 1 : 0;
    if (const auto* f = v.asFloat()) return static_cast<int64_t>(*f);
    // Parsing stops at the first non-digit, so "12abc" gives 12 and text without leading digits
    // gives 0.
    if (const auto* s = v.asText()) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
}

}  // namespace qv::admin::archive
