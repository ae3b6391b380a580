// Reads sanitiser output back the way a browser would (HTML5 parse inside a <div>) and lists
// everything in it that the mail display rules forbid. Written apart from the sanitiser's own
// checks so that a fault in one is not mirrored by the other.
#pragma once

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qv::htmltest {

// Parses cleaned HTML with gumbo and returns one line of text for each forbidden thing found, so
// an empty list means the mail keeps the rules. mailViolations walks the tree and checks elements
// and attributes against allowlists, then hands values to the small helpers. The helpers drop
// white space before they compare, so that spacing cannot hide a match. This one also lowers the
// case, for substring searches in style and srcset.
inline std::string lowerNoSpace(std::string_view s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "" when the value is a relative reference, else the lower-cased scheme.
inline std::string schemeOf(std::string_view v) {
    // The cleaned copy is what gets judged: "Java\tScript:alert(1)" becomes "javascript:alert(1)"
    // and yields "javascript".
    std::string s;
    for (char c : v) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20) continue;  // browsers drop these (stricter than needed inside the value)
        s += static_cast<char>(std::tolower(u));
    }
    size_t colon = s.find(':');
    if (colon == std::string::npos || s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return "";
    // A colon alone does not make a scheme. In "page?x=a:b" the "?" comes before it, so the value
    // is a relative reference.
    for (size_t i = 0; i < colon; ++i) {
        char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
    }
    return s.substr(0, colon);
}

// Any scheme counts as remote, so "cid:logo.png" does too. Without a scheme, two leading slashes
// name another host, and browsers read a backslash as a slash there, so "/\host/5.png" is remote
// and "/ok.png" is not.
inline bool remoteImageURL(std::string_view v) {
    std::string s;
    for (char c : v)
        if (static_cast<unsigned char>(c) > 0x20) s += c;
    if (!schemeOf(s).empty()) return true;
    return s.size() >= 2 && (s[0] == '/' || s[0] == '\\') && (s[1] == '/' || s[1] == '\\');
}

// The only same-server image source mail may keep: an inline-image download.
inline bool localAttachment(std::string_view v) {
    std::string s;
    for (char c : v)
        if (static_cast<unsigned char>(c) > 0x20) s += c;
    const std::string prefix = "/api/attachments/";
    // The bare prefix is refused, because all_of would accept the empty rest.
    // "/api/attachments/12" passes; "/api/attachments/12/x" fails on its second slash.
    if (s.compare(0, prefix.size(), prefix) != 0 || s.size() == prefix.size()) return false;
    return std::all_of(s.begin() + static_cast<long>(prefix.size()), s.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

struct MailRules {
    // When false, remote images are allowed but still have to pass the scheme check; the check on
    // local image sources applies either way.
    bool noImages = false;
};

inline std::vector<std::string> mailViolations(const std::string& html, MailRules rules) {
    static const std::set<std::string> kElements = {
        "a",  "b",       "i",   "u",      "s",          "strong",     "em",    "p",     "br",    "hr",    "ul",
        "ol", "li",      "dl",  "dt",     "dd",         "blockquote", "pre",   "code",  "span",  "div",   "h1",
        "h2", "h3",      "h4",  "h5",     "h6",         "table",      "thead", "tbody", "tfoot", "tr",    "td",
        "th", "caption", "img", "figure", "figcaption", "center",     "font",  "sub",   "sup",   "strike"};
    static const std::set<std::string> kGlobal = {"style", "class", "id", "dir", "align", "valign", "title"};
    static const std::map<std::string, std::set<std::string>> kPer = {
        {"a", {"href", "target", "rel"}},
        {"img", {"src", "srcset", "alt", "width", "height"}},
        {"table", {"width", "height", "border", "cellpadding", "cellspacing"}},
        {"td", {"width", "height", "colspan", "rowspan"}},
        {"th", {"width", "height", "colspan", "rowspan"}},
        {"hr", {"width", "height"}},
        {"div", {"width", "height"}},
        {"p", {"width", "height"}},
        {"figure", {"width", "height", "alt"}},
        {"caption", {"width", "height"}},
        {"font", {"face", "size", "color"}},
    };
    std::vector<std::string> bad;
    GumboOptions opts = kGumboDefaultOptions;
    // The text is parsed as the content of a div, so tags are placed as they would be there and
    // not as in a whole page.
    opts.fragment_context = GUMBO_TAG_DIV;
    GumboOutput* out = gumbo_parse_with_options(&opts, html.data(), html.size());
    // An explicit stack keeps deeply nested mail from using up the call stack. The last child is
    // taken first, so the findings are not in document order.
    std::vector<const GumboNode*> todo{out->root};
    while (!todo.empty()) {
        const GumboNode* n = todo.back();
        todo.pop_back();
        // Text and comment nodes hold no element, so v.element must not be read for them.
        if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& el = n->v.element;
        // All tags gumbo does not know share the name "?", which is not in the allowlist and so
        // gets reported.
        std::string tag = el.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(el.tag);
        // The root is supplied by the parser, not by the mail; only its children are checked.
        if (n != out->root) {
            // The namespace is tested before the name, otherwise an "a" inside svg would pass as
            // an ordinary link.
            if (el.tag_namespace != GUMBO_NAMESPACE_HTML) bad.push_back("foreign element " + tag);
            else if (!kElements.count(tag)) bad.push_back("element " + tag);
            if (n->type == GUMBO_NODE_TEMPLATE) bad.push_back("template");
            std::map<std::string, std::string> attrs;
            for (unsigned i = 0; i < el.attributes.length; ++i) {
                auto* a = static_cast<GumboAttribute*>(el.attributes.data[i]);
                std::string name = a->name, value = a->value;
                attrs[name] = value;
                auto per = kPer.find(tag);
                // br takes no attributes at all, not even the global ones.
                bool ok = (tag != "br" && kGlobal.count(name)) || (per != kPer.end() && per->second.count(name));
                if (!ok) bad.push_back("attribute " + tag + "." + name);
                if (name == "href" || name == "src") {
                    std::string sch = schemeOf(value);
                    if (!sch.empty() && sch != "http" && sch != "https" && sch != "mailto")
                        bad.push_back(tag + "." + name + " scheme " + sch);
                    if (tag == "img" && rules.noImages && remoteImageURL(value)) bad.push_back("remote image " + value);
                    // Applies whatever noImages says: "/ok.png" is reported, and so is an empty
                    // src.
                    if (tag == "img" && name == "src" && !remoteImageURL(value) && !localAttachment(value))
                        bad.push_back("local image " + value);
                }
                if (name == "srcset") {
                    std::string l = lowerNoSpace(value);
                    if (l.find("javascript:") != std::string::npos || l.find("data:") != std::string::npos)
                        bad.push_back("srcset scheme");
                    // A srcset lists several addresses, so schemeOf, which sees only the start of
                    // a value, would miss the later ones. Any "//" or ":" counts as remote.
                    if (rules.noImages && (l.find("//") != std::string::npos || l.find(":") != std::string::npos))
                        bad.push_back("remote srcset " + value);
                }
                if (name == "style") {
                    // Without the spaces and capitals, "position : ABSOLUTE" becomes
                    // "position:absolute" and matches the list below.
                    std::string l = lowerNoSpace(value);
                    for (const char* t : {"url(", "expression(", "position:fixed", "position:absolute", "image-set("})
                        if (l.find(t) != std::string::npos) bad.push_back(std::string("style ") + t);
                }
            }
            // Runs after the attribute loop because it needs both values together. A missing
            // attribute reads as an empty string, so an anchor with neither target nor rel is
            // reported too.
            if (tag == "a" && (attrs["target"] != "_blank" || attrs["rel"] != "noopener noreferrer"))
                bad.push_back("link without new-window target: " + attrs["target"] + "/" + attrs["rel"]);
        }
        for (unsigned i = 0; i < el.children.length; ++i)
            todo.push_back(static_cast<const GumboNode*>(el.children.data[i]));
    }
    // Frees the whole tree, n and el included; `bad` holds its own copies of the text and stays
    // valid.
    gumbo_destroy_output(&opts, out);
    return bad;
}

}  // namespace qv::htmltest
