// Standard base64 (RFC 4648 alphabet, with padding), shared by the message builder and the
// readers of stored attachments.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::mail::outbox {

std::string base64Encode(std::string_view bytes);
// Writes the (bytes.size() + 2) / 3 * 4 characters of base64Encode(bytes) to `out`.
void base64EncodeInto(std::string_view bytes, char* out);
// Strict about the alphabet and the padding; CR and LF are skipped. Errors read
// "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace qv::mail::outbox
