/*
 * Builds the signed tokens with which the senders identify themselves to Apple and Google. Both
 * functions encode header and claims through signingInput, sign that text and append the signature
 * as the third dot-separated part. They differ in algorithm and claims, keep nothing between calls
 * and take the time from the caller.
 */
#include "push/tokens.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace qv::push {

namespace {

// nlohmann::json keeps object members sorted, which is the order both services' tokens use.
std::string signingInput(const nlohmann::json& header, const nlohmann::json& claims) {
    // A trailing newline would become part of the encoded, signed bytes, so it is switched off for
    // both parts.
    return crypto::base64urlEncode(json::encode(header, {.trailingNewline = false})) + "." +
           crypto::base64urlEncode(json::encode(claims, {.trailingNewline = false}));
}

}  // namespace

Result<std::string> MintProviderToken(const crypto::PrivateKey& key, std::string_view keyID, std::string_view teamID,
                                      Time now) {
    const std::string input = signingInput({{"alg", "ES256"}, {"kid", std::string(keyID)}},
                                           {{"iat", toUnixSeconds(now)}, {"iss", std::string(teamID)}});
    // The signature covers exactly the characters that are sent, so `input` must not be built anew
    // or altered after this.
    auto sig = crypto::signES256(key, input);
    if (!sig) return sig.error().wrap("apns: sign");
    return input + "." + crypto::base64urlEncode(*sig);
}

Result<std::string> MintOAuthAssertion(const crypto::PrivateKey& key, std::string_view clientEmail,
                                       std::string_view audience, std::string_view scope, Time now) {
    // The clock value is converted once and serves both claims, so they lie exactly 3600 seconds
    // apart: iat 1000 gives exp 4600.
    const int64_t iat = toUnixSeconds(now);
    const std::string input = signingInput({{"alg", "RS256"}, {"typ", "JWT"}}, {{"aud", std::string(audience)},
                                                                                {"exp", iat + 3600},
                                                                                {"iat", iat},
                                                                                {"iss", std::string(clientEmail)},
                                                                                {"scope", std::string(scope)}});
    auto sig = crypto::signRS256(key, input);
    if (!sig) return sig.error().wrap("fcm: sign jwt");
    return input + "." + crypto::base64urlEncode(*sig);
}

}  // namespace qv::push
