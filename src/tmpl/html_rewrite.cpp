#include "tmpl/html_rewrite.hpp"

#include <re2/re2.h>

#include "tmpl/words.hpp"
#include "util/text.hpp"

namespace qv::tmpl {

namespace {

const RE2& linkTagPattern() {
    static const RE2 re(R"((?i)<a\s+([^>]*?)(/?)>)");
    return re;
}

const RE2& fragmentHrefPattern() {
    static const RE2 re(R"((?i)(?:^|\s)href\s*=\s*["']?#)");
    return re;
}

}  // namespace

std::string addLinkTarget(std::string_view html) {
    if (text::toLowerASCII(html).find("<a ") == std::string::npos) return std::string(html);
    const RE2& re = linkTagPattern();
    std::string out;
    out.reserve(html.size() + 64);
    size_t pos = 0;
    re2::StringPiece groups[3];
    re2::StringPiece input(html.data(), html.size());
    while (pos <= html.size() &&
           re.Match(input, pos, html.size(), RE2::UNANCHORED, groups, 3)) {
        size_t start = static_cast<size_t>(groups[0].data() - html.data());
        size_t end = start + groups[0].size();
        std::string_view attrs(groups[1].data(), groups[1].size());
        std::string lower = text::toLowerASCII(attrs);
        bool skip = lower.find("target=") != std::string::npos ||
                    RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), fragmentHrefPattern());
        size_t closeLen = groups[2].size() + 1;  // ">" or "/>"
        out.append(html.substr(pos, end - closeLen - pos));
        if (!skip) out += " target=\"_blank\" rel=\"noopener noreferrer\"";
        out.append(html.substr(end - closeLen, closeLen));
        pos = end;
    }
    if (pos < html.size()) out.append(html.substr(pos));
    return out;
}

std::string holdBackRemoteImages(std::string_view html) {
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
