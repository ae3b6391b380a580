#include <gumbo.h>
#include <re2/re2.h>

#include <vector>

#include "html/detail.hpp"
#include "html/html.hpp"
#include "html/policy.hpp"
#include "util/html_escape.hpp"

namespace qv::html {

namespace detail {

// Controls have no place in a letter; dropping them keeps the output stable.
void appendEscaped(std::string& out, std::string_view s) { text::appendHtmlEscaped(out, s, {.dropControls = true}); }

}  // namespace detail

namespace {

// Emitted elements nest at most this deep; deeper ones keep only their content. The
// pre-parse limit normally keeps the tree far shallower.
constexpr size_t kSanitizeMaxEmitDepth = 1024;

bool sanitizeIsVoid(GumboTag t) {
    switch (t) {
        case GUMBO_TAG_AREA:
        case GUMBO_TAG_BASE:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_COL:
        case GUMBO_TAG_EMBED:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_IMG:
        case GUMBO_TAG_INPUT:
        case GUMBO_TAG_KEYGEN:
        case GUMBO_TAG_LINK:
        case GUMBO_TAG_META:
        case GUMBO_TAG_PARAM:
        case GUMBO_TAG_SOURCE:
        case GUMBO_TAG_TRACK:
        case GUMBO_TAG_WBR:
        case GUMBO_TAG_BASEFONT:
        case GUMBO_TAG_BGSOUND:
        case GUMBO_TAG_FRAME:
            return true;
        default:
            return false;
    }
}

bool attrValueAllowed(const Policy& p, const AttrRule& rule, GumboTag tag, std::string_view value) {
    bool image = tag == GUMBO_TAG_IMG;
    switch (rule.check) {
        case AttrCheck::Any:
            return true;
        case AttrCheck::Pattern:
            return rule.pattern && rule.pattern->ok() &&
                   re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *rule.pattern);
        case AttrCheck::URL:
            return detail::urlAllowed(p, value, image);
        case AttrCheck::SrcSet:
            return detail::srcSetAllowed(p, value, image);
    }
    return false;
}

// Writes the start tag with the attributes that pass; false (and nothing written) when the
// element must go because no attribute of it survived.
bool writeStartTag(const Policy& p, const Policy::Element& rule, const GumboElement& el, std::string& out) {
    const size_t mark = out.size();
    out += '<';
    out += gumbo_normalized_tagname(el.tag);
    const bool link = el.tag == GUMBO_TAG_A || el.tag == GUMBO_TAG_AREA;
    const bool forceTarget = el.tag == GUMBO_TAG_A && p.linkTargetForced();
    bool any = false, href = false;
    std::string rel;
    const GumboVector& attrs = el.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        std::string_view name(a->name);
        const AttrRule* r = rule.find(name);
        if (!r) continue;
        if (forceTarget && (name == "target" || name == "rel")) continue;
        std::string_view value(a->value);
        std::optional<std::string> style;
        if (name == "style" && p.stylesFiltered()) {
            style = detail::filterStyle(value);
            if (!style) continue;
            value = *style;
        }
        if (!attrValueAllowed(p, *r, el.tag, value)) continue;
        any = true;
        if (name == "href") href = true;
        if (link && name == "rel" && p.linksNoFollow()) {
            rel = value;  // written last, with nofollow
            continue;
        }
        out += ' ';
        out.append(name);
        out += "=\"";
        detail::appendEscaped(out, value);
        out += '"';
    }
    if (!any && rule.dropWhenBare) {
        out.resize(mark);
        return false;
    }
    if (link && href && p.linksNoFollow()) {
        bool has = (" " + rel + " ").find(" nofollow ") != std::string::npos;
        if (!has) rel += rel.empty() ? "nofollow" : " nofollow";
    }
    if (!rel.empty()) {
        out += " rel=\"";
        detail::appendEscaped(out, rel);
        out += '"';
    }
    if (forceTarget) out += kLinkTargetAttrs;
    out += '>';
    return true;
}

struct SanitizeFrame {
    const GumboNode* node;
    unsigned next;  // next child to visit
    bool emitted;   // end tag owed
};

void sanitizeTree(const Policy& p, const GumboNode* root, std::string& out) {
    std::vector<SanitizeFrame> stack;
    size_t emittedDepth = 0;
    // A link inside a link is kept as its content only. The tree can hold one (the parser's
    // repairs of misnested formatting), but its markup would not read back as that tree, so
    // each further cleaning would rearrange it again.
    size_t openLinks = 0;
    stack.push_back({root, 0, false});
    while (!stack.empty()) {
        SanitizeFrame& f = stack.back();
        const GumboVector& kids = f.node->v.element.children;
        if (f.next >= kids.length) {
            if (f.emitted) {
                out += "</";
                out += gumbo_normalized_tagname(f.node->v.element.tag);
                out += '>';
                --emittedDepth;
                if (f.node->v.element.tag == GUMBO_TAG_A) --openLinks;
            }
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(kids.data[f.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                detail::appendEscaped(out, child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT: {
                const GumboElement& el = child->v.element;
                // Foreign content never survives: its parsing rules differ from HTML's.
                if (el.tag_namespace != GUMBO_NAMESPACE_HTML) break;
                const Policy::Element& rule = p.element(static_cast<size_t>(el.tag));
                if (rule.dropContent) break;
                bool emit =
                    rule.allowed && emittedDepth < kSanitizeMaxEmitDepth && !(el.tag == GUMBO_TAG_A && openLinks > 0);
                if (emit) emit = writeStartTag(p, rule, el, out);
                if (emit && sanitizeIsVoid(el.tag)) break;
                if (emit) ++emittedDepth;
                if (emit && el.tag == GUMBO_TAG_A) ++openLinks;
                stack.push_back({child, 0, emit});  // invalidates f
                break;
            }
            default:  // comments, templates, documents
                break;
        }
    }
}

}  // namespace

std::string Sanitize(const Policy& policy, std::string_view html) {
    std::string scratch;
    std::string_view input = detail::limitNesting(html, detail::kMaxNesting, scratch);
    GumboOptions opts = kGumboDefaultOptions;
    opts.max_errors = 0;
    opts.fragment_context = GUMBO_TAG_DIV;
    opts.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* parsed = gumbo_parse_with_options(&opts, input.data(), input.size());
    std::string out;
    if (!parsed) return out;
    out.reserve(input.size());
    if (parsed->root && parsed->root->type == GUMBO_NODE_ELEMENT) sanitizeTree(policy, parsed->root, out);
    // Freeing recurses over the tree; the nesting limit keeps that shallow.
    gumbo_destroy_output(&opts, parsed);
    return out;
}

}  // namespace qv::html
