// How the chat routes read their input (internal to web/chat): JSON bodies capped at
// kChatBodyLimit and read with the request kit, the addresses they are given, and what a
// message may show of its uploads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chat/attachment_refs.hpp"
#include "web/reply.hpp"
#include "web/request_kit.hpp"

namespace qv::sql {
class Pool;
}

namespace qv::web::chatreq {

inline constexpr uint64_t kChatBodyLimit = 256 * 1024;

// The chat error for a body that did not decode: 413 "request body too large" over the limit,
// else 400 with invalidText.
Reply bodyError(const ObjectBody& body, std::string_view invalidText = "invalid request");

// Lower-cased (ASCII) and trimmed: how the chat routes take the addresses they are given.
std::string normalizeAddress(std::string_view address);

// What a message of `sender` in `conversation` may show of each referenced upload.
chat::AttachmentLookup attachmentLookupFor(std::shared_ptr<sql::Pool> db, std::string sender, int64_t conversation);

}  // namespace qv::web::chatreq
