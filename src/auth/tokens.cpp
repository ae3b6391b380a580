/*
 * Turns an account address into a signed session token and back. Minting fills a Claims value,
 * writes it as JSON and has the jws layer sign it; verification goes the other way, through
 * signature, claim types and time window. SessionCookieTTL, isAppClass and needsRenewal work from
 * claims already decoded and check no signature themselves. The secret and the clock come from the
 * caller, and no state is kept here.
 */
#include "auth/tokens.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/jws.hpp"
#include "http/request.hpp"
#include "util/crypto.hpp"

namespace qv::auth {

namespace {

// JWT NumericDate: an integer or a fraction of seconds; fractions are cut toward zero.
Result<std::optional<int64_t>> tokNumericDate(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    // An absent claim and a null one are the same: no value, so VerifyToken skips the matching
    // time check.
    if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
    if (it->is_number_integer()) return std::optional<int64_t>(it->get<int64_t>());
    if (it->is_number_unsigned()) {
        auto u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return Error(std::string("token has invalid claims: ") + name);
        return std::optional<int64_t>(static_cast<int64_t>(u));
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // Written as a negation so that NaN, which fails both comparisons, is refused too. The
        // bounds lie just inside the int64_t range, which keeps the cast below defined;
        // 1700000000.9 becomes 1700000000.
        if (!(d > -9.2e18 && d < 9.2e18)) return Error(std::string("token has invalid claims: ") + name);
        return std::optional<int64_t>(static_cast<int64_t>(d));
    }
    return Error(std::string("token has invalid claims: ") + name + " is not a number");
}

// Leaves out untouched when the claim is absent or null, so the field keeps its default; only a
// value of another type is an error.
Status tokString(const nlohmann::json& obj, const char* name, std::string& out) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return Status::Ok();
    if (!it->is_string()) return Error(std::string("token has invalid claims: ") + name + " is not a string");
    out = it->get<std::string>();
    return Status::Ok();
}

Result<Claims> tokDecodeClaims(const std::string& payload) {
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Error("token is malformed: could not JSON decode claim");
    Claims c;
    // Pairs each claim name with its field; the first one of a wrong type ends the decoding.
    for (auto [name, field] : {std::pair{"email", &c.Email}, std::pair{"iss", &c.Issuer}, std::pair{"sub", &c.Subject},
                               std::pair{"jti", &c.ID}})
        if (Status st = tokString(j, name, *field); !st) return st.error();
    if (auto it = j.find("pwd"); it != j.end() && !it->is_null()) {
        // Stricter than the dates: 3.0 is a float to the parser and is refused.
        if (!it->is_number_integer()) return Error("token has invalid claims: pwd is not an integer");
        c.PwdEpoch = it->get<int64_t>();
    }
    if (auto it = j.find("aud"); it != j.end() && !it->is_null()) {
        // "aud" may be one string or an array of strings; both end up in the same list.
        if (it->is_string()) {
            c.Audience.push_back(it->get<std::string>());
        } else if (it->is_array()) {
            for (const auto& a : *it) {
                if (!a.is_string()) return Error("token has invalid claims: aud");
                c.Audience.push_back(a.get<std::string>());
            }
        } else {
            return Error("token has invalid claims: aud");
        }
    }
    for (auto [name, field] :
         {std::pair{"exp", &c.ExpiresAt}, std::pair{"nbf", &c.NotBefore}, std::pair{"iat", &c.IssuedAt}}) {
        auto v = tokNumericDate(j, name);
        if (!v) return v.error();
        *field = *v;
    }
    return c;
}

int64_t tokNowSeconds(const Clock& clock) { return toUnixSeconds(clock.now()); }

// Claim times as instants; far-off values are pinned so the microsecond clock cannot overflow.
Time tokInstant(int64_t unix) { return unixSeconds(std::clamp<int64_t>(unix, -100000000000, 100000000000)); }

}  // namespace

// The ordered JSON type keeps insertion order, so equal claims give the same text. Apart from
// email, which is written even when empty, unset claims are left out, and an epoch of 0 counts as
// unset.
std::string encodeClaims(const Claims& c) {
    nlohmann::ordered_json j;
    j["email"] = c.Email;
    if (c.PwdEpoch != 0) j["pwd"] = c.PwdEpoch;
    if (!c.Issuer.empty()) j["iss"] = c.Issuer;
    if (!c.Subject.empty()) j["sub"] = c.Subject;
    // A single audience is written as a plain string, so a one-element array does not keep its
    // form when decoded and encoded again.
    if (c.Audience.size() == 1) j["aud"] = c.Audience.front();
    if (c.Audience.size() > 1) j["aud"] = c.Audience;
    if (c.ExpiresAt) j["exp"] = *c.ExpiresAt;
    if (c.NotBefore) j["nbf"] = *c.NotBefore;
    if (c.IssuedAt) j["iat"] = *c.IssuedAt;
    if (!c.ID.empty()) j["jti"] = c.ID;
    return j.dump();
}

