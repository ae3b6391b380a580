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

// The 400 text of a body that did not decode or lacks what the route needs (the kit's
// bodyRefusal in ErrorForm::JSON, chat's error form), where the route names nothing better.
inline constexpr std::string_view kInvalidRequest = "invalid request";

// Lower-cased (ASCII) and trimmed: how the chat routes take the addresses they are given.
std::string normalizeAddress(std::string_view address);

// What a message of `sender` in `conversation` may show of each referenced upload.
chat::AttachmentLookup attachmentLookupFor(std::shared_ptr<sql::Pool> db, std::string sender, int64_t conversation);

}  // namespace qv::web::chatreq
