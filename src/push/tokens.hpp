// The two services' signed tokens (JWS compact form, members in alphabetical order, unpadded
// base64url). Pure functions, any thread; signing draws from the system's random source.
#pragma once

#include <string>
#include <string_view>

#include "util/crypto.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::push {

// The Apple provider token: header {"alg":"ES256","kid":<keyID>}, claims {"iat":<now>,"iss":<teamID>},
// signed ES256. Error "apns: sign: …".
Result<std::string> MintProviderToken(const crypto::PrivateKey& key, std::string_view keyID, std::string_view teamID,
                                      Time now);

// The Google OAuth 2.0 JWT bearer assertion: header {"alg":"RS256","typ":"JWT"}, claims
// {"aud","exp" = iat + 3600,"iat","iss","scope"}, signed RS256. Error "fcm: sign jwt: …".
Result<std::string> MintOAuthAssertion(const crypto::PrivateKey& key, std::string_view clientEmail,
                                       std::string_view audience, std::string_view scope, Time now);

}  // namespace qv::push
