// Thin helpers over OpenSSL for the primitives every module needs. Byte strings are
// std::string (not necessarily text). All functions are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/result.hpp"

struct evp_pkey_st;

namespace qv {
struct ContentSource;
}

namespace qv::crypto {

// Unpadded base64url (RFC 4648 §5), as JWS writes it; padding, white space and other
// alphabets are refused by the decoder.
inline std::string base64urlEncode(std::string_view bytes) { return base64::encode(bytes, base64::kRawUrl); }
inline Result<std::string> base64urlDecode(std::string_view text) {
    return base64::decode(text, {.form = base64::kRawUrl, .canonical = false});
}

// Bytes from the system's cryptographic random source; aborts the process if it fails
// (a server that cannot draw random numbers must not mint tokens).
std::string randomBytes(size_t n);
// n random bytes written as 2n lower-case hex digits.
std::string randomHex(size_t n);

std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

// SHA-256 over data given in pieces (large uploads read from disk). Not thread-safe.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    // The digest as 64 lower-case hex digits; the stream is spent afterwards.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> s_;
};
// The SHA-256 hex of content read in pieces, in one pass; a read error as it is.
Result<std::string> sha256Hex(const ContentSource& content);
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

// Private keys for signing tokens. A key is immutable once parsed and may be shared between
// threads.
class PrivateKey {
public:
    enum class Kind { EC, RSA, Other };
    Kind kind() const { return kind_; }
    // An EC key on the P-256 curve (what ES256 signs with).
    bool isP256() const { return p256_; }
    bool empty() const { return !pkey_; }
    // The public half as a PEM "PUBLIC KEY" block, for verifiers.
    std::string publicKeyPEM() const;
    evp_pkey_st* raw() const { return pkey_.get(); }

    PrivateKey() = default;
    PrivateKey(std::shared_ptr<evp_pkey_st> pkey, Kind kind, bool p256)
        : pkey_(std::move(pkey)), kind_(kind), p256_(p256) {}

private:
    std::shared_ptr<evp_pkey_st> pkey_;
    Kind kind_ = Kind::Other;
    bool p256_ = false;
};

struct PemBlock {
    std::string type;  // "PRIVATE KEY", "RSA PRIVATE KEY", …
    std::string der;   // the decoded bytes
};
// The first PEM block of `text`; error "no PEM block" when there is none that decodes.
Result<PemBlock> firstPemBlock(std::string_view text);
// DER PKCS#8 PrivateKeyInfo (any algorithm; see kind()). Error "malformed PKCS#8 private key".
Result<PrivateKey> parsePKCS8(std::string_view der);
// DER PKCS#1 RSAPrivateKey. Error "malformed PKCS#1 RSA private key".
Result<PrivateKey> parsePKCS1RSA(std::string_view der);

// ES256 (JWS): ECDSA P-256 over SHA-256 with a fresh random nonce, written as r and s, each
// 32 big-endian bytes, 64 bytes in all. Errors: a key that is not P-256, a signing failure.
Result<std::string> signES256(const PrivateKey& key, std::string_view data);
// RS256 (JWS): RSASSA-PKCS1-v1_5 over SHA-256. Error for a key that is not RSA.
Result<std::string> signRS256(const PrivateKey& key, std::string_view data);

// Verifiers for the same two forms against a PEM public key (SubjectPublicKeyInfo); false for
// any malformed input.
bool verifyES256(std::string_view publicKeyPEM, std::string_view data, std::string_view signature);
bool verifyRS256(std::string_view publicKeyPEM, std::string_view data, std::string_view signature);

}  // namespace qv::crypto
