// Splitting text into words at Unicode white space (internal to the function library).
#pragma once

#include <string_view>
#include <vector>

namespace qv::tmpl::detail {

// Length of the white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i);
std::vector<std::string_view> fields(std::string_view s);

}  // namespace qv::tmpl::detail
