// Cookies: reading the Cookie header and writing Set-Cookie lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    std::optional<std::chrono::system_clock::time_point> expires;
    // > 0: Max-Age=n; < 0: Max-Age=0 (delete now); 0: no attribute.
    int64_t maxAge = 0;
    bool secure = false;
    bool httpOnly = false;
    SameSite sameSite = SameSite::Default;
};

// Every well-formed name=value pair of the Cookie header values, in order; pairs with an
// invalid name or value are skipped. Double quotes around a value are removed.
std::vector<Cookie> parseCookieHeader(const std::vector<std::string_view>& headerValues);

// The Set-Cookie value; empty when the name is not a valid token. Bytes of the value that
// a cookie cannot carry are dropped, and a value with a space or a comma is quoted.
std::string formatSetCookie(const Cookie& c);

}  // namespace qv::http
