/*
 * Wraps handlers in checks that settle who the caller is before the handler runs. The session
 * guard goes from cookie to verified claims, then to the store's facts about session and account,
 * may hand out a replacement token, records the caller and last applies a delegation. The API-key
 * guard records a caller the same way from a key. Both answer 503 when the store fails, apart from
 * the 401 for bad credentials. Streams repeat the session check through CheckSession, which shares
 * the cached facts with the guard.
 */
#include "auth/guards.hpp"

#include "auth/api_keys.hpp"
#include "auth/sessions.hpp"
#include "http/cookies.hpp"
#include "http/reply.hpp"
#include "sql/errors.hpp"
#include "store/accounts.hpp"
#include "store/generation.hpp"
#include "store/handle.hpp"
#include "util/generation_lru.hpp"
#include "util/log.hpp"
#include "util/require.hpp"
#include "util/text.hpp"

namespace qv::auth {

namespace {

constexpr std::string_view kNotAuthenticatedBody = R"({"error":"Not authenticated"})";
constexpr std::string_view kAPIKeyRequiredBody =
    R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
constexpr std::string_view kAPIKeyInvalidBody = R"({"error":"Invalid or revoked API key"})";
constexpr std::string_view kUnavailableBody = R"({"error":"Service temporarily unavailable"})";

// A lookup that found nothing without failing has no error, and is logged as "<nil>".
std::string guardErrText(const Error* e) { return e ? e->message : "<nil>"; }

void guardWriteRaw(http::ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body);
}

// Renewal or promotion: a fresh token for the same account, recorded before it is handed out.
// Any failure keeps the presented token and cookie as they are.
void guardIssueReplacement(sql::Pool& db, const std::string& email, bool app, const config::Config& cfg,
                           const Clock& clock, http::ResponseWriter& w) {
    auto epoch = store::PasswordEpoch(db, email);
    if (!epoch) return;  // minting at a guessed epoch would only make a dead token
    auto token = app ? GenerateAppToken(email, *epoch, cfg, clock) : GenerateWebToken(email, *epoch, cfg, clock);
    if (!token) return;
    if (app) log::printf("[auth] {}: app shell on web-class token — promoting to app session", email);
    // Verifying the new token is how its ID is learned, which the session's row needs.
    auto fresh = VerifyToken(*token, cfg, clock);
    if (!fresh) return;
    // A token without its row could not be revoked: hand it out only once it is recorded.
    if (!RecordSession(db, fresh->ID, email, app ? kClassApp : kClassWeb)) return;
    setSessionCookie(w, *token, cfg, clock);
}

// What the store says of a session: whether it was revoked, and its account's password epoch
// and role. Kept at the store's generation, which any revocation, sign-out, password change or
// removed account moves (by this process or another one sharing the store file): a page and
// its fragments then cost the guard no reads until the next write, and a refusal is at once.
struct SessionFacts {
    bool revoked = false;
    bool account = false;  // the account still exists
    int64_t pwdEpoch = 0;  // 0 without an account
    bool isAdmin = false;
};

// One cache of 1024 entries for the process, built at first use and shared by the session guards
// and CheckSession.
util::GenerationLru<SessionFacts>& sessionFactsCache() {
    static util::GenerationLru<SessionFacts> cache(1024);
    return cache;
}

// Errors are store failures, with the text the guard logs.
Result<SessionFacts> readSessionFacts(sql::Pool& db, const Claims& claims) {
    // Read before the facts, and the order matters: if a write lands during the reads below, the
    // entry is filed under the older generation and later lookups miss it. Read afterwards, stale
    // facts could pass as current. Without a generation the cache is neither read nor filled.
    const std::optional<uint64_t> generation = store::CacheGeneration(db);
    std::string key;
    if (generation) {
        // The facts concern both an account and one session, so the key needs both: two sessions
        // of one account can differ in being revoked.
        key = store::CacheKey(db, claims.Email, claims.ID);
        if (auto kept = sessionFactsCache().find(key, *generation)) return *kept;
    }
    SessionFacts facts;
    if (!claims.ID.empty()) {
        auto revoked = SessionRevoked(db, claims.ID);
        if (!revoked) return revoked.error();
        facts.revoked = *revoked;
    }
    // A revoked session is refused before its account matters, so the second read is skipped and
    // the account fields keep their defaults.
    if (!facts.revoked) {
        // The account's row answers both the password epoch and whether the account is there.
        auto user = store::GetUser(db, claims.Email);
        if (!user) return user.error();
        // With no such user the defaults stay: no account, epoch 0, not an administrator.
        if (*user) facts = SessionFacts{false, true, (*user)->PwdEpoch, (*user)->IsAdmin};
    }
    if (generation) sessionFactsCache().put(key, *generation, facts);
    return facts;
}

// The callable that Auth returns. Its call operator is const and keeps what it learns in locals or
// in the request, so concurrent requests can share one instance.
struct SessionGuard {
    GuardEnv env;
    http::Handler inner;
    DelegatedUse use;

