/*
 * Turns Cookie header values into name and value pairs, and a cookie back into one Set-Cookie
 * value. Both directions share one byte test, but react differently: parsing skips a pair with a
 * bad byte, while formatting drops the byte and keeps the rest.
 */
#include "http/cookies.hpp"

#include "http/http_date.hpp"
#include "http/token.hpp"
#include "util/text.hpp"

namespace qv::http {

namespace {
// RFC 6265 cookie-octet, plus space and comma which browsers send in practice.
bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

bool parseCookieValue(std::string_view raw, std::string& out) {
    // The length test stops a lone quote from counting as both ends; it then fails the byte test.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    for (unsigned char c : raw)
        if (!isCookieValueByte(c)) return false;
    out.assign(raw);
    return true;
}
}  // namespace

std::vector<Cookie> parseCookieHeader(const std::vector<std::string_view>& headerValues) {
    std::vector<Cookie> out;
    for (std::string_view line : headerValues) {
        while (!line.empty()) {
            size_t semi = line.find(';');
            std::string_view part = trimSpaceTab(line.substr(0, semi));
            // The line advances before any continue below, or a skipped pair would loop forever.
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            if (part.empty()) continue;
            size_t eq = part.find('=');
            std::string_view name = trimSpaceTab(part.substr(0, eq));
            // Only the first "=" splits, so "a=b=c" has the value "b=c". A part without one is a
            // name with an empty value.
            std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            if (!isToken(name)) continue;
            Cookie c;
            if (!parseCookieValue(raw, c.value)) continue;
            c.name.assign(name);
            out.push_back(std::move(c));
        }
    }
    return out;
}

std::string formatSetCookie(const Cookie& c) {
    if (!isToken(c.name)) return {};
    std::string value;
    for (unsigned char ch : c.value)
        if (isCookieValueByte(ch)) value.push_back(static_cast<char>(ch));
    // Quotes go on after the filter, which would have removed them. parseCookieValue() strips them
    // again.
    if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";

    std::string out = c.name + "=" + value;
    // Without semicolons and control bytes, a path or domain cannot start another attribute or
    // header line.
    auto safe = [](std::string_view s) {
        std::string r;
        for (unsigned char ch : s)
            if (ch >= 0x20 && ch < 0x7f && ch != ';') r.push_back(static_cast<char>(ch));
        return r;
    };
    if (!c.path.empty()) out += "; Path=" + safe(c.path);
    if (!c.domain.empty()) out += "; Domain=" + safe(c.domain);
    if (c.expires) out += "; Expires=" + formatHTTPDate(*c.expires);
    if (c.maxAge > 0) out += "; Max-Age=" + std::to_string(c.maxAge);
    else if (c.maxAge < 0) out += "; Max-Age=0";
    if (c.httpOnly) out += "; HttpOnly";
    if (c.secure) out += "; Secure";
    switch (c.sameSite) {
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
        case SameSite::Default:
            break;
    }
    return out;
}

}  // namespace qv::http
