#include "web/chat/chat_request.hpp"

#include "util/text.hpp"
#include "web/chat/chat_handler.hpp"

namespace qv::web::chatreq {

Reply bodyError(const ObjectBody& body, std::string_view invalidText) {
    if (body.status == BodyRead::TooLarge) return chatErr(413, "request body too large");
    return chatErr(400, invalidText);
}

std::string normalizeAddress(std::string_view address) { return text::toLowerASCII(text::trimSpace(address)); }

}  // namespace qv::web::chatreq
