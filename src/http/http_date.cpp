#include "http/http_date.hpp"

#include <ctime>

namespace qv::http {

std::string formatHTTPDate(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s) {
    static const char* const kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
    std::string text(s);
    for (const char* layout : kLayouts) {
        std::tm tm{};
        const char* end = strptime(text.c_str(), layout, &tm);
        if (!end || *end != '\0') continue;
        std::time_t secs = timegm(&tm);
        if (secs == static_cast<std::time_t>(-1)) continue;
        return std::chrono::system_clock::from_time_t(secs);
    }
    return std::nullopt;
}

}  // namespace qv::http
