#include "web/chat/chat_request.hpp"

#include "util/text.hpp"

namespace qv::web::chatreq {

std::string normalizeAddress(std::string_view address) { return text::toLowerASCII(text::trimSpace(address)); }

}  // namespace qv::web::chatreq
