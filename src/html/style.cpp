#include <array>
#include <vector>

#include "html/detail.hpp"

namespace qv::html::detail {

namespace {

// Tokens that, once escapes, comments and white space are gone, mark a declaration that
// loads something, runs script or lifts the element over the page.
constexpr std::array<std::string_view, 10> kStyleForbidden = {
    "url(",     "image-set(",  "src(",        "image(",         "cross-fade(",
    "element(", "expression(", "javascript:", "position:fixed", "position:absolute",
};
constexpr std::array<std::string_view, 2> kStyleForbiddenProps = {"behavior", "-moz-binding"};

int styleHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool styleIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Past one white space or line break at s[i], if there is one. The browser reads CR LF as one
// line feed before it tokenizes, so an escape that swallows "one white space" swallows both.
size_t styleSkipOneSpace(std::string_view s, size_t i) {
    if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') return i + 2;
    return i < s.size() && styleIsSpace(s[i]) ? i + 1 : i;
}

// Past the escape whose backslash is at s[i]: up to six hex digits and one white space after
// them, an escaped line break, or the one character escaped.
size_t styleEscapeEnd(std::string_view s, size_t i) {
    ++i;
    if (i >= s.size()) return i;
    if (s[i] == '\r') return styleSkipOneSpace(s, i);
    if (styleHexValue(s[i]) < 0) return i + 1;
    for (size_t k = 0; k < 6 && i < s.size() && styleHexValue(s[i]) >= 0; ++k) ++i;
    return styleSkipOneSpace(s, i);
}

// The declaration as the CSS tokenizer sees its characters: escapes decoded, comments and
// white space dropped, ASCII lower-cased. Non-ASCII decoded code points and control
// characters become '?', which matches nothing we look for. Strings are kept with their
// quotes, and "/*" inside one is text, not a comment: cutting there would hide what follows.
std::string styleCanonical(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    char quote = 0;
    while (i < n) {
        char c = s[i];
        if (quote && c != '\\') {
            ++i;
            // An unescaped line break ends a string as well (the tokenizer's bad string).
            if (c == quote || c == '\n' || c == '\r' || c == '\f') quote = 0;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!styleIsSpace(c)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
            continue;
        }
        if (!quote && (c == '"' || c == '\'')) {
            quote = c;
            out += c;
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i >= n) break;
            int h = styleHexValue(s[i]);
            if (h >= 0) {
                uint32_t cp = 0;
                size_t k = 0;
                while (k < 6 && i < n && (h = styleHexValue(s[i])) >= 0) {
                    cp = cp * 16 + static_cast<uint32_t>(h);
                    ++i;
                    ++k;
                }
                i = styleSkipOneSpace(s, i);
                c = (cp > 0 && cp < 0x80) ? static_cast<char>(cp) : '?';
            } else if (s[i] == '\n' || s[i] == '\r' || s[i] == '\f') {
                i = styleSkipOneSpace(s, i);
                continue;
            } else {
                c = s[i++];
            }
        } else {
            ++i;
            if (styleIsSpace(c)) continue;
            // A browser keeps other control characters (NUL as U+FFFD): they split words, so
            // they must not join the letters around them here.
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
}

// The positions that keep an element in the mail's own flow. Anything else, a var() or
// env() that a browser resolves later included, could lift it over the page.
constexpr std::array<std::string_view, 8> kStylePositionAllowed = {
    "static", "relative", "sticky", "inherit", "initial", "unset", "revert", "revert-layer",
};

// Every "position:" that starts a declaration (at the start or after ";") has an allowed value.
bool stylePositionAllowed(std::string_view canon) {
    constexpr std::string_view prop = "position:";
    for (size_t at = canon.find(prop); at != std::string_view::npos; at = canon.find(prop, at + 1)) {
        if (at > 0 && canon[at - 1] != ';') continue;
        std::string_view value = canon.substr(at + prop.size());
        value = value.substr(0, value.find(';'));
        constexpr std::string_view important = "!important";
        if (value.size() >= important.size() && value.substr(value.size() - important.size()) == important)
            value.remove_suffix(important.size());
        bool allowed = false;
        for (auto a : kStylePositionAllowed) allowed = allowed || value == a;
        if (!allowed) return false;
    }
    return true;
}

bool styleHasForbidden(const std::string& canon) {
    if (!stylePositionAllowed(canon)) return true;
    for (auto t : kStyleForbidden)
        if (canon.find(t) != std::string::npos) return true;
    for (auto p : kStyleForbiddenProps)
        if (canon.compare(0, p.size() + 1, std::string(p) + ":") == 0) return true;
    return false;
}

// Declarations split at ";" outside strings, brackets and comments.
std::vector<std::string_view> styleDeclarations(std::string_view v) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0, n = v.size();
    int depth = 0;
    char quote = 0;
    while (i < n) {
        char c = v[i];
        if (quote) {
            if (c == '\\') i = styleEscapeEnd(v, i);
            else {
                // A line break ends a string as it does for the browser's tokenizer (CR and FF
                // are line breaks there too): what follows is a declaration of its own.
                if (c == quote || c == '\n' || c == '\r' || c == '\f') quote = 0;
                ++i;
            }
            continue;
        }
        if (c == '\\') {
            i = styleEscapeEnd(v, i);
            continue;
        }
        if (c == '/' && i + 1 < n && v[i + 1] == '*') {
            size_t end = v.find("*/", i + 2);
            i = end == std::string_view::npos ? n : end + 2;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        else if (c == ';' && depth == 0) {
            out.push_back(v.substr(start, i - start));
            start = i + 1;
        }
        ++i;
    }
    if (start < n) out.push_back(v.substr(start));
    return out;
}

}  // namespace

std::optional<std::string> filterStyle(std::string_view value) {
    std::string kept;
    for (auto decl : styleDeclarations(value)) {
        std::string canon = styleCanonical(decl);
        if (canon.empty() || styleHasForbidden(canon)) continue;
        if (!kept.empty()) kept += ';';
        kept.append(decl);
    }
    // The split can differ from a browser's on broken input; the kept text as a whole must
    // still be clean.
    if (kept.empty() || styleHasForbidden(styleCanonical(kept))) return std::nullopt;
    return kept;
}

}  // namespace qv::html::detail
