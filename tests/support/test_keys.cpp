/*
 * Generates a new key pair on every call and returns it as PEM text without a passphrase. Each
 * public function pairs an OpenSSL algorithm with an output structure; encode checks the generated
 * key, serialises it and releases it.
 */
#include "support/test_keys.hpp"

#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace qv::testing {

namespace {

std::string encode(EVP_PKEY* key, const char* structure) {
    if (!key) throw std::runtime_error("key generation failed");
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx, &data, &len) != 1) throw std::runtime_error("key encoding failed");
    // OpenSSL allocated the buffer because data was null; it is copied by length, as no
    // terminating zero is promised.
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace

std::string ecPKCS8PEM(const char* curve) {
    return encode(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), "PrivateKeyInfo");
}
std::string rsaPKCS8PEM() { return encode(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), "PrivateKeyInfo"); }
// "type-specific" selects RSA's own PKCS#1 layout instead of the PKCS#8 wrapper.
std::string rsaPKCS1PEM() { return encode(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), "type-specific"); }
std::string ed25519PKCS8PEM() { return encode(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "PrivateKeyInfo"); }

}  // namespace qv::testing
