#include "http/media_type.hpp"

#include "http/query.hpp"
#include "http/token.hpp"
#include "util/text.hpp"

namespace qv::http {

namespace {

void skipSpace(std::string_view& s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
    auto tok = s.substr(0, n);
    s.remove_prefix(n);
    return tok;
}

bool takeValue(std::string_view& s, std::string& out) {
    if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        out.clear();
        while (!s.empty()) {
            char c = s.front();
            s.remove_prefix(1);
            if (c == '"') return true;
            if (c == '\\' && !s.empty()) {
                out.push_back(s.front());
                s.remove_prefix(1);
                continue;
            }
            out.push_back(c);
        }
        return false;  // unterminated
    }
    auto tok = takeToken(s);
    if (tok.empty()) return false;
    out.assign(tok);
    return true;
}

// charset'language'percent-encoded
bool decodeExtended(std::string_view v, std::string& out) {
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return false;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    std::string charset = text::toLowerASCII(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return false;
    return decodePath(v.substr(q2 + 1), out);
}

}  // namespace

std::string_view MediaType::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

bool MediaType::hasParam(std::string_view name) const {
    for (const auto& p : params)
        if (p.first == name) return true;
    return false;
}

std::optional<MediaType> parseMediaType(std::string_view value) {
    MediaType mt;
    std::string_view s = value;
    skipSpace(s);
    auto major = takeToken(s);
    if (major.empty()) return std::nullopt;
    std::string type(major);
    if (!s.empty() && s.front() == '/') {
        s.remove_prefix(1);
        auto minor = takeToken(s);
        if (minor.empty()) return std::nullopt;
        type += "/" + std::string(minor);
    }
    mt.type = text::toLowerASCII(type);
    std::vector<std::pair<std::string, std::string>> extended;
    while (true) {
        skipSpace(s);
        if (s.empty()) break;
        if (s.front() != ';') return std::nullopt;
        s.remove_prefix(1);
        skipSpace(s);
        if (s.empty()) break;  // a trailing ";" is tolerated
        std::string name = text::toLowerASCII(takeToken(s));
        if (name.empty()) return std::nullopt;
        skipSpace(s);
        if (s.empty() || s.front() != '=') return std::nullopt;
        s.remove_prefix(1);
        skipSpace(s);
        std::string v;
        if (!takeValue(s, v)) return std::nullopt;
        if (mt.hasParam(name)) return std::nullopt;
        if (name.size() > 1 && name.back() == '*') {
            std::string decoded;
            if (decodeExtended(v, decoded)) extended.emplace_back(name.substr(0, name.size() - 1), std::move(decoded));
        }
        mt.params.emplace_back(std::move(name), std::move(v));
    }
    // An extended value wins over the plain one of the same name.
    for (auto& [name, v] : extended) {
        bool replaced = false;
        for (auto& p : mt.params)
            if (p.first == name) {
                p.second = v;
                replaced = true;
            }
        if (!replaced) mt.params.emplace_back(name, v);
    }
    return mt;
}

}  // namespace qv::http
