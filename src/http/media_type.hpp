// Media type values: "multipart/form-data; boundary=x", "form-data; name=\"f\"".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

struct MediaType {
    std::string type;                                         // lower case
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values decoded

    std::string_view param(std::string_view name) const;
    bool hasParam(std::string_view name) const;
};

// nullopt on a malformed value or a repeated parameter. "name*=utf-8''%C3%A9" values
// (RFC 2231) are decoded for UTF-8 and US-ASCII.
std::optional<MediaType> parseMediaType(std::string_view value);

}  // namespace qv::http
