/*
 * Follows HTML, and the script, style and URL syntax inside it, through template text to tell what
 * syntax stands at any point. afterText repeatedly hands the remaining text to a step function
 * chosen by the current state, which returns the next context and the number of bytes used.
 * Attribute values and element contents are cut to their extent first, so the step functions need
 * not look for the end of what encloses them. nudge, afterAction and join cover what text alone
 * does not settle: where an action stands, what follows it and how branches meet. A failure is a
 * context in state Error, with the reason written to err.
 */
#include "tmpl/context.hpp"

#include <utility>

#include "util/text.hpp"

namespace qv::tmpl {

namespace ctxscan {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
bool isJSIdentPart(char c) { return isAlnum(c) || c == '$' || c == '_'; }

size_t eatSpace(std::string_view s, size_t i) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

// Returns s.size() instead of npos when nothing is found, so the result can serve directly as the
// end of a piece.
size_t findAny(std::string_view s, std::string_view chars, size_t from = 0) {
    size_t i = s.find_first_of(chars, from);
    return i == std::string_view::npos ? s.size() : i;
}

// The context reached and the bytes consumed to reach it. n may be 0, but then the state must
// change, or the loop in afterText would not end.
struct Step {
    Context c;
    size_t n;
};

// Starts from a fresh Context, so nothing of the failed position survives but the Error state. err
// may be null when no message is wanted.
Step fail(std::string* err, std::string msg, size_t n) {
    if (err) *err = std::move(msg);
    Context c;
    c.state = State::Error;
    return {c, n};
}

// Picks out the elements whose content is not ordinary markup. Names match without regard to case,
// and all others count as None.
Element elementNamed(std::string_view name) {
    std::string n = text::toLowerASCII(name);
    if (n == "script") return Element::Script;
    if (n == "style") return Element::Style;
    if (n == "textarea") return Element::Textarea;
    if (n == "title") return Element::Title;
    return Element::None;
}

// The state that follows the '>' of a start tag.
State contentState(Element e) {
    switch (e) {
        case Element::Script:
            return State::JS;
        case Element::Style:
            return State::CSS;
        case Element::Textarea:
        case Element::Title:
            return State::RCDATA;
        case Element::None:
            break;
    }
    return State::Text;
}

// None yields an empty name, which is no use for a search: callers test for None first.
std::string_view endTagName(Element e) {
    switch (e) {
        case Element::Script:
            return "script";
        case Element::Style:
            return "style";
        case Element::Textarea:
            return "textarea";
        case Element::Title:
            return "title";
        case Element::None:
            break;
    }
    return {};
}

AttrKind attrKind(std::string_view rawName) {
    // n is a view into name, so the lowered copy has to stay alive for the whole function.
    std::string name = text::toLowerASCII(rawName);
    std::string_view n = name;
    if (n.starts_with("data-")) {
        // data-href is judged as href and so is a URL. A namespace prefix is dropped the same way
        // below: xlink:href also becomes href.
        n.remove_prefix(5);
    } else if (auto colon = n.find(':'); colon != std::string_view::npos) {
        if (n.substr(0, colon) == "xmlns") return AttrKind::URL;
        // htmx runs hx-on:* values as script.
        if (n.substr(0, colon) == "hx-on") return AttrKind::Script;
        n.remove_prefix(colon + 1);
    }
    static constexpr std::string_view kURL[] = {
        "action", "archive", "background", "cite",     "classid",   "codebase", "data",        "formaction",
        "href",   "icon",    "longdesc",   "manifest", "poster",    "profile",  "src",         "usemap",
        "xmlns",  "hx-get",  "hx-post",    "hx-put",   "hx-delete", "hx-patch", "hx-push-url", "hx-replace-url"};
    for (auto u : kURL) {
        if (n == u) return AttrKind::URL;
    }
    if (n == "style") return AttrKind::Style;
    if (n == "srcset") return AttrKind::Srcset;
    // hx-vals and hx-headers hold JSON (or script after "js:"): values there are JSON literals.
    if (n.starts_with("on") || n.starts_with("hx-on") || n == "hx-vals" || n == "hx-headers") return AttrKind::Script;
    // A guess by substring for custom names: data-img-src becomes img-src and counts as a URL. It
    // has to come last, since srcset contains "src" as well and is handled above.
    if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
        n.find("url") != std::string_view::npos) {
        return AttrKind::URL;
    }
    return AttrKind::None;
}

State attrStartState(AttrKind a) {
    switch (a) {
        case AttrKind::Script:
            return State::JS;
        case AttrKind::Style:
            return State::CSS;
        case AttrKind::URL:
            return State::URL;
        case AttrKind::Srcset:
            return State::Srcset;
        case AttrKind::None:
        // The type of a script is followed as a plain value. It takes effect only where the value
        // ends, in contextAfterText.
        case AttrKind::ScriptType:
            break;
    }
    return State::Attr;
}

bool isJSType(std::string_view mime) {
    // Parameters are cut off first, so "text/javascript; charset=utf-8" is compared as
    // "text/javascript".
    if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
    std::string m = text::toLowerASCII(text::trimSpace(mime));
    static constexpr std::string_view kTypes[] = {"application/ecmascript",
                                                  "application/javascript",
                                                  "application/json",
                                                  "application/ld+json",
                                                  "application/x-ecmascript",
                                                  "application/x-javascript",
                                                  "module",
                                                  "text/ecmascript",
                                                  "text/javascript",
                                                  "text/javascript1.0",
                                                  "text/javascript1.1",
                                                  "text/javascript1.2",
                                                  "text/javascript1.3",
                                                  "text/javascript1.4",
                                                  "text/javascript1.5",
                                                  "text/jscript",
                                                  "text/livescript",
                                                  "text/x-ecmascript",
                                                  "text/x-javascript"};
    for (auto t : kTypes) {
        if (m == t) return true;
    }
    return false;
}

// Index of "</tag" followed by a tag-ending character, case-insensitive.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
    // Scans from one "</" to the next. With the tag "script", "</script>" and "</SCRIPT >" match
    // while "</scripts>" does not, because an 's' cannot end the name.
    size_t from = 0;
    while (true) {
        size_t i = s.find("</", from);
        if (i == std::string_view::npos) return std::string_view::npos;
        size_t j = i + 2;
        // The strict comparison leaves room for the character after the name, which is read on the
        // next line.
        if (j + tag.size() < s.size() && text::equalFoldASCII(s.substr(j, tag.size()), tag)) {
            char sep = s[j + tag.size()];
            if (sep == '>' || sep == '/' || isSpace(sep)) return i;
        }
        from = i + 2;
    }
}

