// URL path helpers shared by the router and the file server.
#pragma once

#include <string>
#include <string_view>

namespace qv::http {

// Lexical cleaning: repeated slashes become one, "." elements go, ".." removes the element
// before it (never above the root). An empty result is "." for relative and "/" for
// absolute input; a trailing slash is dropped.
std::string cleanPath(std::string_view p);

// The router's form: always absolute, and a trailing slash of the input is kept.
std::string cleanRequestPath(std::string_view p);

// Percent-escapes every byte a URL path cannot carry as it is (escapePercent: "%" too).
std::string escapePath(std::string_view p, bool escapePercent);

// The last element of a cleaned path ("/" for the root, "." for empty).
std::string baseName(std::string_view p);

}  // namespace qv::http
