#include <re2/re2.h>

#include <cctype>

#include "html/detail.hpp"
#include "html/policy.hpp"

namespace qv::html::detail {

namespace {

bool urlIsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool urlIsSchemeChar(char c) { return urlIsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
bool urlIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string normalizeURL(std::string_view value) {
    size_t b = 0, e = value.size();
    while (b < e && static_cast<unsigned char>(value[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(value[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
        char c = value[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        out += c;
    }
    return out;
}

bool urlAllowed(const Policy& policy, std::string_view value, bool image) {
    std::string url = normalizeURL(value);
    // Other controls would be percent-encoded by a browser but make the text no URL.
    for (size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c < 0x20 || c == 0x7f) return false;
    }
    // The scheme as the URL parser finds it: a letter, then letters, digits, + - . up to ":".
    size_t colon = std::string::npos;
    if (!url.empty() && urlIsAlpha(url[0])) {
        size_t i = 1;
        while (i < url.size() && urlIsSchemeChar(url[i])) ++i;
        if (i < url.size() && url[i] == ':') colon = i;
    }
    if (colon != std::string::npos) {
        if (image && policy.remoteImagesBlocked()) return false;
        std::string scheme;
        for (size_t i = 0; i < colon; ++i)
            scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
        return policy.schemeAllowed(scheme);
    }
    if (!policy.relativeURLs()) return false;
    // A relative reference whose first segment holds a colon is not a URL.
    size_t segEnd = url.find_first_of("/?#");
    if (url.substr(0, segEnd).find(':') != std::string::npos) return false;
    // "//host" and "/\host" reach another host: such an image is a remote image like any other,
    // not a request to this server that the local-image rule below would judge.
    if (image && url.size() >= 2 && (url[0] == '/' || url[0] == '\\') && (url[1] == '/' || url[1] == '\\'))
        return !policy.remoteImagesBlocked() && (policy.schemeAllowed("https") || policy.schemeAllowed("http"));
    if (image && policy.localImages()) {
        const re2::RE2& re = *policy.localImages();
        return re.ok() && re2::RE2::FullMatch(re2::StringPiece(url.data(), url.size()), re);
    }
    return true;
}

bool srcSetAllowed(const Policy& policy, std::string_view v, bool image) {
    // The candidate split of the srcset parsing rules: a run of non-space characters is the
    // URL (trailing commas end the candidate), descriptors run to a comma outside brackets.
    size_t i = 0, n = v.size();
    bool any = false;
    while (i < n) {
        while (i < n && (urlIsSpace(v[i]) || v[i] == ',')) ++i;
        if (i >= n) break;
        size_t start = i;
        while (i < n && !urlIsSpace(v[i])) ++i;
        std::string_view url = v.substr(start, i - start);
        bool endsCandidate = false;
        while (!url.empty() && url.back() == ',') {
            url.remove_suffix(1);
            endsCandidate = true;
        }
        if (url.empty()) return false;
        if (!urlAllowed(policy, url, image)) return false;
        any = true;
        if (endsCandidate) continue;
        int depth = 0;
        while (i < n) {
            char c = v[i++];
            if (c == '(') ++depth;
            else if (c == ')' && depth > 0) --depth;
            else if (c == ',' && depth == 0) break;
        }
    }
    return any;
}

}  // namespace qv::html::detail