// Decodes the character references that matter for following script, style and URL
// syntax inside attribute values; unknown references stay as written.
std::string unescapeEntities(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        size_t semi = s.find(';', i);
        // A reference has at most nine characters between '&' and ';'. With a longer gap the '&'
        // is taken literally.
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back('&');
            continue;
        }
        std::string_view ent = s.substr(i + 1, semi - i - 1);
        long cp = -1;
        if (ent == "amp") cp = '&';
        else if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "quot") cp = '"';
        else if (ent == "apos") cp = '\'';
        else if (ent == "nbsp") cp = 0xA0;
        else if (ent.size() > 1 && ent[0] == '#') {
            bool hex = ent[1] == 'x' || ent[1] == 'X';
            std::string digits(ent.substr(hex ? 2 : 1));
            // Seven digits at most keep stol within range even where long has 32 bits: the largest
            // hexadecimal value is 0xFFFFFFF, or 268435455. A bare "#x" leaves no digits and stays
            // as written.
            if (!digits.empty() && digits.size() <= 7 &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos) {
                cp = std::stol(digits, nullptr, hex ? 16 : 10);
            }
        }
        if (cp < 0 || cp > 0x10FFFF) {
            // Only the '&' is copied here; the loop then copies the rest of the reference
            // character by character.
            out.push_back('&');
            continue;
        }
        text::appendUTF8(out, static_cast<uint32_t>(cp));
        // Jumps to the ';', which the loop's own increment then passes.
        i = semi;
    }
    return out;
}

// ---- HTML ----

