// The style filter on any declaration list. What it keeps is read again the way a browser's
// CSS tokenizer reads it (strings and comments apart, escapes decoded, independently of the
// filter's own reading): no function that loads or runs anything, no url anywhere, and a
// position only of the kinds that stay in the mail's flow. Filtering the kept text again
// changes nothing, and it never grows.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "html/detail.hpp"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isHex(char c) { return hexValue(c) >= 0; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

struct Token {
    enum Kind { Ident, Function, String, Delim } kind;
    std::string text;  // lower-cased, escapes decoded (non-ASCII code points as '?')
};

// One escape after the backslash at s[i-1]; advances i.
char readEscape(std::string_view s, size_t& i) {
    if (i >= s.size()) return '?';
    if (isHex(s[i])) {
        unsigned cp = 0;
        for (int k = 0; k < 6 && i < s.size() && isHex(s[i]); ++k, ++i)
            cp = cp * 16 + static_cast<unsigned>(hexValue(s[i]));
        if (i < s.size() && isSpace(s[i])) ++i;
        return cp > 0 && cp < 0x80 ? static_cast<char>(cp) : '?';
    }
    return s[i++];
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The input stream as the tokenizer sees it: CR LF, CR and FF are one line feed.
std::string preprocess(std::string_view in) {
    std::string s;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
        s += in[i] == '\r' || in[i] == '\f' ? '\n' : in[i];
    }
    return s;
}

std::vector<Token> tokenize(std::string_view raw) {
    const std::string s = preprocess(raw);
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (c == '"' || c == '\'') {
            Token t{Token::String, ""};
            for (++i; i < s.size() && s[i] != c && s[i] != '\n' && s[i] != '\r' && s[i] != '\f';) {
                if (s[i] == '\\') {
                    ++i;
                    if (i < s.size() && (s[i] == '\n' || s[i] == '\r' || s[i] == '\f')) ++i;
                    else t.text += lowerASCII(readEscape(s, i));
                } else {
                    t.text += lowerASCII(s[i++]);
                }
            }
            if (i < s.size() && s[i] == c) ++i;
            out.push_back(std::move(t));
        } else if (isNameChar(c) || (c == '\\' && i + 1 < s.size() && s[i + 1] != '\n')) {
            Token t{Token::Ident, ""};
            while (i < s.size() && (isNameChar(s[i]) || (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n'))) {
                if (s[i] == '\\') {
                    ++i;
                    t.text += lowerASCII(readEscape(s, i));
                } else {
                    t.text += lowerASCII(s[i++]);
                }
            }
            if (i < s.size() && s[i] == '(') {
                t.kind = Token::Function;
                ++i;
            }
            out.push_back(std::move(t));
        } else if (isSpace(c)) {
            ++i;
        } else {
            out.push_back({Token::Delim, std::string(1, c)});
            ++i;
        }
    }
    return out;
}

// A string's text can be ";" or ":" too; only the delimiter itself counts.
bool isDelim(const Token& t, std::string_view d) { return t.kind == Token::Delim && t.text == d; }
bool isSemicolon(const Token& t) { return isDelim(t, ";"); }

void checkKept(const std::string& kept) {
    static const std::vector<std::string> kBadFunctions = {"url",   "image-set",  "-webkit-image-set", "src",
                                                           "image", "cross-fade", "element",           "expression"};
    const auto tokens = tokenize(kept);
    int depth = 0;  // inside a function or a bracket, ";" ends no declaration
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        const int depthBefore = depth;
        const bool delim = t.kind == Token::Delim;
        if (t.kind == Token::Function || (delim && (t.text == "(" || t.text == "[" || t.text == "{"))) ++depth;
        else if (delim && (t.text == ")" || t.text == "]" || t.text == "}") && depth > 0) --depth;
        if (t.kind == Token::Function)
            for (const auto& bad : kBadFunctions) QV_FUZZ_CHECK(t.text != bad, t.text + "( kept in: " + kept);
        QV_FUZZ_CHECK(t.text.find("javascript:") == std::string::npos, kept);
        // A property is the name at a declaration's start, then ':'.
        const bool atStart = depthBefore == 0 && (i == 0 || isSemicolon(tokens[i - 1]));
        if (t.kind == Token::Ident && (t.text == "behavior" || t.text == "-moz-binding")) {
            const bool declared = atStart && i + 1 < tokens.size() && isDelim(tokens[i + 1], ":");
            QV_FUZZ_CHECK(!declared, t.text + " kept in: " + kept);
        }
        if (t.kind == Token::Ident && t.text == "position" && atStart && i + 1 < tokens.size() &&
            isDelim(tokens[i + 1], ":")) {
            // The value's tokens up to the declaration's end, without a trailing !important.
            std::vector<const Token*> value;
            for (size_t k = i + 2; k < tokens.size() && !isSemicolon(tokens[k]); ++k) value.push_back(&tokens[k]);
            if (value.size() >= 2 && isDelim(*value[value.size() - 2], "!") && value.back()->kind == Token::Ident &&
                value.back()->text == "important")
                value.resize(value.size() - 2);
            QV_FUZZ_CHECK(!value.empty(), "position without a value kept in: " + kept);
            if (value.size() == 1) {
                const Token& v = *value[0];
                const bool inFlow =
                    v.kind == Token::Ident &&
                    (v.text == "static" || v.text == "relative" || v.text == "sticky" || v.text == "inherit" ||
                     v.text == "initial" || v.text == "unset" || v.text == "revert" || v.text == "revert-layer");
                QV_FUZZ_CHECK(inFlow, "position " + v.text + " kept in: " + kept);
            } else {
                // Several plain tokens make a declaration the browser drops; a function (var(),
                // env()) would be resolved later, so none may be kept there.
                for (const Token* v : value)
                    QV_FUZZ_CHECK(v->kind != Token::Function, "position with " + v->text + "( kept in: " + kept);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = qv::fuzz::bytes(data, size);
    std::optional<std::string> kept = qv::html::detail::filterStyle(in);
    if (!kept) return 0;
    QV_FUZZ_CHECK(!kept->empty(), "an empty kept style");
    QV_FUZZ_CHECK(kept->size() <= in.size(), "the kept style grew");
    checkKept(*kept);
    std::optional<std::string> again = qv::html::detail::filterStyle(*kept);
    QV_FUZZ_CHECK(again && *again == *kept, "filtering the kept style again changed it: " + *kept);
    return 0;
}
