// Cookie headers: every input line is one Cookie header value. What the reader keeps must
// survive being written as a Set-Cookie value and read again, and a Set-Cookie value built
// from hostile parts must carry exactly the attributes it was given and no control bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/cookies.hpp"

namespace {

using qv::http::Cookie;

// The views point into the input, so they live only as long as it does. The result is never empty:
// "a\n" gives "a" and "", and empty input gives one empty line.
std::vector<std::string_view> lines(std::string_view in) {
    std::vector<std::string_view> out;
    while (true) {
        size_t nl = in.find('\n');
        out.push_back(in.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        in.remove_prefix(nl + 1);
    }
}

// True for a non-empty name of printable ASCII without space or separators; the unsigned parameter
// makes bytes from 0x80 up fail the upper bound.
bool plainName(std::string_view s) {
    return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) {
        return c <= 0x20 || c >= 0x7f ||
               std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

void checkSetCookie(std::string_view name, std::string_view value, std::string_view path, std::string_view domain,
                    unsigned flags) {
    Cookie c;
    c.name = name;
    c.value = value;
    c.path = path;
    c.domain = domain;
    // Flags 0x1D, for example, give a max age of 3600, httpOnly, secure and SameSite value 1; low
    // bits 0 and 3 both leave the age unset.
    c.maxAge = (flags & 3) == 1 ? 3600 : (flags & 3) == 2 ? -1 : 0;
    c.httpOnly = flags & 4;
    c.secure = flags & 8;
    c.sameSite = static_cast<qv::http::SameSite>((flags >> 4) & 3);
    std::string out = qv::http::formatSetCookie(c);
    QV_FUZZ_CHECK(out.empty() == !plainName(name), out);
    if (out.empty()) return;
    QV_FUZZ_CHECK(std::none_of(out.begin(), out.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }), out);
    // One ';' is expected before each attribute, so a ';' smuggled in through value, path or
    // domain would upset the count.
    size_t attrs = !path.empty() + !domain.empty() + (c.maxAge != 0) + c.httpOnly + c.secure +
                   (c.sameSite != qv::http::SameSite::Default);
    QV_FUZZ_CHECK(static_cast<size_t>(std::count(out.begin(), out.end(), ';')) == attrs, out);
    // Read as a Cookie header, the attributes may come back as further pairs, so only the first
    // name is compared.
    auto back = qv::http::parseCookieHeader({out});
    QV_FUZZ_CHECK(!back.empty() && back.front().name == name, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> values = lines(qv::fuzz::bytes(data, size));
    auto cookies = qv::http::parseCookieHeader(values);
    // A cookie needs at least a name byte and a separator, the last one no separator: "a;b" is 3
    // bytes, at most 2 cookies.
    QV_FUZZ_CHECK(cookies.size() <= size / 2 + 1, "more cookies than the input holds");
    for (const Cookie& c : cookies) {
        QV_FUZZ_CHECK(plainName(c.name), c.name);
        std::string line = qv::http::formatSetCookie(Cookie{.name = c.name, .value = c.value});
        auto again = qv::http::parseCookieHeader({line});
        QV_FUZZ_CHECK(again.size() == 1 && again[0].name == c.name && again[0].value == c.value, line);
    }
    // Pads missing lines with empty views, so the four indexes below are valid.
    values.resize(4);
    // The last input byte doubles as the flags; empty input has none.
    checkSetCookie(values[0], values[1], values[2], values[3], size ? data[size - 1] : 0);
    return 0;
}
