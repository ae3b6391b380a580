/*
 * Fills the table that Sanitize consults for parsed elements: one slot per Gumbo tag number,
 * holding the keep, drop and attribute rules. The constructor marks the built-in drops first, then
 * the chained setters open up elements, attributes, URL schemes and link handling. Names are
 * lower-cased on the way in, so later lookups are exact comparisons. Setters write without a lock,
 * so configuration has to finish before the policy is shared between threads.
 */
#include "html/policy.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include "util/text.hpp"

namespace qv::html {

static_assert(Policy::kTagCount > static_cast<size_t>(GUMBO_TAG_LAST), "tag table too small");

namespace {

// Elements whose content is never text for the reader: dropped whole.
constexpr std::string_view kPolicyDropWhole[] = {
    "script",   "style",     "template", "iframe", "object",  "noscript", "head",     "title",
    "textarea", "select",    "embed",    "applet", "noembed", "noframes", "frameset", "frame",
    "xmp",      "plaintext", "svg",      "math",   "canvas",  "audio",    "video",
};

// Gumbo wants a NUL-terminated string, which a string_view does not promise, hence the copy. A
// name it does not know comes back as GUMBO_TAG_UNKNOWN, which callers must test for.
size_t policyTagOf(std::string_view name) {
    std::string lower = text::toLowerASCII(name);
    GumboTag t = gumbo_tag_enum(lower.c_str());
    return static_cast<size_t>(t);
}

}  // namespace

// Null means the attribute has no rule, and writeStartTag then leaves it out. The comparison is
// exact because addRule stored the name in lower case.
const AttrRule* Policy::Element::find(std::string_view name) const {
    for (const auto& r : attrs)
        if (r.name == name) return &r;
    return nullptr;
}

Policy::Policy() {
    for (auto n : kPolicyDropWhole) {
        size_t t = policyTagOf(n);
        if (t < static_cast<size_t>(GUMBO_TAG_UNKNOWN)) elements_[t].dropContent = true;
    }
}

Policy::~Policy() = default;
Policy::Policy(const Policy&) = default;
Policy& Policy::operator=(const Policy&) = default;

// Null for unknown names keeps the shared GUMBO_TAG_UNKNOWN slot at its defaults. Configuring that
// slot would apply one rule to all unrecognised elements at once; as it is, they lose their tags
// and keep their content.
Policy::Element* Policy::elementByName(std::string_view name) {
    size_t t = policyTagOf(name);
    if (t >= static_cast<size_t>(GUMBO_TAG_UNKNOWN)) return nullptr;
    return &elements_[t];
}

Policy& Policy::allowElements(std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        Element* e = elementByName(n);
        // A repeated name is skipped, so elementNames_ lists an element once.
        if (!e || e->allowed) continue;
        e->allowed = true;
        // sanitizeTree tests dropContent before allowed, so a built-in drop left set here would
        // still remove the element.
        e->dropContent = false;
        elementNames_.push_back(text::toLowerASCII(n));
    }
    return *this;
}

void Policy::addRule(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements,
                     AttrCheck check, std::shared_ptr<const re2::RE2> pattern) {
    for (const auto& el : elements) {
        Element* e = elementByName(el);
        if (!e) continue;
        for (auto a : attrs) {
            std::string name = text::toLowerASCII(a);
            AttrRule rule{name, check, pattern};
            bool replaced = false;
            // The last rule for an attribute wins. Allowing "class" with any value and then with a
            // pattern leaves only the pattern check; the opposite order loosens it again.
            for (auto& r : e->attrs) {
                if (r.name == name) {
                    r = rule;
                    replaced = true;
                }
            }
            if (!replaced) e->attrs.push_back(std::move(rule));
        }
    }
}

Policy& Policy::allowAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements) {
    addRule(attrs, elements, AttrCheck::Any, nullptr);
    return *this;
}

Policy& Policy::allowAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements,
                           std::string_view pattern) {
    // Anchored whole-value match; a pattern that does not compile allows nothing.
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    // The rules share this one compiled pattern. With "[0-9]+", the value "120" passes and "120px"
    // does not, since attrValueAllowed uses FullMatch and also refuses a pattern whose ok() is
    // false.
    addRule(attrs, elements, AttrCheck::Pattern, std::move(re));
    return *this;
}

Policy& Policy::allowURLAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements) {
    addRule(attrs, elements, AttrCheck::URL, nullptr);
    return *this;
}

Policy& Policy::allowSrcSetAttrs(std::initializer_list<std::string_view> attrs,
                                 const std::vector<std::string>& elements) {
    addRule(attrs, elements, AttrCheck::SrcSet, nullptr);
    return *this;
}

Policy& Policy::allowURLSchemes(std::initializer_list<std::string_view> schemes) {
    // Calls add to the list and never replace it.
    for (auto s : schemes) schemes_.push_back(text::toLowerASCII(s));
    return *this;
}

Policy& Policy::allowRelativeURLs(bool allow) {
    relativeURLs_ = allow;
    return *this;
}

Policy& Policy::blockRemoteImages(bool block) {
    blockRemoteImages_ = block;
    return *this;
}

Policy& Policy::localImagePattern(std::string_view pattern) {
    if (pattern.empty()) {
        // A null pattern is how localImages() reports that no restriction is set.
        localImages_.reset();
        return *this;
    }
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    localImages_ = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    return *this;
}

Policy& Policy::forceLinkTarget(bool force) {
    forceLinkTarget_ = force;
    return *this;
}

Policy& Policy::filterStyles(bool filter) {
    filterStyles_ = filter;
    return *this;
}

Policy& Policy::dropWhenBare(std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        Element* e = elementByName(n);
        // This flag matters only for allowed elements, because writeStartTag is not reached for
        // others.
        if (e) e->dropWhenBare = true;
    }
    return *this;
}

Policy& Policy::addRelNoFollow(bool add) {
    relNoFollow_ = add;
    return *this;
}

Policy& Policy::dropWithContent(std::initializer_list<std::string_view> names) {
    for (auto n : names) {
        Element* e = elementByName(n);
        // An allowed element wins in either order: here it is left alone, and a later
        // allowElements clears the flag.
        if (e && !e->allowed) e->dropContent = true;
    }
    return *this;
}

// Expects the scheme already in lower case. With no schemes configured, nothing matches.
bool Policy::schemeAllowed(std::string_view lowerScheme) const {
    for (const auto& s : schemes_)
        if (s == lowerScheme) return true;
    return false;
}

}  // namespace qv::html
