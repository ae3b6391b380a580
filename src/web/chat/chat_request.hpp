// How the chat routes read their input (internal to web/chat): JSON bodies capped at
// kChatBodyLimit, typed members, query numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/attachment_refs.hpp"
#include "http/request.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::web::chatreq {

inline constexpr uint64_t kChatBodyLimit = 256 * 1024;

enum class BodyStatus { Ok, TooLarge, Invalid };

// The body as one JSON object with typed members: absent and null take the zero value, any
// other type marks the body undecodable (ok false).
struct Body {
    BodyStatus status = BodyStatus::Invalid;
    nlohmann::json value;
    bool ok = true;

    std::string text(std::string_view name);
    int64_t id(std::string_view name);
    bool flag(std::string_view name);
    std::vector<std::string> texts(std::string_view name);
    // Decoded, an object, every member read so far of its type.
    bool good() const { return status == BodyStatus::Ok && ok; }

private:
    const nlohmann::json* member(std::string_view name) const;
};

Body readBody(const http::Request& r, uint64_t limit = kChatBodyLimit);

// The first value of a query parameter as a decimal 64-bit integer; 0 when missing or malformed.
int64_t queryInt(const http::Request& r, std::string_view name);

// Lower-cased (ASCII) and trimmed: how the chat routes take the addresses they are given.
std::string normalizeAddress(std::string_view address);

// What a message of `sender` in `conversation` may show of each referenced upload.
chat::AttachmentLookup attachmentLookupFor(std::shared_ptr<sql::Pool> db, std::string sender, int64_t conversation);

}  // namespace qv::web::chatreq
