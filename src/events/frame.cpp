/*
 * Turns a JSON payload into the text of one server-sent event; a payload that fails to encode
 * yields an event with an empty data field.
 */
#include <exception>

#include "events/event.hpp"
#include "util/json.hpp"

namespace qv::events {

bool encodePayload(const nlohmann::json& data, std::string& out) {
    try {
        out = qv::json::encode(data, {.trailingNewline = false});
        return true;
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

std::string frame(std::string_view type, const nlohmann::json& data) {
    std::string payload;
    encodePayload(data, payload);
    std::string out;
    // The 16 covers the fixed text around the two values: 7 + 7 + 2 characters.
    out.reserve(type.size() + payload.size() + 16);
    out.append("event: ").append(type).append("\ndata: ").append(payload).append("\n\n");
    return out;
}

}  // namespace qv::events
