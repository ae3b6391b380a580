#include <re2/re2.h>

#include "html/html.hpp"
#include "util/text.hpp"

namespace qv::html {

namespace {

const RE2& linkTagPattern() {
    static const RE2 re(R"((?i)<a\s+([^>]*?)(/?)>)");
    return re;
}

// An explicit target, in any case and spacing ("data-target=" counts too: such a link is
// left as its writer made it).
const RE2& targetAttrPattern() {
    static const RE2 re(R"((?i)\btarget\s*=)");
    return re;
}

// A link to a place on the same page, quoted or not.
const RE2& fragmentHrefPattern() {
    static const RE2 re(R"((?i)\bhref\s*=\s*["']?#)");
    return re;
}

}  // namespace

std::string addLinkTarget(std::string_view html) {
    if (text::toLowerASCII(html).find("<a ") == std::string::npos) return std::string(html);
    const RE2& re = linkTagPattern();
    std::string out;
    out.reserve(html.size() + 64);
    re2::StringPiece groups[3];
    re2::StringPiece input(html.data(), html.size());
    size_t pos = 0;
    while (pos <= html.size() && re.Match(input, pos, html.size(), RE2::UNANCHORED, groups, 3)) {
        const size_t start = static_cast<size_t>(groups[0].data() - html.data());
        const size_t end = start + groups[0].size();
        const re2::StringPiece& attrs = groups[1];
        const bool keep =
            RE2::PartialMatch(attrs, targetAttrPattern()) || RE2::PartialMatch(attrs, fragmentHrefPattern());
        const size_t closeLen = groups[2].size() + 1;  // ">" or "/>"
        out.append(html.substr(pos, end - closeLen - pos));
        if (!keep) out.append(kLinkTargetAttrs);
        out.append(html.substr(end - closeLen, closeLen));
        pos = end;
    }
    if (pos < html.size()) out.append(html.substr(pos));
    return out;
}

}  // namespace qv::html