Step tText(Context c, std::string_view s, std::string*) {
    // Looks for the first '<' that opens a comment or a tag and skips those that do neither, such
    // as the one in "a < b".
    size_t k = 0;
    while (true) {
        size_t i = s.find('<', k);
        if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
        if (s.substr(i, 4) == "<!--") {
            Context n;
            n.state = State::HTMLCmt;
            return {n, i + 4};
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) return {c, s.size()};
            end = true;
            ++i;
        }
        size_t j = i;
        if (j < s.size() && isAlpha(s[j])) {
            ++j;
            while (j < s.size()) {
                if (isAlnum(s[j])) {
                    // A ':' or '-' belongs to the name only if a letter or digit follows, as in
                    // svg:a or my-item. Both characters are taken together.
                    ++j;
                } else if ((s[j] == ':' || s[j] == '-') && j + 1 < s.size() && isAlnum(s[j + 1])) {
                    j += 2;
                } else {
                    break;
                }
            }
        }
        if (j != i) {
            Context n;
            n.state = State::Tag;
            // An end tag carries no element, so after the '>' of "</style>" the state is text,
            // whereas "<style>" leads on to CSS.
            n.element = end ? Element::None : elementNamed(s.substr(i, j - i));
            return {n, j};
        }
        k = j;
    }
}

// Returns where the name ends, or s.size() if it runs to the end of this text. A quote or '<'
// inside a name sets bad, and the message is then already in err.
size_t eatAttrName(std::string_view s, size_t i, std::string* err, bool& bad) {
    for (size_t j = i; j < s.size(); ++j) {
        char ch = s[j];
        if (isSpace(ch) || ch == '=' || ch == '>') return j;
        if (ch == '\'' || ch == '"' || ch == '<') {
            if (err) *err = text::quote(std::string(1, ch)) + " in attribute name: " + text::quote(s.substr(0, 32));
            bad = true;
            return s.size();
        }
    }
    return s.size();
}

// Reads one item inside a tag: the closing '>' or an attribute name. The element is carried along
// because it decides the state after '>'.
Step tTag(Context c, std::string_view s, std::string* err) {
    size_t i = eatSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        Context n;
        n.state = contentState(c.element);
        n.element = c.element;
        return {n, i + 1};
    }
    bool bad = false;
    size_t j = eatAttrName(s, i, err, bad);
    // err is not passed on, since fail would replace the message from eatAttrName with an empty
    // one.
    if (bad) return fail(nullptr, "", s.size());
    // With spaces and '>' dealt with, an empty name means that a '=' stands where a name should.
    if (i == j) {
        return fail(err, "expected space, attr name, or end of tag, but got " + text::quote(s.substr(i, 32)), s.size());
    }
    std::string_view name = s.substr(i, j - i);
    AttrKind kind = AttrKind::None;
    if (c.element == Element::Script && text::equalFoldASCII(name, "type")) {
        kind = AttrKind::ScriptType;
    } else {
        kind = attrKind(name);
    }
    Context n;
    // A name that touches the end of the text may go on in what follows, so it stays open as
    // AttrName. Otherwise its end has been seen.
    n.state = j == s.size() ? State::AttrName : State::AfterName;
    n.element = c.element;
    n.attr = kind;
    return {n, j};
}

Step tAttrName(Context c, std::string_view s, std::string* err) {
    bool bad = false;
    size_t i = eatAttrName(s, 0, err, bad);
    if (bad) return fail(nullptr, "", s.size());
    // If the text runs out, the name is still open and the state stays AttrName. A return of 0
    // bytes is possible here and moves on to AfterName.
    if (i != s.size()) c.state = State::AfterName;
    return {c, i};
}

Step tAfterName(Context c, std::string_view s, std::string*) {
    size_t i = eatSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] != '=') {
        c.state = State::Tag;  // a valueless attribute, or the tag's end
        // The character is not consumed, so tTag sees it next: in "<input checked>" the '>' is
        // read there.
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

// An opening quote is consumed and fixes the delimiter. For an unquoted value nothing but the
// white space is used up, so its first character is still to be read.
Step tBeforeValue(Context c, std::string_view s, std::string*) {
    size_t i = eatSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') {
        d = Delim::SingleQuote;
        ++i;
    } else if (s[i] == '"') {
        d = Delim::DoubleQuote;
        ++i;
    }
    // Chosen from the attribute kind found with the name: for href=" this gives URL, for onclick="
    // it gives JS.
    c.state = attrStartState(c.attr);
    c.delim = d;
    return {c, i};
}

Step tHTMLCmt(Context c, std::string_view s, std::string*) {
    size_t i = s.find("-->");
    if (i == std::string_view::npos) return {c, s.size()};
    return {Context{}, i + 3};
}