    // Runs the checks in order and ends at the first refusal; inner is reached only after the last
    // one. Bad credentials lead to a sign-in answer, a failing store to 503.
    void operator()(http::Request& r, http::ResponseWriter& w) const {
        const config::Config& cfg = *env.cfg;
        const Clock& clock = *env.clock;

        auto cookie = r.cookie(kAuthCookie);
        if (!cookie) return rejectUnauthenticated(r, w);
        auto claims = VerifyToken(*cookie, cfg, clock);
        if (!claims) {
            setClearingCookie(w, cfg);
            return rejectUnauthenticated(r, w);
        }
        const std::string& email = claims->Email;
        // Holding the shared pointer keeps this pool alive until the request is done.
        const std::shared_ptr<sql::Pool> pool = env.store->pool();

        auto facts = readSessionFacts(*pool, *claims);
        // The cookie is left alone here, so a store outage does not sign anyone out.
        if (!facts) {
            log::printf("[auth] {}: session check failed: {}", email, facts.error().message);
            return rejectUnavailable(w);
        }
        if (facts->revoked) {
            // Only the first 8 characters of the session ID go to the log.
            log::printf("[auth] {}: session {} revoked — rejecting", email, claims->ID.substr(0, 8));
            setClearingCookie(w, cfg);
            return rejectUnauthenticated(r, w);
        }
        // A missing account reads as epoch 0 until its refusal below.
        if (claims->PwdEpoch < facts->pwdEpoch) {
            // A token minted at epoch 3 is refused once the account stands at 4; an equal epoch
            // passes.
            log::printf("[auth] {}: token pwd_epoch={} < account {} — password changed, session revoked", email,
                        claims->PwdEpoch, facts->pwdEpoch);
            setClearingCookie(w, cfg);
            return rejectUnauthenticated(r, w);
        }

        // A head check is followed by the whole request, which renews: one new token, not two.
        if (!r.headOnly) {
            // Promotion is tried first and excludes renewal, so a request issues at most one
            // replacement. The renewal branch asks for a web-class token. Whatever the outcome,
            // this request goes on with the claims already verified.
            if (IsAppRequest(&r) && !isAppClass(&*claims)) guardIssueReplacement(*pool, email, true, cfg, clock, w);
            else if (needsRenewal(&*claims, clock)) guardIssueReplacement(*pool, email, false, cfg, clock, w);
        }
        if (!facts->account) return rejectUnauthenticated(r, w);

        // Must come before setDelegation, which builds on this entry to keep the session's address
        // and administrator flag.
        setCaller(r, email, email, facts->isAdmin);
        // On a route without delegated use an ?email= is not looked up here, and the request acts
        // for the caller.
        if (use != DelegatedUse::None) {
            auto d = resolveDelegation(r, email, env.delegations);
            if (!d) return rejectUnavailable(w);
            // An empty result is no refusal: the request goes on as the caller's own. Handlers
            // that change data need requireDelegatedRight to catch a named account that granted
            // nothing.
            if (*d) {
                const std::string_view right = rightName(use);
                // Checked before the acting account is switched. A delegation lacking the right
                // ends in 403 rather than falling back to the caller's own data.
                if (!(*d)->has(right)) return rejectDelegation(w, right);
                setDelegation(r, std::move(**d));
            }
        }
        inner(r, w);
    }
};

}  // namespace

// The views point at string literals, so a guard may keep one for its whole life.
std::string_view rightName(DelegatedUse use) {
    switch (use) {
        case DelegatedUse::Read:
            return "read";
        case DelegatedUse::Edit:
            return "edit";
        case DelegatedUse::Send:
            return "send";
        case DelegatedUse::None:
            break;
    }
    return "";
}

