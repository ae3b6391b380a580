/*
 * Renames quoted remote src attributes in an HTML text and picks the first web link out of a
 * location.
 */
#include "tmpl/html_rewrite.hpp"

#include <re2/re2.h>

#include "tmpl/words.hpp"

namespace qv::tmpl {

std::string holdBackRemoteImages(std::string_view html) {
    // The blank before src keeps an existing data-src from matching.
    static const RE2 re(R"((?i)(\s)src(\s*=\s*["'](?:http|//)))");
    std::string out(html);
    RE2::GlobalReplace(&out, re, R"(\1data-src\2)");
    return out;
}

std::string meetingJoinURL(std::string_view location) {
    for (auto w : detail::fields(location)) {
        if (w.starts_with("http://") || w.starts_with("https://")) return std::string(w);
    }
    return {};
}

}  // namespace qv::tmpl