// Stops in front of the end tag, not behind it, so that tText reads "</title>" like any other tag.
Step tSpecialTagEnd(Context c, std::string_view s, std::string*) {
    if (c.element != Element::None) {
        size_t i = indexTagEnd(s, endTagName(c.element));
        if (i != std::string_view::npos) return {Context{}, i};
    }
    return {c, s.size()};
}

// Nothing in a plain value changes the context; contextAfterText finds its end.
Step tAttr(Context c, std::string_view s, std::string*) { return {c, s.size()}; }

// Also serves srcset. The part only moves forward: a '?' or '#' anywhere makes it QueryOrFrag, and
// other visible text turns None into PreQuery. For "/a?b=" the result is QueryOrFrag. White space
// alone changes nothing.
Step tURL(Context c, std::string_view s, std::string*) {
    if (s.find_first_of("#?") != std::string_view::npos) {
        c.urlPart = UrlPart::QueryOrFrag;
    } else if (eatSpace(s, 0) != s.size() && c.urlPart == UrlPart::None) {
        c.urlPart = UrlPart::PreQuery;
    }
    return {c, s.size()};
}

// ---- JS ----

JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
    // Decides from the last token of s whether a '/' after it would start a regexp or divide.
    // Trailing white space is dropped first, including the three-byte line separators U+2028 and
    // U+2029.
    while (!s.empty()) {
        char last = s.back();
        if (isSpace(last)) {
            s.remove_suffix(1);
        } else if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE2\x80\xA8") {
            s.remove_suffix(3);
        } else if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE2\x80\xA9") {
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    // Nothing but white space was seen, so the earlier answer still holds.
    if (s.empty()) return preceding;
    size_t n = s.size();
    char c = s[n - 1];
    switch (c) {
        case '+':
        case '-': {
            // An even run is made of ++ pairs that end an operand, an odd run ends in a single
            // operator. "x++" has two and gives DivOp, "x+" has one and gives Regexp.
            size_t start = n - 1;
            while (start > 0 && s[start - 1] == c) --start;
            return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
        }
        case '.':
            // In "1." the dot ends a number, so a '/' after it divides.
            if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
            return JsCtx::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}':
            return JsCtx::Regexp;
        default: {
            // Takes the whole trailing word: "return" is followed by an expression and gives
            // Regexp, while "myreturn" is just a name and gives DivOp. After ')' or ']' the word
            // is empty, which also gives DivOp.
            size_t j = n;
            while (j > 0 && isJSIdentPart(s[j - 1])) --j;
            std::string_view word = s.substr(j);
            static constexpr std::string_view kPreceders[] = {"break", "case",    "continue", "delete",     "do",
                                                              "else",  "finally", "in",       "instanceof", "return",
                                                              "throw", "try",     "typeof",   "void"};
            for (auto k : kPreceders) {
                if (word == k) return JsCtx::Regexp;
            }
        }
    }
    return JsCtx::DivOp;
}

