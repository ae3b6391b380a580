/*
 * Writes a template value into the page in the form its context calls for. escapeValue picks an
 * escaper by state; for script, style, URL and attribute-name states the result goes into a
 * temporary string first, which then gets a second, HTML-level escaping chosen by the attribute
 * delimiter. Text, RCDATA and ordinary attribute values are finished in one step. Values whose
 * kind already matches the context, such as HTML in text or JS in script, skip part or all of the
 * first layer. The filters do not repair a value they refuse: they put kFilterFailsafe in its
 * place.
 */
#include "tmpl/escape.hpp"

#include <cctype>
#include <cstdio>

#include "tmpl/format.hpp"
#include "tmpl/json_value.hpp"
#include "util/html_escape.hpp"
#include "util/text.hpp"

namespace qv::tmpl {

namespace escapers {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The default text form of an inserted value; null inserts nothing.
std::string stringify(const Value& v) {
    // Null becomes the empty string here, so the special cases for empty input further down
    // (attribute names, unquoted values, regular expressions) cover null as well.
    if (v.isNull()) return {};
    return v.toString();
}

// Tags removed, for trusted HTML that lands inside an attribute.
std::string stripTags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A '<' opens a tag only before a letter, '/' or '!', so "a < b" is kept whole while
        // "a<b>c</b>" becomes "ac".
        if (s[i] == '<' && i + 1 < s.size() &&
            (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/' || s[i + 1] == '!')) {
            size_t end = s.find('>', i);
            // A tag that is never closed drops the rest of the text.
            if (end == std::string_view::npos) break;
            i = end;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// Quoted attribute value. Trusted HTML keeps its character references.
void attrEscape(std::string& out, const Value& v) {
    if (v.kind() == Value::Kind::HTML) {
        // Stripping tags can still leave quotes behind, so the rest is escaped too. Ampersands are
        // left alone because the text is already HTML: "&amp;" would otherwise turn into
        // "&amp;amp;".
        text::appendHtmlEscaped(out, stripTags(v.text()),
                                {.nul = text::HtmlEscape::Nul::Character, .keepAmpersands = true});
        return;
    }
    appendHTMLEscaped(out, v.isText() ? v.text() : stringify(v));
}

// Unquoted attribute value: nothing that could end it or start another attribute.
void nospaceEscape(std::string& out, std::string_view s) {
    // An empty unquoted value would make the browser take what follows as the value: in "value=
    // checked" the value is "checked". The placeholder keeps the two apart.
    if (s.empty()) {
        out += kFilterFailsafe;
        return;
    }
    text::appendHtmlEscaped(out, s, {.nul = text::HtmlEscape::Nul::Reference, .unquotedAttribute = true});
}

// An attribute name: plain names only, never one that would hold script, style or a URL.
std::string nameFilter(const Value& v) {
    // Lowercasing comes first, so "Title" passes the character test and is written as "title".
    std::string s = text::toLowerASCII(stringify(v));
    if (s.empty()) return std::string(kFilterFailsafe);
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::string(kFilterFailsafe);
    }
    // The name is run through the template's own state machine as if it stood in a tag, with "="
    // added so that the attribute is classified. Only a name that ends before a value with no
    // special kind is accepted, which keeps this filter in agreement with how literal attributes
    // are parsed.
    Context probe;
    probe.state = State::Tag;
    Context after = afterText(probe, s + "=", nullptr);
    if (after.state != State::BeforeValue || after.attr != AttrKind::None) return std::string(kFilterFailsafe);
    return s;
}

// A URL whose scheme is not http, https or mailto is replaced by "#ZgotmplZ".
bool urlSchemeAllowed(std::string_view s) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return true;
    // A colon after a slash belongs to a path, as in "/a:b", and is no scheme. Without a slash the
    // text before the colon must match the list exactly apart from case, so "12:30" is refused.
    if (s.substr(0, colon).find('/') != std::string_view::npos) return true;
    std::string scheme = text::toLowerASCII(s.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes what may not stand in a URL. norm keeps reserved characters and valid
// escapes (a whole URL or path); otherwise everything reserved is encoded (a query value).
void urlProcess(std::string& out, std::string_view s, bool norm) {
    char buf[4];
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool keep = false;
        switch (c) {
            case '!':
            case '#':
            case '$':
            case '&':
            case '*':
            case '+':
            case ',':
            case '/':
            case ':':
            case ';':
            case '=':
            case '?':
            case '@':
            case '[':
            case ']':
                keep = norm;
                break;
            case '-':
            case '.':
            case '_':
            case '~':
                keep = true;
                break;
            case '%':
                // "%2f" stays as it is under norm, but a stray percent sign is encoded: "100%"
                // becomes "100%25". Without norm "%2f" becomes "%252f", so that decoding gives
                // back the original text.
                keep = norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
                break;
            default:
                keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        }
        if (keep) {
            out.push_back(c);
        } else {
            // The unsigned cast prevents sign extension: byte 0xE9 has to print as "%e9", and a
            // negative char would print eight digits, cut short by the four-byte buffer.
            snprintf(buf, sizeof buf, "%%%02x", static_cast<unsigned char>(c));
            out += buf;
        }
    }
}

void jsStrEscape(std::string& out, std::string_view s, State st) {
    char buf[8];
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* rep = nullptr;
        switch (c) {
            case 0:
                rep = "\\u0000";
                break;
            case '\t':
                rep = "\\t";
                break;
            case '\n':
                rep = "\\n";
                break;
            case '\v':
                rep = "\\u000b";
                break;
            case '\f':
                rep = "\\f";
                break;
            case '\r':
                rep = "\\r";
                break;
            case '"':
                rep = "\\u0022";
                break;
            case '`':
                rep = "\\u0060";
                break;
            case '&':
                rep = "\\u0026";
                break;
            case '\'':
                rep = "\\u0027";
                break;
            case '+':
                rep = "\\u002b";
                break;
            case '/':
                rep = "\\/";
                break;
            case '<':
                rep = "\\u003c";
                break;
            case '>':
                rep = "\\u003e";
                break;
            case '\\':
                rep = "\\\\";
                break;
            default:
                break;
        }
        if (!rep && st == State::JSTmplLit) {
            if (c == '$') rep = "\\u0024";
            if (c == '{') rep = "\\u007b";
            if (c == '}') rep = "\\u007d";
        }
        // Regular expression operators get a backslash so that the value matches literally: "a.b"
        // becomes "a\.b". '+', '/' and '\\' are already covered by the first table.
        if (!rep && st == State::JSRegexp) {
            switch (c) {
                case '$':
                    rep = "\\$";
                    break;
                case '(':
                    rep = "\\(";
                    break;
                case ')':
                    rep = "\\)";
                    break;
                case '*':
                    rep = "\\*";
                    break;
                case '-':
                    rep = "\\-";
                    break;
                case '.':
                    rep = "\\.";
                    break;
                case '?':
                    rep = "\\?";
                    break;
                case '[':
                    rep = "\\[";
                    break;
                case ']':
                    rep = "\\]";
                    break;
                case '^':
                    rep = "\\^";
                    break;
                case '{':
                    rep = "\\{";
                    break;
                case '|':
                    rep = "\\|";
                    break;
                case '}':
                    rep = "\\}";
                    break;
                default:
                    break;
            }
        }
        if (rep) {
            out += rep;
        } else if (c < 0x20) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which JavaScript
            // treats as line terminators and older engines reject inside string literals. The
            // loop's own increment steps over the third byte.
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

// A value in script: trusted script as it stands, anything else as a JSON literal.
void jsValEscape(std::string& out, const Value& v) {
    if (v.kind() == Value::Kind::JS) {
        out += v.text();
        return;
    }
    auto j = toJSON(v);
    // A value that cannot be converted becomes null, so the script still has an expression at this
    // place.
    std::string s = j.ok() ? std::move(j.value()) : std::string("null");
    auto identPart = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    };
    // Keep literals from running into neighbouring identifiers ("x in{{.}}").
    bool padded = identPart(s.front()) || identPart(s.back());
    if (padded) out.push_back(' ');
    out += s;
    if (padded) out.push_back(' ');
}

// Escapes text for the inside of a CSS string, using short hexadecimal escapes for characters that
// could end the string or the surrounding markup.
void cssEscape(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        const char* rep = nullptr;
        switch (c) {
            case '\0':
                rep = "\\0";
                break;
            case '\t':
                rep = "\\9";
                break;
            case '\n':
                rep = "\\a";
                break;
            case '\f':
                rep = "\\c";
                break;
            case '\r':
                rep = "\\d";
                break;
            case '"':
                rep = "\\22";
                break;
            case '&':
                rep = "\\26";
                break;
            case '\'':
                rep = "\\27";
                break;
            case '(':
                rep = "\\28";
                break;
            case ')':
                rep = "\\29";
                break;
            case '+':
                rep = "\\2b";
                break;
            case '/':
                rep = "\\2f";
                break;
            case ':':
                rep = "\\3a";
                break;
            case ';':
                rep = "\\3b";
                break;
            case '<':
                rep = "\\3c";
                break;
            case '>':
                rep = "\\3e";
                break;
            case '\\':
                rep = "\\\\";
                break;
            case '{':
                rep = "\\7b";
                break;
            case '}':
                rep = "\\7d";
                break;
            default:
                break;
        }
        if (!rep) {
            out.push_back(c);
            continue;
        }
        out += rep;
        // A CSS hexadecimal escape runs on over following hex digits and swallows one whitespace
        // character after it. A separating space therefore goes in before either: a quote followed
        // by "a" gives "\22 a", followed by "z" just "\22z". The doubled backslash is not a
        // hexadecimal escape and needs no separator.
        if (rep[1] != '\\' && i + 1 < s.size() && (isHex(s[i + 1]) || s[i + 1] == ' ' || s[i + 1] == '\t')) {
            out.push_back(' ');
        }
    }
}

// A CSS value outside strings: only plain tokens (colours, lengths, names) pass.
void cssValueFilter(std::string& out, const Value& v) {
    if (v.kind() == Value::Kind::CSS) {
        out += v.text();
        return;
    }
    std::string s = stringify(v);
    // A lowercase copy of the letters, digits and underscores alone, used for the keyword search.
    // Since hyphens and spaces are left out, "-moz-binding" is found as "mozbinding".
    std::string id;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\0':
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
            case '<':
            case '>':
                // One such character rejects the whole value. Nothing has been written to out by
                // then, as the value is appended only at the end.
                out += kFilterFailsafe;
                return;
            case '-':
                // Single hyphens pass, as in "-1px" or "sans-serif"; two in a row do not.
                if (i != 0 && s[i - 1] == '-') {
                    out += kFilterFailsafe;
                    return;
                }
                break;
            default:
                if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
                    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
                }
        }
    }
    if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
        out += kFilterFailsafe;
        return;
    }
    out += s;
}

