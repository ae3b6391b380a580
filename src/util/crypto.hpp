// Thin helpers over OpenSSL for the primitives every module needs. Byte strings are
// std::string (not necessarily text). All functions are safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qv::crypto {

// Bytes from the system's cryptographic random source; aborts the process if it fails
// (a server that cannot draw random numbers must not mint tokens).
std::string randomBytes(size_t n);
// n random bytes written as 2n lower-case hex digits.
std::string randomHex(size_t n);

std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// Equality in time that depends only on the lengths, for tokens and keys.
bool constantTimeEquals(std::string_view a, std::string_view b);

Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                           size_t keyLen);

// AES-256-GCM with a 16-byte tag and no associated data.
struct Sealed {
    std::string ciphertext;
    std::string tag;
};
Result<Sealed> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// Error "cipher: message authentication failed" when the tag does not match.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                               std::string_view tag);

}  // namespace qv::crypto