// Consumes script up to and including the next character that could change the state. Anything
// before it only updates jsCtx.
Step tJS(Context c, std::string_view s, std::string* err) {
    size_t i = findAny(s, "\"`'/{}<-#");
    if (i == s.size()) {
        c.jsCtx = nextJSCtx(s, c.jsCtx);
        return {c, s.size()};
    }
    // Characters consumed below without a state change still decide what a later '/' means.
    bool startsToken = s[i] == '"' || s[i] == '\'' || s[i] == '`' || s[i] == '/';
    // For a quote, backtick or '/', only the text before it counts, because that decides how the
    // token itself is read. The other characters are included, since they are consumed here and
    // would otherwise be lost to the next step.
    c.jsCtx = nextJSCtx(s.substr(0, startsToken ? i : i + 1), c.jsCtx);
    switch (s[i]) {
        case '"':
            c.state = State::JSDqStr;
            c.jsCtx = JsCtx::Regexp;
            break;
        case '\'':
            c.state = State::JSSqStr;
            c.jsCtx = JsCtx::Regexp;
            break;
        case '`':
            c.state = State::JSTmplLit;
            c.jsCtx = JsCtx::Regexp;
            break;
        case '/':
            if (i + 1 < s.size() && s[i + 1] == '/') {
                c.state = State::JSLineCmt;
                ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '*') {
                c.state = State::JSBlockCmt;
                ++i;
            } else if (c.jsCtx == JsCtx::Regexp) {
                c.state = State::JSRegexp;
            } else if (c.jsCtx == JsCtx::DivOp) {
                // After a division sign an operand follows, so another '/' would start a regexp.
                c.jsCtx = JsCtx::Regexp;
            } else {
                // jsCtx is Unknown after branches that ended differently. With {{if
                // .A}}x{{else}}x={{end}} a following '/' divides after one branch and opens a
                // regexp after the other.
                return fail(err, "'/' could start a division or regexp: " + text::quote(s.substr(i, 32)), s.size());
            }
            break;
        case '<':
            if (s.substr(i, 4) == "<!--") {
                c.state = State::JSLineCmt;  // HTML-like comment: runs to the line's end
                // Together with the i + 1 at the end, this passes all four characters of "<!--".
                i += 3;
            }
            break;
        case '-':
            if (s.substr(i, 3) == "-->") {
                c.state = State::JSLineCmt;
                i += 2;
            }
            break;
        case '#':
            if (i + 1 < s.size() && s[i + 1] == '!') {
                c.state = State::JSLineCmt;
                ++i;
            }
            break;
        case '{':
            // Braces are counted only inside a "${" part, where the count tells an inner '}' from
            // the one that ends the part.
            if (c.tmplDepth > 0) {
                if (c.braces[c.tmplDepth - 1] == 255) return fail(err, "too many nested braces in JS", s.size());
                ++c.braces[c.tmplDepth - 1];
            }
            break;
        case '}':
            if (c.tmplDepth > 0) {
                // In `${ {a: 1} }` the inner '{' raises the count to 1, the first '}' lowers it to
                // 0, and the second, finding 0, returns to the template literal.
                if (c.braces[c.tmplDepth - 1] > 0) {
                    --c.braces[c.tmplDepth - 1];
                } else {
                    --c.tmplDepth;
                    c.braces[c.tmplDepth] = 0;
                    c.state = State::JSTmplLit;
                }
            }
            break;
    }
    return {c, i + 1};
}

// Follows the inside of strings, template literals and regexps. specials holds the backslash, the
// closing character and whatever else matters in that state.
Step tJSDelimited(Context c, std::string_view s, std::string* err) {
    std::string_view specials = "\\\"";
    if (c.state == State::JSSqStr) specials = "\\'";
    if (c.state == State::JSRegexp) specials = "\\/[]";
    if (c.state == State::JSTmplLit) specials = "\\`$";
    size_t k = 0;
    bool inCharset = false;
    while (true) {
        size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) break;
        char ch = s[i];
        if (ch == '\\') {
            // Skips the escaped character, so an escaped quote does not close the string. The
            // escape must be complete within one text, because Context does not carry a half-read
            // one.
            ++i;
            if (i == s.size()) {
                return fail(err, "unfinished escape sequence in JS string: " + text::quote(s.substr(0, 64)), s.size());
            }
        } else if (ch == '[') {
            // Inside brackets a '/' does not end a regexp: /[/]/ is a single one. '[' and ']' are
            // among the specials of regexps only.
            inCharset = true;
        } else if (ch == ']') {
            inCharset = false;
        } else if (ch == '$') {
            // "${" opens an expression: the nesting level rises with a brace count of 0, and
            // script is followed until its '}'. A '$' without '{' is ordinary text.
            if (i + 1 < s.size() && s[i + 1] == '{') {
                if (c.tmplDepth == Context::kMaxTmplDepth) {
                    return fail(err, "JS template literals nested too deeply", s.size());
                }
                c.braces[c.tmplDepth++] = 0;
                c.state = State::JS;
                c.jsCtx = JsCtx::Regexp;
                return {c, i + 2};
            }
        } else if (!(c.state == State::JSRegexp && inCharset)) {
            // The literal is complete and counts as an operand, so a '/' after it divides.
            // tmplDepth is left alone, as the literal may itself lie inside a "${" part.
            c.state = State::JS;
            c.jsCtx = JsCtx::DivOp;
            return {c, i + 1};
        }
        k = i + 1;
    }
    // inCharset is local and cannot be carried into the next text, so a bracket left open here is
    // an error.
    if (inCharset) return fail(err, "unfinished JS regexp charset: " + text::quote(s.substr(0, 64)), s.size());
    return {c, s.size()};
}

// jsCtx is not touched: a comment counts as white space, and a '/' after it is judged by what came
// before the comment.
Step tBlockCmt(Context c, std::string_view s, std::string*) {
    size_t i = s.find("*/");
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    return {c, i + 2};
}

