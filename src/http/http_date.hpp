// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

std::string formatHTTPDate(std::chrono::system_clock::time_point t);
// The preferred form and the two obsolete ones (RFC 850, asctime); nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view s);

}  // namespace qv::http
