// The one JSON encoder of the system. It writes the project's conventions:
//  - '<', '>', '&' as \u003c, \u003e, \u0026 and U+2028/U+2029 escaped;
//  - object members in the order the value holds them: nlohmann::json sorts keys (maps),
//    nlohmann::ordered_json keeps insertion order (records);
//  - numbers as the shortest text that reads back the same, integral floats without ".0";
//  - an optional trailing line feed (the encoder's replies end with one).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qv::json {

struct EncodeOptions {
    bool trailingNewline = true;
    int indent = -1;  // -1: compact; n: members one per line, n spaces per level
};

std::string encode(const nlohmann::json& value, EncodeOptions opts = {});
std::string encode(const nlohmann::ordered_json& value, EncodeOptions opts = {});

// A JSON string literal (with quotes) under the same escaping rules.
std::string quoteString(std::string_view s);

}  // namespace qv::json
