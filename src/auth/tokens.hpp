// Session tokens: signed JWTs (HS256 under Config::JWTSecret) carried in the authToken cookie.
// Web tokens live 7 days, app tokens (the application shells) 365 days; each carries a random
// jti under which its session row is recorded (auth/sessions.hpp).
//
// Pure functions of their arguments, the clock and the random source: safe from any thread.
// Verification errors are for logs and tests only; callers treat them all alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qv::http {
struct Request;
}

namespace qv::auth {

inline constexpr std::string_view kAuthCookie = "authToken";
inline constexpr std::string_view kAppHeader = "X-QV-App";
inline constexpr int64_t kWebTokenSeconds = 604800;    // 7 days
inline constexpr int64_t kAppTokenSeconds = 31536000;  // 365 days
inline constexpr int64_t kCookieGraceSeconds = 120;    // the cookie outlives its token by this

// The payload, members written in this order; empty ones (and pwd 0) are left out.
struct Claims {
    std::string Email;
    int64_t PwdEpoch = 0;  // "pwd"
    std::string Issuer, Subject;
    std::vector<std::string> Audience;
    std::optional<int64_t> ExpiresAt, NotBefore, IssuedAt;  // Unix seconds
    std::string ID;                                         // "jti": 32 lower-case hex digits on every token we mint
};

std::string encodeClaims(const Claims& c);

// A non-empty X-QV-App header.
bool IsAppRequest(const http::Request* r);

Result<std::string> GenerateWebToken(std::string_view email, int64_t pwdEpoch, const config::Config& cfg,
                                     const Clock& clock = SystemClock::instance());
Result<std::string> GenerateAppToken(std::string_view email, int64_t pwdEpoch, const config::Config& cfg,
                                     const Clock& clock = SystemClock::instance());
// Reads the clock once, so exp - iat is exactly the lifetime.
Result<std::string> generateToken(std::string_view email, const config::Config& cfg, std::chrono::seconds lifetime,
                                  int64_t pwdEpoch, const Clock& clock = SystemClock::instance());

// Signature (HS256/384/512 under JWTSecret; any other alg fails with "unexpected signing
// method: <alg>"), then exp and nbf without leeway (at exp the token is dead).
Result<Claims> VerifyToken(std::string_view token, const config::Config& cfg,
                           const Clock& clock = SystemClock::instance());

// Seconds until exp (never negative, fraction dropped) plus 120; 604800 without claims or exp.
int64_t SessionCookieTTL(const Claims* c, const Clock& clock = SystemClock::instance());
// 604800 for a token that does not verify, else SessionCookieTTL of its claims.
int64_t CookieMaxAge(std::string_view token, const config::Config& cfg, const Clock& clock = SystemClock::instance());
// The token's address; signature and time only. "no token" for an empty text.
Result<std::string> ResolveEmail(std::string_view token, const config::Config& cfg,
                                 const Clock& clock = SystemClock::instance());

// exp - iat of 365 days or more.
bool isAppClass(const Claims* c);
// Below 365 days of lifetime and at least half of it elapsed since iat.
bool needsRenewal(const Claims* c, const Clock& clock = SystemClock::instance());

}  // namespace qv::auth
