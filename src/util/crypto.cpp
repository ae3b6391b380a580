#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/text.hpp"

namespace qv::crypto {

namespace {
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}  // namespace

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        fprintf(stderr, "crypto: random source failed\n");
        std::abort();
    }
    return out;
}

std::string randomHex(size_t n) { return text::hexEncode(randomBytes(n)); }

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string sha256Hex(std::string_view data) { return text::hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) { return text::hexEncode(hmacSha256(key, data)); }

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                           size_t keyLen) {
    std::string out(keyLen, '\0');
    if (EVP_PBE_scrypt(password.data(), password.size(), u8(salt), salt.size(), N, r, p, 64ull * 1024 * 1024,
                       reinterpret_cast<unsigned char*>(out.data()), keyLen) != 1)
        return Error("scrypt: derivation failed");
    return out;
}

Result<Sealed> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
    if (key.size() != 32) return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
        return Error("cipher: initialisation failed");
    Sealed s;
    s.ciphertext.resize(plaintext.size());
    int len = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(s.ciphertext.data()), &len, u8(plaintext),
                          static_cast<int>(plaintext.size())) != 1)
        return Error("cipher: encryption failed");
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(s.ciphertext.data()) + len, &fin) != 1)
        return Error("cipher: encryption failed");
    s.tag.resize(16);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()) != 1)
        return Error("cipher: encryption failed");
    return s;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                               std::string_view tag) {
    if (key.size() != 32) return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    if (nonce.empty()) return Error("cipher: the nonce can't have zero length");
    if (tag.size() != 16) return Error("cipher: message authentication failed");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
        return Error("cipher: initialisation failed");
    std::string out(ciphertext.size(), '\0');
    int len = 0;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1)
        return Error("cipher: message authentication failed");
    std::string t(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1)
        return Error("cipher: message authentication failed");
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        return Error("cipher: message authentication failed");
    return out;
}

}  // namespace qv::crypto