Step tLineCmt(Context c, std::string_view s, std::string*) {
    size_t i = std::string_view::npos;
    State back = State::CSS;
    if (c.state == State::JSLineCmt) {
        back = State::JS;
        i = s.find_first_of("\n\r");
        // The two separators are also line ends in JavaScript. Comparing j < i works when either
        // search failed, since npos is the largest size_t.
        for (std::string_view sep : {std::string_view("\xE2\x80\xA8"), std::string_view("\xE2\x80\xA9")}) {
            size_t j = s.find(sep);
            if (j < i) i = j;
        }
    } else {
        i = s.find_first_of("\n\f\r");
    }
    if (i == std::string_view::npos) return {c, s.size()};
    c.state = back;  // the line end itself is white space, and jsCtx stays
    return {c, i};
}

// ---- CSS ----

bool endsWithCSSKeyword(std::string_view s, std::string_view kw) {
    // Finds kw at the end of s as a whole identifier, ignoring case: "URL" and ":url" match "url",
    // "my-url" does not. Bytes from 0x80 up belong to identifiers in CSS, so they too rule out a
    // match.
    if (s.size() < kw.size() || !text::equalFoldASCII(s.substr(s.size() - kw.size()), kw)) return false;
    if (s.size() == kw.size()) return true;
    char before = s[s.size() - kw.size() - 1];
    return !(isAlnum(before) || before == '-' || before == '_' || static_cast<unsigned char>(before) >= 0x80);
}

Step tCSS(Context c, std::string_view s, std::string*) {
    size_t k = 0;
    while (true) {
        size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) return {c, s.size()};
        switch (s[i]) {
            case '(': {
                // White space before '(' is skipped when looking for the keyword.
                std::string_view p = s.substr(0, i);
                while (!p.empty() && isSpace(p.back())) p.remove_suffix(1);
                if (endsWithCSSKeyword(p, "url")) {
                    // The quote after "url(" is consumed and selects the state, and with it the
                    // character that will end the URL. Without a quote, reading starts at the
                    // first character that is not a space.
                    size_t j = eatSpace(s, i + 1);
                    c.urlPart = UrlPart::None;
                    if (j < s.size() && s[j] == '"') {
                        c.state = State::CSSDqURL;
                        ++j;
                    } else if (j < s.size() && s[j] == '\'') {
                        c.state = State::CSSSqURL;
                        ++j;
                    } else {
                        c.state = State::CSSURL;
                    }
                    return {c, j};
                }
                break;
            }
            case '/':
                if (i + 1 < s.size()) {
                    if (s[i + 1] == '/') {
                        c.state = State::CSSLineCmt;
                        return {c, i + 2};
                    }
                    if (s[i + 1] == '*') {
                        c.state = State::CSSBlockCmt;
                        return {c, i + 2};
                    }
                }
                break;
            case '"':
                c.state = State::CSSDqStr;
                // A plain string can hold a URL too, as in @import, so its URL part is tracked
                // from the start as in url().
                c.urlPart = UrlPart::None;
                return {c, i + 1};
            case '\'':
                c.state = State::CSSSqStr;
                c.urlPart = UrlPart::None;
                return {c, i + 1};
        }
        k = i + 1;
    }
}

// Runs to the end of a string or url(), passing the pieces through tURL on the way so that urlPart
// is right if an action interrupts the value.
Step tCSSStr(Context c, std::string_view s, std::string* err) {
    std::string_view endAndEsc = "\\\"";
    if (c.state == State::CSSSqStr || c.state == State::CSSSqURL) endAndEsc = "\\'";
    // An unquoted url() ends at white space or ')'.
    if (c.state == State::CSSURL) endAndEsc = std::string_view("\\\t\n\f\r )", 7);
    size_t k = 0;
    while (true) {
        size_t i = s.find_first_of(endAndEsc, k);
        if (i == std::string_view::npos) {
            Step st = tURL(c, s.substr(k), err);
            // tURL saw only the tail from k, so its own count would be too small: all of s has
            // been consumed.
            return {st.c, s.size()};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size()) {
                return fail(err, "unfinished escape sequence in CSS string: " + text::quote(s.substr(0, 64)), s.size());
            }
        } else {
            c.state = State::CSS;
            c.urlPart = UrlPart::None;
            return {c, i + 1};
        }
        // The piece up to and including the escaped character is followed before going on, so a
        // '?' ahead of an escape still moves the URL part.
        c = tURL(c, s.substr(k, i + 1 - k), err).c;
        k = i + 1;
    }
}