// URL text for a URL context, before the attribute's own escaping.
std::string urlValue(const Context& c, const Value& v, bool cssString) {
    bool trusted = v.kind() == Value::Kind::URL;
    std::string s = stringify(v);
    if (c.urlPart == UrlPart::None && !trusted && !urlSchemeAllowed(s)) return "#" + std::string(kFilterFailsafe);
    std::string out;
    if (cssString) {
        // A CSS string may hold ordinary text as well as a URL, so it is CSS-escaped and not
        // percent-encoded.
        cssEscape(out, s);
    } else if (c.state == State::Srcset && !trusted) {
        // Commas and spaces separate the candidates of a srcset, so they are encoded to keep the
        // value within one candidate.
        urlProcess(out, s, false);
    } else {
        // "a/b" keeps its slash in the path but becomes "a%2fb" in a query or fragment, unless the
        // value is of kind URL.
        urlProcess(out, s, c.urlPart != UrlPart::QueryOrFrag || trusted);
    }
    return out;
}

}  // namespace escapers

// The states that return directly have done their HTML escaping already; passing them through the
// delimiter step as well would escape twice.
void escapeValue(std::string& out, const Context& c, const Value& v) {
    using namespace escapers;
    std::string inner;
    switch (c.state) {
        case State::Text:
            if (v.kind() == Value::Kind::HTML) {
                out += v.text();
            } else {
                // The temporary string behind the view lives until the end of this full
                // expression, so the view is valid during the call but must not be stored in a
                // variable.
                appendHTMLEscaped(out, v.isText() ? std::string_view(v.text()) : std::string_view(stringify(v)));
            }
            return;
        case State::RCDATA:
            // Even a value of kind HTML is escaped here: markup is not parsed in these elements,
            // and a closing tag in the value would end them.
            appendHTMLEscaped(out, stringify(v));
            return;
        case State::Tag:
        case State::AttrName:
            inner = nameFilter(v);
            break;
        case State::Attr:
            if (c.delim == Delim::SpaceOrTagEnd) {
                nospaceEscape(out, stringify(v));
            } else {
                attrEscape(out, v);
            }
            return;
        case State::URL:
        case State::Srcset:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            inner = urlValue(c, v, false);
            break;
        case State::CSSDqStr:
        case State::CSSSqStr:
            inner = urlValue(c, v, true);
            break;
        case State::JS:
            jsValEscape(inner, v);
            break;
        case State::JSDqStr:
        case State::JSSqStr:
        case State::JSTmplLit:
        case State::JSRegexp: {
            std::string s = stringify(v);
            if (c.state == State::JSRegexp && s.empty()) {
                // An empty value would leave "//", which starts a line comment; "(?:)" is a
                // pattern that matches the empty string.
                inner = "(?:)";
            } else {
                jsStrEscape(inner, s, c.state);
            }
            break;
        }
        case State::CSS:
            cssValueFilter(inner, v);
            break;
        default:
            // AfterName, BeforeValue and Error also end up here and drop the value silently, so a
            // context has to go through nudge before the call.
            return;  // comments: the value is left out
    }
    switch (c.delim) {
        case Delim::None:
            // Script and style element content is not decoded for character references, so the
            // inner escaping has to stand as it is.
            out += inner;
            break;
        case Delim::SpaceOrTagEnd:
            // An empty inner result also turns into the placeholder here.
            nospaceEscape(out, inner);
            break;
        default:
            // Both quote styles share this path. In an event handler the quotes of a JSON string
            // become character references, which the browser decodes before it runs the script.
            appendHTMLEscaped(out, inner);
            break;
    }
}

}  // namespace qv::tmpl
