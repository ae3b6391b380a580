/*
 * Builds and checks compact HMAC-signed tokens. Signing joins the encoded header and payload with
 * a dot, computes the MAC of that text and appends it; verifying cuts the token at its dots, picks
 * the digest from the header and recomputes the MAC over the text as received. No state is kept
 * between calls.
 */
#include "auth/jws.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <nlohmann/json.hpp>

#include "util/crypto.hpp"

namespace qv::auth::jws {

namespace {

// Exact, case-sensitive match. Null covers everything else, including the empty name verifyHMAC
// passes when "alg" is absent or not a string.
const EVP_MD* jwsDigestFor(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

// Returns raw bytes, not text: the buffer fits the largest digest and HMAC sets len to the real
// size, 32 for SHA-256.
std::string jwsHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

std::string base64urlEncode(std::string_view in) { return crypto::base64urlEncode(in); }

Result<std::string> base64urlDecode(std::string_view in) { return crypto::base64urlDecode(in); }

Result<std::string> signHS256(std::string_view payloadJSON, std::string_view key) {
    if (key.empty()) return Error("signing key is empty");
    std::string input = base64urlEncode(R"({"alg":"HS256","typ":"JWT"})");
    input += '.';
    input += base64urlEncode(payloadJSON);
    // Signed before the second dot is added, the same span verifyHMAC recomputes.
    std::string sig = base64urlEncode(jwsHmac(EVP_sha256(), key, input));
    input += '.';
    input += sig;
    return input;
}

Result<Verified> verifyHMAC(std::string_view token, std::string_view key) {
    size_t d1 = token.find('.');
    // A missing first dot is passed on as npos; npos + 1 would wrap to 0 and search from the start
    // again.
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    // "a.b" stops at d2 and "a.b.c.d" at the third search; "a..c" passes with an empty payload
    // segment.
    if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
        token.find('.', d2 + 1) != std::string_view::npos)
        return Error("token is malformed: token contains an invalid number of segments");

    auto header = base64urlDecode(token.substr(0, d1));
    if (!header) return Error("token is malformed: could not base64 decode header");
    // With exceptions off, bad JSON gives a discarded value instead of a throw.
    auto h = nlohmann::json::parse(*header, nullptr, false);
    if (h.is_discarded() || !h.is_object()) return Error("token is malformed: could not JSON decode header");
    std::string alg;
    if (auto it = h.find("alg"); it != h.end() && it->is_string()) alg = it->get<std::string>();

    const EVP_MD* md = jwsDigestFor(alg);
    if (!md) return Error("unexpected signing method: " + alg);
    if (key.empty()) return Error("signature is invalid");

    auto payload = base64urlDecode(token.substr(d1 + 1, d2 - d1 - 1));
    if (!payload) return Error("token is malformed: could not base64 decode claim");
    auto sig = base64urlDecode(token.substr(d2 + 1));
    if (!sig) return Error("token is malformed: could not base64 decode signature");

    if (!crypto::constantTimeEquals(*sig, jwsHmac(md, key, token.substr(0, d2)))) return Error("signature is invalid");
    return Verified{alg, std::move(*payload)};
}

}  // namespace qv::auth::jws
