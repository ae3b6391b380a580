// Strict media-type and disposition reader: the type must be a token (with an optional
// "/token" subtype); any parameter fault discards all parameters but keeps the type.
#include <cctype>

#include "mail/mime/body_detail.hpp"
#include "util/text.hpp"

namespace qv::mail::mime::detail {
namespace {

// '*', '\'' and '%' count as token characters, which lets unquoted RFC 2231 names and values
// through whole.
bool mt_isTokenChar(unsigned char c) {
    if (c <= 0x20 || c >= 0x7f) return false;
    static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
    return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool mt_isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view mt_trimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && mt_isSpace(s[i])) ++i;
    return s.substr(i);
}

// `s` is a copy of the view, so a caller may pass the same variable as input and as *rest, as
// parseMediaType does.
std::string_view mt_consumeToken(std::string_view s, std::string_view* rest) {
    size_t i = 0;
    while (i < s.size() && mt_isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    *rest = s.substr(i);
    return s.substr(0, i);
}

// A token or a quoted string; ok=false when nothing usable is there.
std::string mt_consumeValue(std::string_view s, std::string_view* rest, bool* ok) {
    *ok = false;
    if (s.empty()) return {};
    if (s[0] != '"') {
        // An empty token is a fault, while the quoted form below accepts "" as an empty value.
        std::string_view tok = mt_consumeToken(s, rest);
        *ok = !tok.empty();
        return std::string(tok);
    }
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *rest = s.substr(i + 1);
            *ok = true;
            return out;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string.
        if (c == '\\' && i + 1 < s.size()) c = s[++i];
        out.push_back(c);
    }
    // ok is still false here, so the caller treats the parameter as malformed.
    return {};  // unterminated quoted string
}

// "text" and "text/plain" pass; "text/", "/plain" and "text/plain x" fail.
bool mt_checkType(std::string_view t) {
    std::string_view rest;
    if (mt_consumeToken(t, &rest).empty()) return false;
    if (rest.empty()) return true;
    if (rest[0] != '/') return false;
    std::string_view sub = mt_consumeToken(rest.substr(1), &rest);
    return !sub.empty() && rest.empty();
}

int mt_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> mt_percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two digits must follow the '%': "%4" is refused before s[i + 2] is read.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = mt_hex(s[i + 1]), lo = mt_hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// charset'language'percent-encoded (RFC 2231 section 4).
std::optional<std::string> mt_decode2231(std::string_view v) {
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string_view charset = v.substr(0, q1);
    if (charset.empty()) return std::nullopt;
    // The language between the quotes is skipped: utf-8'en'a%20b gives "a b". An unknown charset
    // yields nullopt, as a bad escape does.
    auto raw = mt_percentDecode(v.substr(q2 + 1));
    if (!raw) return std::nullopt;
    return convertToUTF8(charset, *raw);
}

}  // namespace

MediaType parseMediaType(std::string_view value) {
    MediaType mt;
    size_t semi = value.find(';');
    // Stored before the check, so a type that does not parse still reaches the caller, with typeOk
    // false.
    mt.type = text::toLowerASCII(text::trimSpace(value.substr(0, semi)));
    if (!mt_checkType(mt.type)) return mt;
    mt.typeOk = true;

    // Collected apart from mt, so that an early return leaves mt.params empty and paramsOk false.
    std::map<std::string, std::string> params;
    // base name -> (section key -> value) for RFC 2231 continuations and extended values.
    std::map<std::string, std::map<std::string, std::string>> sections;
    // Keeps the leading ';', since the loop expects one in front of each parameter.
    std::string_view v = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
    while (true) {
        v = mt_trimLeft(v);
        if (v.empty()) break;
        std::string_view rest = v.substr(1);
        bool ok = v[0] == ';';
        std::string key;
        std::string val;
        if (ok) {
            rest = mt_trimLeft(rest);
            key = text::toLowerASCII(mt_consumeToken(rest, &rest));
            rest = mt_trimLeft(rest);
            ok = !key.empty() && !rest.empty() && rest[0] == '=';
        }
        if (ok) {
            rest = mt_trimLeft(rest.substr(1));
            val = mt_consumeValue(rest, &rest, &ok);
        }
        if (!ok) {
            // `v` still holds everything from this ';' on, because it moves forward only after a
            // parameter is accepted. A lone ';' at the end is therefore told apart from a real
            // fault.
            if (text::trimSpace(v) == ";") break;  // trailing semicolon
            return mt;
        }
        std::map<std::string, std::string>* target = &params;
        // "filename*0*" is filed under "filename" with its full key, so the pass below can tell
        // plain sections from encoded ones.
        if (size_t star = key.find('*'); star != std::string::npos) target = &sections[key.substr(0, star)];
        // Repeating a parameter with the same value is accepted.
        auto [it, inserted] = target->emplace(key, val);
        if (!inserted && it->second != val) return mt;  // conflicting duplicate
        v = rest;
    }
    for (auto& [base, pieces] : sections) {
        // The single extended form takes precedence over numbered sections. Decoded, it replaces a
        // plain parameter of the same name; if it does not decode, the plain one stays.
        if (auto it = pieces.find(base + "*"); it != pieces.end()) {
            if (auto dec = mt_decode2231(it->second)) params[base] = *dec;
            continue;
        }
        // Encoded sections are joined as bytes and converted once, so a multi-byte
        // character split across sections survives.
        std::string joined;
        std::string charset;
        bool any = false;
        // Sections are looked up by number because map order would put "x*10" before "x*2". The
        // first missing number ends the value, and later sections are ignored.
        for (int n = 0;; ++n) {
            std::string simple = base + "*" + std::to_string(n);
            if (auto it = pieces.find(simple); it != pieces.end()) {
                joined += it->second;
                any = true;
                continue;
            }
            auto it = pieces.find(simple + "*");
            if (it == pieces.end()) break;
            any = true;
            std::string_view enc = it->second;
            // Section 0 carries the charset'language' prefix. Without both quotes it adds nothing,
            // and the loop goes on to section 1.
            if (n == 0) {
                size_t q1 = enc.find('\'');
                size_t q2 = q1 == std::string_view::npos ? q1 : enc.find('\'', q1 + 1);
                if (q2 == std::string_view::npos) continue;
                charset = std::string(enc.substr(0, q1));
                enc = enc.substr(q2 + 1);
            }
            // A section with a bad escape is left out; the others are still joined.
            if (auto dec = mt_percentDecode(enc)) joined += *dec;
        }
        if (any && !charset.empty()) {
            // With title*0*=utf-8''%E2%82 and title*1*=%AC the joined bytes are E2 82 AC, one euro
            // sign, though neither section is valid alone. If the charset is unknown, the joined
            // bytes stay unconverted.
            if (auto conv = convertToUTF8(charset, joined)) joined = *conv;
        }
        // Replaces a plain parameter of the same name.
        if (any) params[base] = joined;
    }
    // Published last, when no parameter has caused an early return.
    mt.params = std::move(params);
    mt.paramsOk = true;
    return mt;
}

}  // namespace qv::mail::mime::detail
