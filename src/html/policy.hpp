// An allow-list policy for Sanitize: which elements survive, which attributes each may carry
// and what their values must look like. Everything not allowed is removed. Build it once,
// then share it read-only (Sanitize never modifies it).
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qv::html {

// How an attribute value is checked.
enum class AttrCheck {
    Any,      // any value
    Pattern,  // the whole value matches an RE2 pattern
    URL,      // one URL (scheme allow-list, relative allowed or not)
    SrcSet,   // a srcset list: every candidate URL passes the URL check
};

struct AttrRule {
    std::string name;
    AttrCheck check = AttrCheck::Any;
    std::shared_ptr<const re2::RE2> pattern;  // for Pattern
};

class Policy {
public:
    Policy();
    ~Policy();
    Policy(const Policy&);
    Policy& operator=(const Policy&);

    // Keeps these HTML elements (names as the HTML parser knows them; unknown names are
    // ignored). Foreign content (SVG, MathML) is never kept.
    Policy& allowElements(std::initializer_list<std::string_view> names);
    // Allows the attributes on the listed elements (which must already be allowed) with any
    // value, or with values that match `pattern` as a whole (RE2 syntax).
    Policy& allowAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements);
    Policy& allowAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements,
                       std::string_view pattern);
    // URL-valued attributes, checked by the URL rules below.
    Policy& allowURLAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements);
    Policy& allowSrcSetAttrs(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements);

    // Absolute URLs must use one of these schemes (compared without case).
    Policy& allowURLSchemes(std::initializer_list<std::string_view> schemes);
    Policy& allowRelativeURLs(bool allow);
    // Image sources (src/srcset on img) must not reach another host: absolute and
    // scheme-relative URLs are removed.
    Policy& blockRemoteImages(bool block);
    // Relative image sources (src/srcset on img) must match this RE2 pattern as a whole; an
    // empty pattern lets every relative source through.
    Policy& localImagePattern(std::string_view pattern);
    // Every <a> is written with kLinkTargetAttrs (html.hpp), whatever target
    // and rel it carried (and it does not count as an attribute for dropWhenBare).
    Policy& forceLinkTarget(bool force);
    // style values lose declarations that load resources (url(), image-set(), src()), run
    // code (expression(), behavior, -moz-binding) or escape the message box (position fixed
    // or absolute).
    Policy& filterStyles(bool filter);
    // These elements are removed (their content kept) when none of their attributes survives.
    Policy& dropWhenBare(std::initializer_list<std::string_view> names);
    // Every a and area that keeps an href gets "nofollow" in its rel.
    Policy& addRelNoFollow(bool add);
    // Removed together with everything inside them (in addition to script, style, template,
    // iframe, object, noscript, head and the other built-in ones).
    Policy& dropWithContent(std::initializer_list<std::string_view> names);

    // Every element name this policy keeps, in the order allowed.
    const std::vector<std::string>& allowedElements() const { return elementNames_; }

    // Engine side.
    struct Element {
        bool allowed = false;
        bool dropContent = false;
        bool dropWhenBare = false;
        std::vector<AttrRule> attrs;
        const AttrRule* find(std::string_view name) const;
    };
    static constexpr size_t kTagCount = 160;  // >= GUMBO_TAG_LAST + 1, checked in policy.cpp
    const Element& element(size_t tag) const { return elements_[tag < kTagCount ? tag : kTagCount - 1]; }
    bool schemeAllowed(std::string_view lowerScheme) const;
    bool relativeURLs() const { return relativeURLs_; }
    bool remoteImagesBlocked() const { return blockRemoteImages_; }
    const re2::RE2* localImages() const { return localImages_.get(); }
    bool linkTargetForced() const { return forceLinkTarget_; }
    bool linksNoFollow() const { return relNoFollow_; }
    bool stylesFiltered() const { return filterStyles_; }

private:
    Element* elementByName(std::string_view name);
    void addRule(std::initializer_list<std::string_view> attrs, const std::vector<std::string>& elements,
                 AttrCheck check, std::shared_ptr<const re2::RE2> pattern);

    std::array<Element, kTagCount> elements_;
    std::vector<std::string> elementNames_;
    std::vector<std::string> schemes_;
    std::shared_ptr<const re2::RE2> localImages_;
    bool relativeURLs_ = true;
    bool blockRemoteImages_ = false;
    bool forceLinkTarget_ = false;
    bool relNoFollow_ = false;
    bool filterStyles_ = false;
};

}  // namespace qv::html
