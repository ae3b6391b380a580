/*
 * Wraps OpenSSL's digests, HMAC, scrypt, AES-GCM and signatures, and draws random bytes from the
 * kernel. Results are raw byte strings unless a function's name says hex. Private keys enter as
 * DER, taken if need be from a PEM block, are sorted by kind, and then pass to the signers, which
 * check that kind before use. The verifiers take a PEM public key instead. OpenSSL objects are
 * freed by smart pointers or by hand on the way out, and expected failures come back as Result
 * errors or false.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/base64.hpp"
#include "util/file_write.hpp"
#include "util/text.hpp"

namespace qv::crypto {

namespace {
// OpenSSL takes bytes as unsigned char pointers. This only changes the pointer's type, so the
// viewed bytes must outlive the call that uses them.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
}  // namespace

// The kernel's generator itself: OpenSSL's would first read its configuration and load its
// providers, a cost the core's start paid for its first token.
std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // getrandom() may give fewer bytes than asked for, so the loop goes on from where the last
    // call stopped. A signal that interrupts it is no failure and the call is made again.
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            fprintf(stderr, "crypto: random source failed\n");
            std::abort();
        }
        got += static_cast<size_t>(r);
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

// Keeps the OpenSSL context type out of the header. The destructor is defaulted below, where State
// is complete, because unique_ptr needs the full type to delete it.
struct Sha256Stream::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : s_(std::make_unique<State>()) {
    if (!s_->ctx || EVP_DigestInit_ex(s_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256Stream::~Sha256Stream() = default;

// How the data is split between calls has no effect: "ab" then "c" gives the digest of "abc".
void Sha256Stream::update(std::string_view data) { EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()); }

std::string Sha256Stream::finishHex() {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(s_->ctx.get(), buf, &len);
    return text::hexEncode(std::string_view(reinterpret_cast<char*>(buf), len));
}

Result<std::string> sha256Hex(const ContentSource& content) {
    Sha256Stream digest;
    // At most 1 MiB is held at a time. Content of 1,500,000 bytes is read as 1,048,576 and then
    // 451,424; empty content gets a one-byte buffer, skips the loop and yields the digest of no
    // data.
    std::string buf(static_cast<size_t>(std::min<uint64_t>(1 << 20, std::max<uint64_t>(content.size, 1))), '\0');
    for (uint64_t off = 0; off < content.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), content.size - off));
        auto got = content.readAt(off, buf.data(), want);
        if (!got) return got.error();
        // A read of nothing before the stated size would leave off where it is and repeat the loop
        // forever, so it is an error. A read that is merely short is fine, since off grows by what
        // really came.
        if (*got == 0) return Error("unexpected end of data");
        digest.update(std::string_view(buf.data(), *got));
        off += *got;
    }
    return digest.finishHex();
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), buf, &len);
    return std::string(reinterpret_cast<char*>(buf), len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
    return text::hexEncode(hmacSha256(key, data));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp compares a single length, so unequal sizes are answered first. That early
    // return shows only that the lengths differ, not where the contents do.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The last limit given to OpenSSL caps the working memory at 64 MiB, and parameters that need more
// fail. The need is roughly 128 * N * r bytes: N = 32768 with r = 8 takes about 32 MiB and fits,
// while N = 65536 with r = 8 goes just over.
Result<std::string> scrypt(std::string_view password, std::string_view salt, uint64_t N, uint64_t r, uint64_t p,
                           size_t keyLen) {
    std::string out(keyLen, '\0');
    if (EVP_PBE_scrypt(password.data(), password.size(), u8(salt), salt.size(), N, r, p, 64ull * 1024 * 1024,
                       reinterpret_cast<unsigned char*>(out.data()), keyLen) != 1)
        return Error("scrypt: derivation failed");
    return out;
}

// The caller picks the nonce and must keep it for aesGcmOpen, as it is not part of Sealed. A nonce
// must not be used twice with the same key, or GCM loses both its secrecy and its authentication.
Result<Sealed> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
    if (key.size() != 32) return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded. Without the middle step OpenSSL would take the nonce to be GCM's default
    // 12 bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
        return Error("cipher: initialisation failed");
    Sealed s;
    // GCM works as a stream cipher, so the ciphertext is exactly as long as the plaintext and the
    // final step adds no bytes to it.
    s.ciphertext.resize(plaintext.size());
    int len = 0;
    if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(s.ciphertext.data()), &len,
                                                u8(plaintext), static_cast<int>(plaintext.size())) != 1)
        return Error("cipher: encryption failed");
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(s.ciphertext.data()) + len, &fin) != 1)
        return Error("cipher: encryption failed");
    // The tag exists only once the final step has run, so it is fetched last.
    s.tag.resize(16);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, s.tag.data()) != 1)
        return Error("cipher: encryption failed");
    return s;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                               std::string_view tag) {
    if (key.size() != 32) return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
    if (nonce.empty()) return Error("cipher: the nonce can't have zero length");
    // The control call below reads 16 bytes from the copy of the tag, so any other length must
    // stop here. It gives the same error as a tag that does not match.
    if (tag.size() != 16) return Error("cipher: message authentication failed");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
        return Error("cipher: initialisation failed");
    std::string out(ciphertext.size(), '\0');
    int len = 0;
    if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                                 u8(ciphertext), static_cast<int>(ciphertext.size())) != 1)
        return Error("cipher: message authentication failed");
    // A copy, because the control call takes a pointer to non-const data.
    std::string t(tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1)
        return Error("cipher: message authentication failed");
    int fin = 0;
    // The tag is checked here, after out already holds the decrypted bytes. They may leave this
    // function only when this step succeeds; returning them earlier would hand out unauthenticated
    // data.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1)
        return Error("cipher: message authentication failed");
    return out;
}

}  // namespace qv::crypto

// ---- private keys and JWS signatures ----

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qv::crypto {

namespace {

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// Takes ownership of raw, so callers must not free it. The kind and curve are settled once here
// and the signers rely on them; a key that is neither RSA nor EC, such as Ed25519, is still
// returned, as Other.
PrivateKey describe(EVP_PKEY* raw) {
    auto k = ownKey(raw);
    if (EVP_PKEY_is_a(raw, "RSA")) return PrivateKey(k, PrivateKey::Kind::RSA, false);
    if (EVP_PKEY_is_a(raw, "EC")) {
        char group[64] = {};
        size_t len = 0;
        // OpenSSL names the P-256 curve "prime256v1". If the group name cannot be read, the key
        // counts as not P-256.
        const bool p256 =
            EVP_PKEY_get_utf8_string_param(raw, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
            std::string_view(group) == "prime256v1";
        return PrivateKey(k, PrivateKey::Kind::EC, p256);
    }
    return PrivateKey(k, PrivateKey::Kind::Other, false);
}

// Decodes DER of one structure ("PrivateKeyInfo" or "type-specific" for PKCS#1 RSA).
EVP_PKEY* decodeDER(std::string_view der, const char* structure, const char* keytype) {
    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr);
    if (!dctx) return nullptr;
    const unsigned char* p = u8(der);
    size_t len = der.size();
    // The decoder lowers len by what it consumed, so a remainder means bytes after the key. A key
    // may already have been made by then, hence the free before null is returned.
    if (OSSL_DECODER_from_data(dctx, &p, &len) != 1 || len != 0) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    OSSL_DECODER_CTX_free(dctx);
    return pkey;
}

// Returns null when the text holds no readable public key. The BIO reads straight from pem without
// copying it.
std::shared_ptr<EVP_PKEY> publicFromPEM(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return k ? ownKey(k) : nullptr;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<std::string> digestSign(EVP_PKEY* key, std::string_view data) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    // The first EVP_DigestSign call has no output buffer and only asks for the largest possible
    // size. An ECDSA signature in DER varies in length, up to 72 bytes for P-256, so the string is
    // cut to the real length after the second call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, u8(data), data.size()) != 1)
        return Error("signing failed");
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(data), data.size()) != 1)
        return Error("signing failed");
    sig.resize(len);
    return sig;
}

bool digestVerify(EVP_PKEY* key, std::string_view data, std::string_view sig) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Compared with 1 exactly, since OpenSSL may answer a failure with a negative number, which
    // would pass as true.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), u8(sig), sig.size(), u8(data), data.size()) == 1;
}

}  // namespace

std::string PrivateKey::publicKeyPEM() const {
    if (!pkey_) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey_.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so it is copied before the BIO is freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

Result<PemBlock> firstPemBlock(std::string_view text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Skips text ahead of the first BEGIN line and allocates the three buffers, which are freed
    // below once copied. The block's header lines are dropped, and nothing is decrypted.
    const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
    BIO_free(bio);
    if (ok != 1) {
        ERR_clear_error();
        return Error("no PEM block");
    }
    PemBlock out{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return out;
}

// Whether the whole of `der` is a PKCS#8 PrivateKeyInfo; the OpenSSL decoders read either
// form whatever structure they are asked for, so the forms are told apart here.
PKCS8_PRIV_KEY_INFO* pkcs8Info(std::string_view der) {
    const unsigned char* p = u8(der);
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    // The parser moves p past what it read. If p stops short of the end, bytes follow the
    // structure and the input is refused. A non-null result belongs to the caller.
    if (info && p != u8(der) + der.size()) {
        PKCS8_PRIV_KEY_INFO_free(info);
        info = nullptr;
    }
    ERR_clear_error();
    return info;
}

Result<PrivateKey> parsePKCS8(std::string_view der) {
    PKCS8_PRIV_KEY_INFO* info = pkcs8Info(der);
    EVP_PKEY* k = info ? EVP_PKCS82PKEY(info) : nullptr;
    // The key does not depend on info, so info is freed whether or not the conversion worked;
    // freeing null does nothing.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!k) {
        ERR_clear_error();
        return Error("malformed PKCS#8 private key");
    }
    return describe(k);
}

Result<PrivateKey> parsePKCS1RSA(std::string_view der) {
    // A PKCS#8 key is refused first, because the decoder below would accept it as well.
    if (PKCS8_PRIV_KEY_INFO* info = pkcs8Info(der)) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return Error("malformed PKCS#1 RSA private key");
    }
    EVP_PKEY* k = decodeDER(der, "type-specific", "RSA");
    if (!k) {
        ERR_clear_error();
        return Error("malformed PKCS#1 RSA private key");
    }
    return describe(k);
}

Result<std::string> signES256(const PrivateKey& key, std::string_view data) {
    if (key.kind() != PrivateKey::Kind::EC || !key.isP256()) return Error("key is not an ECDSA P-256 key");
    auto der = digestSign(key.raw(), data);
    if (!der) return der.error();
    // OpenSSL gives ECDSA signatures as a DER sequence of two integers, while JWS wants r and s
    // side by side at a fixed width. The padding keeps that width: an r of 31 significant bytes
    // gets one leading zero byte, so s still starts at offset 32.
    const unsigned char* p = u8(*der);
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
    if (!sig) return Error("signing failed");
    std::string out(64, '\0');
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    if (!ok) return Error("signing failed");
    return out;
}

Result<std::string> signRS256(const PrivateKey& key, std::string_view data) {
    if (key.kind() != PrivateKey::Kind::RSA) return Error("key is not an RSA key");
    // No padding mode is set, as PKCS#1 v1.5 is OpenSSL's default for RSA keys. The signature
    // needs no rewriting and is as long as the modulus, 256 bytes for a 2048-bit key.
    return digestSign(key.raw(), data);
}

bool verifyES256(std::string_view publicKeyPEM, std::string_view data, std::string_view signature) {
    auto key = publicFromPEM(publicKeyPEM);
    // The size is checked before the two halves are read at offsets 0 and 32.
    if (!key || signature.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The reverse of signES256: the halves become numbers again and are written as DER, the form
    // digestVerify needs. sig now owns both numbers, so freeing it frees them too.
    ECDSA_SIG_set0(sig, BN_bin2bn(u8(signature), 32, nullptr), BN_bin2bn(u8(signature) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (len <= 0) return false;
    const bool ok =
        digestVerify(key.get(), data, std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    ERR_clear_error();
    return ok;
}

bool verifyRS256(std::string_view publicKeyPEM, std::string_view data, std::string_view signature) {
    auto key = publicFromPEM(publicKeyPEM);
    const bool ok = key && digestVerify(key.get(), data, signature);
    // A key that does not parse or a signature that does not match can leave entries in this
    // thread's OpenSSL error queue, where later calls could mistake them for their own.
    ERR_clear_error();
    return ok;
}

}  // namespace qv::crypto
