// One live event and its wire form on an event stream.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::events {

struct Event {
    std::string Type;     // JSON name "type"
    nlohmann::json Data;  // JSON name "data"; the payloads in use are objects
};

// "event: <type>\ndata: <payload as one line of JSON>\n\n". A payload the encoder cannot write
// gives an empty data line; the frame is still written.
std::string frame(std::string_view type, const nlohmann::json& data);
inline std::string frame(const Event& e) { return frame(e.Type, e.Data); }

// The payload as one line of JSON, or nothing when it cannot be encoded.
bool encodePayload(const nlohmann::json& data, std::string& out);

}  // namespace qv::events