// Answers with an empty optional rather than an error, since an error would turn into a 503.
DelegationLookup noDelegations() {
    return [](const std::string&, const std::string&) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
    };
}

// Clock and configuration are checked once at assembly because the guard dereferences them on each
// request without a test.
http::Handler Auth(const GuardEnv& env, http::Handler inner, DelegatedUse use) {
    util::required(env.clock, "the session guard's clock");
    util::required(env.cfg, "the session guard's configuration");
    return SessionGuard{env, std::move(inner), use};
}

http::Handler APIKeyAuth(std::shared_ptr<store::Handle> store, http::Handler inner) {
    return [store = std::move(store), inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        const std::string key = extractAPIKey(r);
        if (key.empty()) return guardWriteRaw(w, 401, kAPIKeyRequiredBody);
        auto k = ResolveAPIKey(*store->pool(), key);
        if (!k) {
            // Only a missing or revoked key earns a 401. Other errors give 503, so a client is not
            // told that a good key is invalid.
            if (k.error().is(sql::kNoRows)) return guardWriteRaw(w, 401, kAPIKeyInvalidBody);
            log::printf("[auth] api key check failed: {}", k.error().message);
            return rejectUnavailable(w);
        }
        // The owner is both acting and session account. The administrator flag stays false even
        // for an administrator's key.
        setCaller(r, k->Email, k->Email, false);
        inner(r, w);
    };
}

http::Handler requirePost(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& r, http::ResponseWriter& w) {
        if (r.method == "POST") return inner(r, w);
        w.header().set("Allow", "POST");
        http::writeError(w, 405, R"({"error":"Method not allowed"})");
    };
}

http::Handler requireDelegatedRight(http::Handler inner, DelegatedUse right) {
    return [inner = std::move(inner), right = rightName(right)](http::Request& r, http::ResponseWriter& w) {
        const std::string named(r.query().get("email"));
        // Example: caller A sends ?email=B and B granted nothing. The session guard left no
        // delegation, B is not A, so the request is refused instead of changing A's data.
        const bool undelegated = !GetDelegation(r) && !named.empty() && named != GetSessionEmail(r);
        // Both tests are needed: HasDelegationPerm is true when there is no delegation, so alone
        // it would let the undelegated case through.
        if (undelegated || !HasDelegationPerm(r, right)) return rejectDelegation(w, right);
        inner(r, w);
    };
}

// The fragment test comes first, so a fragment request under /api/ gets the redirect header rather
// than the JSON body.
void rejectUnauthenticated(const http::Request& r, http::ResponseWriter& w) {
    if (r.headers.get("HX-Request") == "true") {
        w.header().set("HX-Redirect", "/login");
        w.writeHeader(401);
        return;
    }
    if (text::startsWith(r.path, "/api/")) return guardWriteRaw(w, 401, kNotAuthenticatedBody);
    std::string target = "/login";
    if (r.path != "/" && isSafeNextPath(r.path)) {
        std::string next = r.path;
        // The query is joined before escaping, so "/a?x=1&y=2" travels as one next value and its
        // "&" does not split the login address's own query.
        if (!r.rawQuery.empty()) next += "?" + r.rawQuery;
        target += "?next=" + text::queryEscape(next);
    }
    // 303 makes the browser fetch the login page with GET, whatever method was refused.
    http::redirect(r, w, target, 303);
}

void rejectUnavailable(http::ResponseWriter& w) { http::writeError(w, 503, kUnavailableBody); }

void rejectDelegation(http::ResponseWriter& w, std::string_view right) {
    // The right goes into the JSON unescaped, so pass only plain words such as those from
    // rightName.
    guardWriteRaw(w, 403, R"({"error":"delegation does not grant permission: )" + std::string(right) + "\"}");
}

