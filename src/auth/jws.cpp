#include "auth/jws.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <nlohmann/json.hpp>

#include "util/crypto.hpp"

namespace qv::auth::jws {

namespace {

constexpr std::string_view kB64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int jwsB64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

const EVP_MD* jwsDigestFor(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

std::string jwsHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out.data(), &len);
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

std::string base64urlEncode(std::string_view in) {
    std::string out;
    out.reserve((in.size() * 4 + 2) / 3);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kB64UrlAlphabet[(v >> 18) & 63];
        out += kB64UrlAlphabet[(v >> 12) & 63];
        out += kB64UrlAlphabet[(v >> 6) & 63];
        out += kB64UrlAlphabet[v & 63];
    }
    if (size_t rest = in.size() - i; rest == 1) {
        uint32_t v = byte(i) << 16;
        out += kB64UrlAlphabet[(v >> 18) & 63];
        out += kB64UrlAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kB64UrlAlphabet[(v >> 18) & 63];
        out += kB64UrlAlphabet[(v >> 12) & 63];
        out += kB64UrlAlphabet[(v >> 6) & 63];
    }
    return out;
}

Result<std::string> base64urlDecode(std::string_view in) {
    if (in.size() % 4 == 1) return Error("illegal base64 data: bad length");
    std::string out;
    out.reserve(in.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = jwsB64Value(c);
        if (v < 0) return Error("illegal base64 data");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

Result<std::string> signHS256(std::string_view payloadJSON, std::string_view key) {
    if (key.empty()) return Error("signing key is empty");
    std::string input = base64urlEncode(R"({"alg":"HS256","typ":"JWT"})");
    input += '.';
    input += base64urlEncode(payloadJSON);
    std::string sig = base64urlEncode(jwsHmac(EVP_sha256(), key, input));
    input += '.';
    input += sig;
    return input;
}

Result<Verified> verifyHMAC(std::string_view token, std::string_view key) {
    size_t d1 = token.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return Error("token is malformed: token contains an invalid number of segments");

    auto header = base64urlDecode(token.substr(0, d1));
    if (!header) return Error("token is malformed: could not base64 decode header");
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