// Runs the step function for the state. The text must already be cut at the end of the attribute
// value or element, since the script and style steps do not look for it.
Step transition(Context c, std::string_view s, std::string* err) {
    switch (c.state) {
        case State::Text:
            return tText(c, s, err);
        case State::Tag:
            return tTag(c, s, err);
        case State::AttrName:
            return tAttrName(c, s, err);
        case State::AfterName:
            return tAfterName(c, s, err);
        case State::BeforeValue:
            return tBeforeValue(c, s, err);
        case State::HTMLCmt:
            return tHTMLCmt(c, s, err);
        case State::RCDATA:
            return tSpecialTagEnd(c, s, err);
        case State::Attr:
            return tAttr(c, s, err);
        case State::URL:
        case State::Srcset:
            return tURL(c, s, err);
        case State::JS:
            return tJS(c, s, err);
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSTmplLit:
        case State::JSRegexp:
            return tJSDelimited(c, s, err);
        case State::JSBlockCmt:
        case State::CSSBlockCmt:
            return tBlockCmt(c, s, err);
        case State::JSLineCmt:
        case State::CSSLineCmt:
            return tLineCmt(c, s, err);
        case State::CSS:
            return tCSS(c, s, err);
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            return tCSSStr(c, s, err);
        case State::Error:
            break;
    }
    return {c, s.size()};
}

// Takes one step outside element content. Within an attribute value it first looks for the
// delimiter, because in HTML that ends the value whatever script or style syntax is open inside.
Step contextAfterText(Context c, std::string_view s, std::string* err) {
    if (c.delim == Delim::None) {
        Step end = tSpecialTagEnd(c, s, err);
        if (end.n == 0) return end;  // an end tag starts here: back to HTML text
        return transition(c, s.substr(0, end.n), err);
    }
    std::string_view ends = c.delim == Delim::DoubleQuote ? "\"" : c.delim == Delim::SingleQuote ? "'" : " \t\n\f\r>";
    size_t i = findAny(s, ends);
    if (c.delim == Delim::SpaceOrTagEnd) {
        // These characters are refused in an unquoted value, so in title=a"b the quote is reported
        // instead of being taken as part of the value.
        size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != std::string_view::npos) {
            return fail(err, text::quote(s.substr(j, 1)) + " in unquoted attr: " + text::quote(s.substr(0, i)),
                        s.size());
        }
    }
    if (i == s.size()) {
        // Still inside the value: follow script, style and URL syntax in the decoded text.
        std::string decoded = s.find('&') == std::string_view::npos ? std::string(s) : unescapeEntities(s);
        std::string_view u = decoded;
        while (!u.empty()) {
            // The steps count bytes of the decoded copy, which can be shorter than s. That is why
            // s.size() is returned below rather than a sum of st.n.
            Step st = transition(c, u, err);
            c = st.c;
            if (c.state == State::Error) return {c, s.size()};
            u.remove_prefix(st.n);
        }
        return {c, s.size()};
    }
    // The value ends in this text, so the state reached inside it no longer matters. Only the
    // element goes on with the tag.
    Element element = c.element;
    if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
        !isJSType(s.substr(0, i))) {
        element = Element::None;  // a data block such as text/template: its content is not script
    }
    // A closing quote is consumed. The space or '>' that ends an unquoted value is left for tTag,
    // which needs to see the '>' in "<p id=x>".
    if (c.delim != Delim::SpaceOrTagEnd) ++i;
    Context n;
    n.state = State::Tag;
    n.element = element;
    return {n, i};
}

}  // namespace ctxscan

