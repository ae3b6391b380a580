#include <algorithm>
#include <map>

#include "html/html.hpp"
#include "html/policy.hpp"
#include "html/sanitized_cache.hpp"

namespace qv::html {

namespace {

// From this spam score on, mail is suspicious: shown with a warning and without remote images.
constexpr int64_t kSuspiciousSpamScore = 40;

std::shared_ptr<Policy> mailPolicyBase() {
    auto p = std::make_shared<Policy>();
    p->allowElements({"a",      "b",          "i",      "u",     "s",   "strong", "em",    "p",          "br",
                      "hr",     "ul",         "ol",     "li",    "dl",  "dt",     "dd",    "blockquote", "pre",
                      "code",   "span",       "div",    "h1",    "h2",  "h3",     "h4",    "h5",         "h6",
                      "table",  "thead",      "tbody",  "tfoot", "tr",  "td",     "th",    "caption",    "img",
                      "figure", "figcaption", "center", "font",  "sub", "sup",    "strike"});
    std::vector<std::string> allButBr;
    for (const auto& e : p->allowedElements())
        if (e != "br") allButBr.push_back(e);
    p->allowAttrs({"style", "class", "id", "dir", "align", "valign", "title"}, allButBr);
    p->allowAttrs({"width", "height"}, {"table", "td", "th", "img", "hr", "div", "p", "figure", "caption"},
                  "^[0-9]+[%]?$");
    p->allowAttrs({"colspan", "rowspan"}, {"td", "th"}, "^[0-9]+$");
    p->allowAttrs({"border", "cellpadding", "cellspacing"}, {"table"}, R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$)");
    p->allowAttrs({"alt"}, {"img", "figure"});
    p->allowAttrs({"face", "size", "color"}, {"font"});
    p->allowURLAttrs({"href"}, {"a"});
    p->allowAttrs({"target"}, {"a"}, "(?i)^_blank$");
    p->allowAttrs({"rel"}, {"a"}, R"(^([\s\p{L}\p{N}_-]+)$)");
    p->allowURLAttrs({"src"}, {"img"});
    p->allowSrcSetAttrs({"srcset"}, {"img"});
    p->allowURLSchemes({"http", "https", "mailto"});
    p->allowRelativeURLs(true);
    // A relative image source can only mean this server. Loaded without a click, with the
    // reader's session, it is a request forged by the sender (opening a message, joining a
    // channel); only the inline-image downloads that the cid: rewrite writes are let through.
    p->localImagePattern("/api/attachments/[0-9]+");
    // Whatever target and rel a letter carries, its links open apart from the message page.
    p->forceLinkTarget(true);
    p->filterStyles(true);
    // A link without an address or an image without a source is only clutter.
    p->dropWhenBare({"a", "img"});
    return p;
}

// Where a cid: reference ends in markup: a quote, white space, a bracket or a tag edge.
bool mailCIDRefEnds(char c) {
    return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '(' ||
           c == ')' || c == '<' || c == '>';
}

}  // namespace

std::shared_ptr<const Policy> buildMailPolicy() { return mailPolicyBase(); }

std::shared_ptr<const Policy> buildMailPolicyNoImages() {
    auto p = mailPolicyBase();
    p->blockRemoteImages(true);
    return p;
}

const Policy& mailPolicy() {
    static const std::shared_ptr<const Policy> p = buildMailPolicy();
    return *p;
}

const Policy& mailPolicyNoImages() {
    static const std::shared_ptr<const Policy> p = buildMailPolicyNoImages();
    return *p;
}

std::string rewriteCIDRefs(std::string_view html, const std::vector<InlineImageRef>& refs) {
    if (html.find("cid:") == std::string_view::npos || refs.empty()) return std::string(html);
    std::map<std::string, int64_t, std::less<>> table;
    for (const auto& r : refs) {
        std::string_view id = r.contentID;
        while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
        while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
        if (id.empty()) continue;
        table[std::string(id)] = r.attachmentID;
    }
    // Each reference is matched whole: "cid:img10" is never "cid:img1" followed by "0".
    std::string out;
    out.reserve(html.size());
    size_t pos = 0;
    for (size_t hit = html.find("cid:"); hit != std::string_view::npos; hit = html.find("cid:", pos)) {
        size_t end = hit + 4;
        while (end < html.size() && !mailCIDRefEnds(html[end])) ++end;
        out.append(html, pos, hit - pos);
        auto it = table.find(html.substr(hit + 4, end - hit - 4));
        if (it != table.end()) out += "/api/attachments/" + std::to_string(it->second);
        else out.append(html, hit, end - hit);
        pos = end;
    }
    out.append(html, pos);
    return out;
}

bool holdsBackRemoteImages(std::string_view labelSlug, std::optional<int64_t> spamScore) {
    return labelSlug == "spam" || (spamScore && *spamScore >= kSuspiciousSpamScore);
}

namespace {

// Every display path cleans through the cache: a body opened again costs a lookup.
std::string cleanCached(SanitizedCache::Mode mode, const Policy& policy, std::string_view html) {
    return sanitizedMailCache().getOrClean(mode, html, [&] { return Sanitize(policy, html); });
}

}  // namespace

std::string sanitizeMail(std::string_view html) { return cleanCached(SanitizedCache::Mode::Mail, mailPolicy(), html); }

// The mail policies already write the new-window target on every link, which is all
// addLinkTarget would add to their output.
std::string safeHTMLWithCID(std::string_view html, const std::vector<InlineImageRef>& refs) {
    return sanitizeMail(rewriteCIDRefs(html, refs));
}

std::string safeHTMLNoImages(std::string_view html) {
    return cleanCached(SanitizedCache::Mode::MailNoImages, mailPolicyNoImages(), html);
}

}  // namespace qv::html
