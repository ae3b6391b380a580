/*
 * Holds the allow-list that chat HTML is cleaned with, and answers for single addresses whether a
 * link or image may keep them. buildChatPolicy fills the policy once, chatPolicy shares it, and
 * SanitizeChatHTML applies it. ChatLinkAllowed and ChatImageAllowed do not consult that object:
 * they repeat its scheme and attachment rules in plain code through hasScheme, schemeAllowed and
 * attachmentSource. A change to the schemes or the attachment path therefore has to be made in
 * both places.
 */
#include "chat/policy.hpp"

#include <memory>
#include <vector>

#include "html/html.hpp"
#include "html/policy.hpp"

namespace qv::chat {

namespace {

// attachmentSource below checks the same shape by hand; keep the two in step.
constexpr const char* kAttachmentSource = "/api/chat/attachments/[0-9]+";

// The title rule: letters, digits, white space and - _ ' , [ ] ! . / \ ( ).
constexpr const char* kTitle = R"([\p{L}\p{N}\s\-_',\[\]!./\\()]*)";
constexpr const char* kAlign = "(?i)center|justify|left|right|char";
constexpr const char* kValign = "(?i)baseline|bottom|middle|top";
constexpr const char* kDigits = "[0-9]+";
constexpr const char* kSize = "[0-9]+%?";
// The integer part may be missing but the digits at the end may not: "12.75", "+3" and "-.5" fit
// the pattern.
constexpr const char* kNumber = R"([-+]?[0-9]*\.?[0-9]+)";
// Case matters here, unlike in the alignment patterns: "a" and "A" are different list numberings,
// as are "i" and "I".
constexpr const char* kListType = "circle|disc|square|a|A|i|I|1";
// The groups are nested, so a zone needs a time before it and a fraction needs seconds. Only the
// shape is tested, not the ranges: month 99 fits.
constexpr const char* kISODate =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\.[0-9]+)?)?(Z|[+-][0-9]{2}:?[0-9]{2})?)?)";
constexpr const char* kNameish = R"([\p{L}\p{N}\s_-]*)";

std::shared_ptr<const html::Policy> buildChatPolicy() {
    auto p = std::make_shared<html::Policy>();
    p->allowElements({"article", "aside", "figure",  "section",    "summary", "hgroup",  "h1",    "h2",
                      "h3",      "h4",    "h5",      "h6",         "br",      "div",     "hr",    "p",
                      "span",    "wbr",   "details", "blockquote", "q",       "a",       "map",   "area",
                      "img",     "abbr",  "acronym", "cite",       "code",    "dfn",     "em",    "figcaption",
                      "mark",    "s",     "samp",    "strong",     "sub",     "sup",     "var",   "b",
                      "i",       "pre",   "small",   "strike",     "tt",      "u",       "bdi",   "rp",
                      "rt",      "ruby",  "bdo",     "time",       "del",     "ins",     "ol",    "ul",
                      "li",      "dl",    "dt",      "dd",         "table",   "caption", "thead", "tbody",
                      "tfoot",   "tr",    "col",     "colgroup",   "th",      "td",      "meter", "progress",
                      "input"});
    // Read after allowElements has filled the list, so the four rules that follow cover every
    // element named above.
    const std::vector<std::string>& all = p->allowedElements();
    p->allowAttrs({"dir"}, all, "(?i)rtl|ltr");
    // With ".*" on both sides this asks only for two ASCII letters in a row somewhere; (?s) lets
    // the rest span lines.
    p->allowAttrs({"lang"}, all, "(?s).*[A-Za-z]{2,}.*");
    p->allowAttrs({"id"}, all, "(?s).*[A-Za-z0-9:_.-]+.*");
    p->allowAttrs({"title"}, all, kTitle);

    // The empty alternative admits the bare attribute, the usual way to write a boolean one,
    // beside open="open".
    p->allowAttrs({"open"}, {"details"}, "|open");
    p->allowURLAttrs({"cite"}, {"blockquote", "q", "del", "ins"});
    p->allowURLAttrs({"href"}, {"a", "area"});
    p->allowAttrs({"name"}, {"map"}, "[A-Za-z0-9_-]+");
    p->allowAttrs({"alt"}, {"area"}, kTitle);
    p->allowAttrs({"coords"}, {"area"}, "[0-9]+(,[0-9]+)*");
    p->allowAttrs({"rel"}, {"area"}, kNameish);
    p->allowAttrs({"shape"}, {"area"}, "default|circle|rect|poly");
    p->allowURLAttrs({"src"}, {"img"});
    p->allowAttrs({"alt", "width", "height"}, {"img"});
    p->allowAttrs({"usemap"}, {"img"}, "#[A-Za-z0-9_-]+");
    p->allowAttrs({"align"}, {"img"}, "left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom");
    p->allowAttrs({"datetime"}, {"time", "del", "ins"}, kISODate);
    p->allowAttrs({"type"}, {"ol", "ul", "li"}, kListType);
    p->allowAttrs({"value"}, {"li"}, kDigits);
    p->allowAttrs({"width", "height"}, {"table", "col", "colgroup", "th", "td"}, kSize);
    p->allowAttrs({"summary"}, {"table"}, kTitle);
    p->allowAttrs({"align"}, {"thead", "tbody", "tfoot", "tr", "col", "colgroup", "th", "td"}, kAlign);
    p->allowAttrs({"valign"}, {"thead", "tbody", "tfoot", "tr", "col", "colgroup", "th", "td"}, kValign);
    p->allowAttrs({"span"}, {"col", "colgroup"}, kDigits);
    p->allowAttrs({"abbr"}, {"th", "td"}, kTitle);
    p->allowAttrs({"colspan", "rowspan"}, {"th", "td"}, kDigits);
    p->allowAttrs({"headers"}, {"th", "td"}, kNameish);
    // Looks for "row" or "col" anywhere in any case, which takes in "rowgroup" and "colgroup" as
    // well.
    p->allowAttrs({"scope"}, {"th", "td"}, "(?is).*(row|col).*");
    p->allowAttrs({"nowrap"}, {"th", "td"});
    // Table alignment as the converter writes it.
    p->allowAttrs({"style"}, {"th", "td"}, R"((?i)text-align:\s*(left|center|right);?)");
    p->allowAttrs({"value", "min", "max", "low", "high", "optimum"}, {"meter"}, kNumber);
    p->allowAttrs({"value", "max"}, {"progress"}, kNumber);
    // Task-list checkboxes.
    p->allowAttrs({"type"}, {"input"}, "checkbox");
    p->allowAttrs({"checked", "disabled"}, {"input"});
    // A fenced block's language class; ids of the converter's own anchors.
    p->allowAttrs({"class"}, {"code", "pre", "span", "div", "a", "img"}, kNameish);
    p->allowAttrs({"id"}, {"a", "div", "span"}, kNameish);

    // schemeAllowed lists the same three schemes for links; a scheme added in one place only would
    // make the link check and the cleaning disagree.
    p->allowURLSchemes({"http", "https", "mailto"});
    p->allowRelativeURLs(true);
    // A relative image loads with the reader's session as soon as the message shows: only the
    // chat's own attachment downloads may be such a source.
    p->localImagePattern(kAttachmentSource);
    p->addRelNoFollow(true);
    p->dropWhenBare({"a", "area", "img", "input", "bdo", "map", "meter", "progress"});
    p->dropWithContent({"frame", "frameset", "iframe", "noembed", "noframes", "noscript", "nostyle", "object", "script",
                        "style", "title"});
    return p;
}