// Returns the context at the end of s when it begins in c; an empty s gives back c. The walk stops
// at the first error.
Context afterText(Context c, std::string_view s, std::string* err) {
    size_t i = 0;
    // Where the current script, style or RCDATA element ends: found once per element, not
    // once per token, so that long scripts and style sheets are followed in linear time.
    size_t elementEnd = std::string_view::npos;
    bool endKnown = false;
    while (i < s.size()) {
        ctxscan::Step st;
        // True inside script, style and RCDATA content and between the attributes of their start
        // tags, but not within an attribute value, which carries a delimiter.
        if (c.delim == Delim::None && c.element != Element::None) {
            if (!endKnown) {
                size_t rel = ctxscan::indexTagEnd(s.substr(i), ctxscan::endTagName(c.element));
                // Stored as a position in the whole of s, so it stays valid while i advances.
                // Without an end tag it is s.size(), and the element stays open into the next
                // text.
                elementEnd = rel == std::string_view::npos ? s.size() : i + rel;
                endKnown = true;
            }
            if (i == elementEnd) {
                c = Context{};  // the end tag starts here: back to HTML text
                endKnown = false;
                continue;
            }
            // Cutting at the end tag means that "</script>" closes the script even inside a string
            // or comment, as HTML parsers do.
            st = ctxscan::transition(c, s.substr(i, elementEnd - i), err);
        } else {
            // Leaving an attribute value can change the element, as a script's type does, so the
            // end has to be looked up again.
            endKnown = false;
            st = ctxscan::contextAfterText(c, s.substr(i), err);
        }
        c = st.c;
        if (c.state == State::Error) return c;
        i += st.n;
    }
    return c;
}

// Moves from a place between tokens to the one where output would land, as if an empty piece had
// been written. In "<a " an action writes an attribute name; after "href=" it begins an unquoted
// URL.
Context nudge(Context c) {
    switch (c.state) {
        case State::Tag:
            c.state = State::AttrName;
            break;
        case State::BeforeValue:
            c.state = ctxscan::attrStartState(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            // The kind has done its work in choosing the state. Clearing it lets contexts that
            // arrive by different ways compare equal.
            c.attr = AttrKind::None;
            break;
        case State::AfterName:
            c.state = State::AttrName;
            c.attr = AttrKind::None;
            break;
        default:
            break;
    }
    return c;
}

Context afterAction(Context c) {
    c = nudge(c);
    // A printed value is an operand, so the '/' in {{.N}} / 2 divides.
    if (c.state == State::JS) c.jsCtx = JsCtx::DivOp;
    return c;
}

// Finds one context that can stand for two branch ends, or returns Error. The tests run from exact
// to lenient: equal, differing in one tolerated field, equal after nudge.
Context join(Context a, Context b) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a == b) return a;
    Context c = a;
    // Copying one field from b and comparing again shows whether that field was the sole
    // difference. The disagreement is kept as Unknown, which becomes an error only if something
    // later depends on it.
    c.urlPart = b.urlPart;
    if (c == b) {
        c.urlPart = UrlPart::Unknown;
        return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c == b) {
        c.jsCtx = JsCtx::Unknown;
        return c;
    }
    // In href={{if .X}}{{.X}}{{end}} one branch ends in an unquoted URL, the other still before
    // the value. Nudging the second gives the same URL context. The recursion goes one level deep,
    // because nudging a nudged context changes nothing.
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a && nb == b)) {
        Context e = join(na, nb);
        if (e.state != State::Error) return e;
    }
    Context err;
    err.state = State::Error;
    return err;
}

bool isCommentState(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
           s == State::CSSLineCmt;
}

std::string Context::describe() const {
    // The tables are indexed by the numeric value of each enumerator, so they must keep the order
    // of the enums and grow with them. urlPart and jsCtx are not shown, so contexts that differ
    // only there read the same in messages.
    static const char* kStates[] = {
        "Text",     "Tag",      "AttrName", "AfterName", "BeforeValue", "HTMLCmt",     "RCDATA",     "Attr",      "URL",
        "Srcset",   "JS",       "JSDqStr",  "JSSqStr",   "JSTmplLit",   "JSRegexp",    "JSBlockCmt", "JSLineCmt", "CSS",
        "CSSDqStr", "CSSSqStr", "CSSDqURL", "CSSSqURL",  "CSSURL",      "CSSBlockCmt", "CSSLineCmt", "Error"};
    static const char* kDelims[] = {"", " delimDoubleQuote", " delimSingleQuote", " delimSpaceOrTagEnd"};
    static const char* kElems[] = {"", " script", " style", " textarea", " title"};
    std::string s = "{state";
    s += kStates[static_cast<int>(state)];
    s += kDelims[static_cast<int>(delim)];
    s += kElems[static_cast<int>(element)];
    s += "}";
    return s;
}

}  // namespace qv::tmpl