// Any non-empty header value counts; a null request is not an app request.
bool IsAppRequest(const http::Request* r) { return r && !r->headers.get(kAppHeader).empty(); }

Result<std::string> generateToken(std::string_view email, const config::Config& cfg, std::chrono::seconds lifetime,
                                  int64_t pwdEpoch, const Clock& clock) {
    Claims c;
    c.Email = std::string(email);
    c.PwdEpoch = pwdEpoch;
    c.ID = crypto::randomHex(16);  // the random source aborts the process rather than fail
    // One clock reading serves both times, so exp minus iat is exactly the lifetime; isAppClass
    // and needsRenewal depend on that difference.
    const int64_t iat = tokNowSeconds(clock);
    c.IssuedAt = iat;
    c.ExpiresAt = iat + lifetime.count();
    return jws::signHS256(encodeClaims(c), cfg.JWTSecret);
}

Result<std::string> GenerateWebToken(std::string_view email, int64_t pwdEpoch, const config::Config& cfg,
                                     const Clock& clock) {
    return generateToken(email, cfg, std::chrono::seconds(kWebTokenSeconds), pwdEpoch, clock);
}

Result<std::string> GenerateAppToken(std::string_view email, int64_t pwdEpoch, const config::Config& cfg,
                                     const Clock& clock) {
    return generateToken(email, cfg, std::chrono::seconds(kAppTokenSeconds), pwdEpoch, clock);
}

// The signature is checked first, so claims are decoded only from a payload whose MAC matched.
// Revocation and the password epoch are not looked at here; a caller that needs them must compare
// them itself.
Result<Claims> VerifyToken(std::string_view token, const config::Config& cfg, const Clock& clock) {
    if (token.empty()) return Error("token is malformed: token contains an invalid number of segments");
    auto v = jws::verifyHMAC(token, cfg.JWTSecret);
    if (!v) return v.error();
    auto c = tokDecodeClaims(v->payloadJSON);
    if (!c) return c.error();
    const Time now = clock.now();
    // No leeway is given: a token is expired at the very instant of exp, and valid from the very
    // instant of nbf.
    if (c->ExpiresAt && now >= tokInstant(*c->ExpiresAt)) return Error("token has invalid claims: token is expired");
    if (c->NotBefore && now < tokInstant(*c->NotBefore))
        return Error("token has invalid claims: token is not valid yet");
    return c;
}

// Without an expiry the web lifetime is used. Otherwise the time left is cut to whole seconds and
// the grace added: 90.7 seconds left gives 90 plus the grace, and a passed expiry gives the grace
// alone.
int64_t SessionCookieTTL(const Claims* c, const Clock& clock) {
    if (!c || !c->ExpiresAt) return kWebTokenSeconds;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(tokInstant(*c->ExpiresAt) - clock.now()).count();
    if (left < 0) left = 0;
    return left + kCookieGraceSeconds;
}

int64_t CookieMaxAge(std::string_view token, const config::Config& cfg, const Clock& clock) {
    auto c = VerifyToken(token, cfg, clock);
    // A token that does not verify still gets a usable age, the web lifetime without the grace.
    if (!c) return kWebTokenSeconds;
    return SessionCookieTTL(&*c, clock);
}

Result<std::string> ResolveEmail(std::string_view token, const config::Config& cfg, const Clock& clock) {
    if (token.empty()) return Error("no token");
    auto c = VerifyToken(token, cfg, clock);
    if (!c) return c.error();
    return c->Email;
}

// The class is not a claim; it is read from the token's lifetime. Raising kAppTokenSeconds would
// therefore turn app tokens already handed out into web ones.
bool isAppClass(const Claims* c) {
    if (!c || !c->ExpiresAt || !c->IssuedAt) return false;
    return *c->ExpiresAt - *c->IssuedAt >= kAppTokenSeconds;
}

// Only tokens below the app lifetime are renewed, from half of their life on: one issued for 3600
// seconds is due after 1800.
bool needsRenewal(const Claims* c, const Clock& clock) {
    if (!c || !c->ExpiresAt || !c->IssuedAt) return false;
    const int64_t lifetime = *c->ExpiresAt - *c->IssuedAt;
    if (lifetime >= kAppTokenSeconds) return false;
    const auto elapsed = clock.now() - tokInstant(*c->IssuedAt);
    if (elapsed < Time::duration::zero()) return false;  // issued "in the future": clock skew
    // Multiplying before halving keeps half seconds: a lifetime of 5 seconds gives 2500000
    // microseconds, where whole seconds would give 2.
    return elapsed >= std::chrono::microseconds(lifetime * 1000000 / 2);
}

}  // namespace qv::auth