// Finds the text before the first colon, provided it is a letter followed by letters, digits, "+",
// "-" or ".". "mailto:x" gives "mailto"; "/a:b" stops at the slash and "1a:b" at the digit, so
// both count as having no scheme. `scheme` is written only when the result is true.
bool hasScheme(std::string_view url, std::string_view& scheme) {
    for (size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') {
            if (i == 0) return false;
            scheme = url.substr(0, i);
            return true;
        }
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return false;
    }
    return false;
}

// Schemes are case-insensitive, so "HTTPS" is lowered to "https" before the comparison. Only A to
// Z are changed, independent of the locale.
bool schemeAllowed(std::string_view scheme) {
    std::string lower(scheme);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "http" || lower == "https" || lower == "mailto";
}

bool attachmentSource(std::string_view url) {
    constexpr std::string_view kPrefix = "/api/chat/attachments/";
    // substr clamps its length, so an address shorter than the prefix simply compares unequal. The
    // bare prefix is refused because the loop below would accept an empty id.
    if (url.substr(0, kPrefix.size()) != kPrefix || url.size() == kPrefix.size()) return false;
    // Digits must run to the very end: "/api/chat/attachments/42" passes, while "42/x" or "42?x"
    // after the prefix fails at the first other character.
    for (char c : url.substr(kPrefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// The local static is built on the first call, and C++ makes concurrent first callers wait for it.
// The reference stays valid until static objects are destroyed at exit.
const html::Policy& chatPolicy() {
    static const std::shared_ptr<const html::Policy> p = buildChatPolicy();
    return *p;
}

std::string SanitizeChatHTML(std::string_view html) { return html::Sanitize(chatPolicy(), html); }

// An address without a scheme is accepted as relative, but an empty one is refused so that the
// Markdown step drops the link element and keeps its text.
bool ChatLinkAllowed(std::string_view url) {
    if (url.empty()) return false;
    std::string_view scheme;
    if (hasScheme(url, scheme)) return schemeAllowed(scheme);
    return true;
}

// Stricter than the link rule: mailto is left out, and an address without a scheme must be an
// attachment download. An empty address fails that test and is refused.
bool ChatImageAllowed(std::string_view url) {
    std::string_view scheme;
    if (hasScheme(url, scheme)) {
        std::string lower(scheme);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lower == "http" || lower == "https";
    }
    return attachmentSource(url);
}

}  // namespace qv::chat
