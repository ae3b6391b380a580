// The one JSON encoder of the system. It writes the project's conventions:
//  - '<', '>', '&' as \u003c, \u003e, \u0026 and U+2028/U+2029 escaped;
//  - object members in the order the value holds them: nlohmann::json sorts keys (maps),
//    nlohmann::ordered_json keeps insertion order (records);
//  - numbers as the shortest text that reads back the same, integral floats without ".0";
//  - an optional trailing line feed (the encoder's replies end with one).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv::json {

struct EncodeOptions {
    bool trailingNewline = true;
    int indent = -1;  // -1: compact; n: members one per line, n spaces per level
};

std::string encode(const nlohmann::json& value, EncodeOptions opts = {});
std::string encode(const nlohmann::ordered_json& value, EncodeOptions opts = {});

// A JSON string literal (with quotes) under the same escaping rules.
std::string quoteString(std::string_view s);

// Writes compact JSON straight into a string under the same rules, for long lists where building
// a value first costs more than the text. The caller keeps the nesting right: every begin has
// its end and every member a key.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view name);
    Writer& string(std::string_view s);
    Writer& number(int64_t n);
    Writer& boolean(bool b);
    Writer& null();
    // A value already encoded (by encode without its line feed).
    Writer& encoded(std::string_view json);

private:
    void beforeValue();
    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool afterKey_ = false;
};

}  // namespace qv::json
