/*
 * Builds the allow-lists for note bodies, note titles and documents, and cleans the first two with
 * them. Each builder returns a fresh policy, while the accessors and the title cleaner build
 * theirs on first use and keep it until the process ends. For documents the code here hands out
 * only the policy and does no cleaning.
 */
#include "html/notes.hpp"

#include "html/html.hpp"
#include "html/policy.hpp"
#include "util/text.hpp"

namespace qv::html {

namespace {

// Class names and image descriptions: letters, digits, white space, "_" and "-".
constexpr std::string_view kPlainWords = R"(^([\s\p{L}\p{N}_-]+)$)";
// Anchored at both ends: "640" matches, "640px" and "50%" do not.
constexpr std::string_view kDigits = "^[0-9]+$";

// One style declaration of the five a document may set.
const std::string kStyleDeclaration =
    R"((?:color|background-color|font-family|font-size|text-align)\s*:\s*[a-zA-Z0-9 ,.%'"#()/-]+)";

}  // namespace

std::shared_ptr<const Policy> buildNotePolicy() {
    auto p = std::make_shared<Policy>();
    p->allowElements({"p",  "br",  "hr",         "h1",  "h2",    "h3",     "h4",    "h5",    "h6",   "ul",
                      "ol", "li",  "blockquote", "pre", "code",  "strong", "b",     "em",    "i",    "del",
                      "s",  "u",   "span",       "div", "table", "thead",  "tbody", "tfoot", "tr",   "td",
                      "th", "sup", "sub",        "dl",  "dt",    "dd",     "a",     "img",   "input"});
    p->allowURLSchemes({"http", "https", "mailto"});
    p->allowRelativeURLs(true);
    p->allowURLAttrs({"href"}, {"a"});
    p->allowURLAttrs({"src"}, {"img"});
    p->allowAttrs({"alt"}, {"img"}, kPlainWords);
    p->allowAttrs({"width", "height"}, {"img"}, kDigits);
    p->allowAttrs({"type"}, {"input"}, "^checkbox$");
    p->allowAttrs({"checked", "disabled"}, {"input"});
    p->allowAttrs({"class"},
                  {"p",  "div", "span",       "code",  "pre",   "h1",    "h2",    "h3", "h4", "h5", "h6", "ul",
                   "ol", "li",  "blockquote", "table", "thead", "tbody", "tfoot", "tr", "td", "th", "a",  "img"},
                  kPlainWords);
    p->dropWhenBare({"a", "img", "input"});
    return p;
}

const Policy& notePolicy() {
    static const std::shared_ptr<const Policy> p = buildNotePolicy();
    return *p;
}

std::string SanitizeNoteBody(std::string_view html) { return Sanitize(notePolicy(), html); }

// Nothing is allowed, so tags go and text stays, still escaped: the result is HTML, not plain
// text.
std::shared_ptr<const Policy> buildNoteTitlePolicy() { return std::make_shared<Policy>(); }

std::string SanitizeNoteTitle(std::string_view title) {
    static const std::shared_ptr<const Policy> p = buildNoteTitlePolicy();
    // Trimmed after cleaning, since removing tags can bare white space: "<b> Plan </b>" first
    // becomes " Plan ".
    return text::trimSpace(Sanitize(*p, title));
}

// Needs kStyleDeclaration, which is initialised at program start, so do not call this from another
// file's static initialiser, which may run earlier.
std::shared_ptr<const Policy> buildDocumentPolicy() {
    auto p = std::make_shared<Policy>();
    p->allowElements({"p",   "br",   "hr",    "div",   "span",  "h1",     "h2",  "h3",  "h4", "h5",  "h6", "strong",
                      "b",   "em",   "i",     "u",     "s",     "strike", "sub", "sup", "ul", "ol",  "li", "blockquote",
                      "pre", "code", "table", "thead", "tbody", "tr",     "td",  "th",  "a",  "font"});
    p->allowAttrs({"align"}, {"p", "div", "td", "th", "table", "hr"}, kDigits);
    p->allowAttrs({"color", "face"}, {"font"});
    p->allowURLSchemes({"http", "https", "mailto"});
    p->allowRelativeURLs(true);
    p->allowURLAttrs({"href"}, {"a"});
    // The pattern spans the whole value: "color: red; font-size: 12pt" matches, but appending ";
    // position: fixed" makes all of it fail, color included. Property names match in lower case
    // only, and a declaration's value can hold neither ";" nor ":".
    p->allowAttrs({"style"}, {"span", "p",  "div", "font",       "td",  "th",     "h1", "h2", "h3", "h4", "h5", "h6",
                              "ul",   "ol", "li",  "blockquote", "pre", "strong", "b",  "em", "i",  "u",  "s"},
                  "^" + kStyleDeclaration + R"((?:;\s*)" + kStyleDeclaration + R"()*;?\s*$)");
    return p;
}

const Policy& documentPolicy() {
    static const std::shared_ptr<const Policy> p = buildDocumentPolicy();
    return *p;
}

}  // namespace qv::html
