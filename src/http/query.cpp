/*
 * Turns escaped query text into an ordered list of name/value pairs, which lookups scan from the
 * front, so duplicates are kept. parseQuery and decodePath share decodeComponent and differ in
 * whether "+" means a space. A bad escape makes parseQuery drop that pair and go on, while
 * decodePath returns false.
 */
#include "http/query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace qv::http {

// The view points into pairs_, so a later add() can invalidate it. A missing name and an empty
// value look alike here; has() tells them apart.
std::string_view QueryValues::get(std::string_view name) const {
    for (const auto& [k, v] : pairs_)
        if (k == name) return v;
    return {};
}

bool QueryValues::has(std::string_view name) const {
    for (const auto& p : pairs_)
        if (p.first == name) return true;
    return false;
}

std::vector<std::string_view> QueryValues::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : pairs_)
        if (k == name) out.emplace_back(v);
    return out;
}

namespace {
bool decodeComponent(std::string_view s, bool plusAsSpace, std::string& out) {
    auto pct = boost::urls::make_pct_string_view(s);
    // Checked before out is cleared, so a failed decode leaves out as it was.
    if (pct.has_error()) return false;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = plusAsSpace;
    out.clear();
    out.reserve(pct->decoded_size());
    pct->decode(opts, boost::urls::string_token::assign_to(out));
    return true;
}
}  // namespace

QueryValues parseQuery(std::string_view raw) {
    QueryValues out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view pair = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        // Tests the still escaped pair, value included: a literal ";" drops it, "%3B" passes.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        size_t eq = pair.find('=');
        std::string key, value;
        if (!decodeComponent(pair.substr(0, eq), true, key)) continue;
        if (eq != std::string_view::npos && !decodeComponent(pair.substr(eq + 1), true, value)) continue;
        out.add(std::move(key), std::move(value));
    }
    return out;
}

bool decodePath(std::string_view escaped, std::string& out) { return decodeComponent(escaped, false, out); }

}  // namespace qv::http
