// A small JWS layer (RFC 7515, compact form) for the session tokens: HMAC only. Minting uses
// HS256; verification accepts HS256, HS384 and HS512 under the one key and refuses every
// other "alg", "none" included, before looking at the signature.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::auth::jws {

std::string base64urlEncode(std::string_view bytes);
// Unpadded base64url; padding, white space and other alphabets are refused.
Result<std::string> base64urlDecode(std::string_view text);

// header.payload.signature with the header {"alg":"HS256","typ":"JWT"}; payloadJSON is
// used as given. An empty key is refused.
Result<std::string> signHS256(std::string_view payloadJSON, std::string_view key);

struct Verified {
    std::string alg;
    std::string payloadJSON;  // the decoded payload, not yet parsed
};

// Checks form, algorithm and signature. Errors: "token is malformed: ...",
// "unexpected signing method: <alg>", "signature is invalid".
Result<Verified> verifyHMAC(std::string_view token, std::string_view key);

}  // namespace qv::auth::jws