// Returns three outcomes that callers must keep apart: an error for a failed lookup, an empty
// optional when nothing was asked for or granted, and otherwise the delegation with its parsed
// permissions.
Result<std::optional<DelegationContext>> resolveDelegation(const http::Request& r, const std::string& sessionEmail,
                                                           const DelegationLookup& lookup) {
    using Found = std::optional<DelegationContext>;
    auto ask = [&](const std::string& candidate, bool api) -> Result<Found> {
        // An unset lookup behaves like noDelegations instead of throwing when called.
        Result<std::optional<std::string>> perms =
            lookup ? lookup(candidate, sessionEmail) : Result<std::optional<std::string>>(std::optional<std::string>());
        if (!perms || !*perms) {
            const Error* err = perms ? nullptr : &perms.error();
            if (api)
                log::printf("delegation: API ?email={} denied for {} (err={} exists=false)", text::quote(candidate),
                            sessionEmail, guardErrText(err));
            else
                log::printf("delegation: page path {} denied for {} (db: err={} exists=false)", text::quote(r.path),
                            sessionEmail, guardErrText(err));
            if (err) return *err;
            return Found();
        }
        // Stored permissions that do not parse give an empty list: the delegation exists but
        // grants no right, so the guard refuses it.
        return Found(DelegationContext{candidate, sessionEmail, parsePerms(**perms)});
    };

    const std::string candidate(r.query().get("email"));
    // The query parameter outranks the path. If it names the caller, the path is still examined.
    if (!candidate.empty() && candidate != sessionEmail) return ask(candidate, true);

    constexpr std::string_view kMailbox = "/mailbox/";
    if (text::startsWith(r.path, kMailbox)) {
        std::string_view rest = std::string_view(r.path).substr(kMailbox.size());
        // "/mailbox/b/inbox" gives "b". With no further slash, find returns npos and substr takes
        // the rest.
        std::string seg(rest.substr(0, rest.find('/')));
        if (seg.empty() || seg == sessionEmail) return Found();
        return ask(seg, false);
    }
    return Found();
}

std::string extractAPIKey(const http::Request& r) {
    // A non-empty header decides even if trimming empties it; Authorization is then not consulted.
    if (auto x = r.headers.get("X-API-Key"); !x.empty()) return text::trimSpace(x);
    constexpr std::string_view kBearer = "Bearer ";
    if (auto a = r.headers.get("Authorization"); text::startsWith(a, kBearer))
        return text::trimSpace(a.substr(kBearer.size()));
    return {};
}

bool isSafeNextPath(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    // Browsers read "//host" and "/\host" as an address on another host, so a redirect there would
    // leave this site.
    if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return false;
    // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
    // and count as control characters.
    for (unsigned char c : p)
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string sessionCookie(const std::string& token, const config::Config& cfg, const Clock& clock) {
    http::Cookie c;
    c.name = std::string(kAuthCookie);
    c.value = token;
    c.path = "/";
    c.maxAge = CookieMaxAge(token, cfg, clock);
    c.httpOnly = true;
    c.secure = cfg.SecureCookies();
    // Lax still sends the cookie when a link from another site opens a page here, but not with a
    // cross-site POST.
    c.sameSite = http::SameSite::Lax;
    return http::formatSetCookie(c);
}

void setSessionCookie(http::ResponseWriter& w, const std::string& token, const config::Config& cfg,
                      const Clock& clock) {
    // Added rather than set, so other cookies already on the response stay.
    w.header().add("Set-Cookie", sessionCookie(token, cfg, clock));
}

void setClearingCookie(http::ResponseWriter& w, const config::Config& cfg) {
    http::Cookie c;
    // Name and path must match those in sessionCookie, or the browser would keep the old cookie
    // beside this one.
    c.name = std::string(kAuthCookie);
    c.path = "/";
    // A negative age asks for the cookie's removal.
    c.maxAge = -1;
    c.secure = cfg.SecureCookies();
    w.header().add("Set-Cookie", http::formatSetCookie(c));
}

// Applies the session guard's tests without its side effects: no renewal and no cookie.
// Unavailable is kept apart from Invalid so a caller can tell a store failure from a session that
// ended.
SessionCheck CheckSession(sql::Pool& db, std::string_view token, const config::Config& cfg, const Clock& clock) {
    auto claims = VerifyToken(token, cfg, clock);
    if (!claims || claims->Email.empty()) return SessionCheck::Invalid;
    // The guard's kept facts: an event stream's heartbeat reads nothing until the next write.
    auto facts = readSessionFacts(db, *claims);
    if (!facts) return SessionCheck::Unavailable;
    if (facts->revoked || !facts->account || claims->PwdEpoch < facts->pwdEpoch) return SessionCheck::Invalid;
    return SessionCheck::Valid;
}

}  // namespace qv::auth
