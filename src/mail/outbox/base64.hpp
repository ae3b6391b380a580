// Standard base64 (RFC 4648 alphabet, with padding), shared by the message builder and the
// readers of stored attachments; util/base64 under the names the outbox's callers use.
#pragma once

#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/result.hpp"

namespace qv::mail::outbox {

inline std::string base64Encode(std::string_view bytes) { return base64::encode(bytes); }
// Strict about the alphabet and the padding; CR and LF are skipped, and stray bits in the last
// group let through: stored attachments decode as they always did. Errors read
// "illegal base64 data at input byte N".
inline Result<std::string> base64Decode(std::string_view text) {
    return base64::decode(text, {.skipLineBreaks = true, .canonical = false});
}

}  // namespace qv::mail::outbox
