// Decoded name/value pairs of a query string or an url-encoded form, in their order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

class QueryValues {
public:
    using Pair = std::pair<std::string, std::string>;

    // The first value of name, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    void add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }
    const std::vector<Pair>& pairs() const { return pairs_; }
    bool empty() const { return pairs_.empty(); }

private:
    std::vector<Pair> pairs_;
};

// Splits at "&", decodes percent escapes and "+" as a space. A pair with a bad escape or
// a ";" in its name is skipped, the others are kept.
QueryValues parseQuery(std::string_view raw);

// Percent-decoding of a path; nullopt-like false when an escape is malformed.
bool decodePath(std::string_view escaped, std::string& out);

}  // namespace qv::http
