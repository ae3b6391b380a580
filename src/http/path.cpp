/*
 * Rewrites URL paths purely as text, without looking at the file system. cleanRequestPath adds a
 * missing leading slash, hands the work to cleanPath and puts back the trailing slash that
 * cleanPath drops. escapePath and baseName are separate passes that share no state with it.
 */
#include "http/path.hpp"

#include <vector>

namespace qv::http {

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    // Runs up to and including p.size(), where substr gives one more empty element; i then becomes
    // p.size() + 1 and the loop ends.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view el = p.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // A leading ".." survives only in relative input: "a/../../b" gives "../b", while
            // "/../b" gives "/b".
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back(el);
            continue;
        }
        out.push_back(el);
    }
    std::string r = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) r += '/';
        r.append(out[k]);
    }
    if (r.empty()) r = ".";
    return r;
}

std::string cleanRequestPath(std::string_view p) {
    if (p.empty()) return "/";
    std::string withRoot = p.front() == '/' ? std::string(p) : "/" + std::string(p);
    std::string np = cleanPath(withRoot);
    // Without the "/" test, "/a/../" would become "//".
    if (withRoot.back() == '/' && np != "/") np += '/';
    return np;
}

std::string escapePath(std::string_view p, bool escapePercent) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(p.size());
    for (unsigned char c : p) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos ||
                    (c == '%' && !escapePercent);
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // c is unsigned, so both indexes stay within 0 to 15: a space, 0x20, becomes "%20".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace qv::http
