/*
 * Delivers Android notifications through FCM. A send passes the back-off check, builds its body,
 * obtains an access token through oauthToken and hands both to post, and it calls its completion
 * on failure as well as on success, so that the walk over the devices goes on. The cached token,
 * the exchange flag and the queue of waiting callbacks are shared by concurrent sends: they are
 * touched only under mu_, and the callbacks run with it released. The sender must be owned by a
 * shared_ptr, because requests in flight hold a reference to it.
 */
#include "push/fcm.hpp"

#include <nlohmann/json.hpp>

#include "net/client.hpp"
#include "push/key_file.hpp"
#include "push/tokens.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::push::fcm {

namespace {
// Assumed, not read from the token reply. With the 300 seconds that freshAt subtracts, a token
// kept at time t is reused until t + 3300 seconds.
constexpr auto kTokenLifetime = std::chrono::seconds(3600);
}  // namespace

// PKCS#1 is tried first and its parse error is dropped, so the error a caller sees for a malformed
// key is the PKCS#8 one.
Result<crypto::PrivateKey> parseRSAPrivatePEM(std::string_view pem) {
    auto block = crypto::firstPemBlock(pem);
    if (!block) return Error("no PEM block in private_key");
    if (auto pkcs1 = crypto::parsePKCS1RSA(block->der)) return *pkcs1;
    auto pkcs8 = crypto::parsePKCS8(block->der);
    if (!pkcs8) return pkcs8.error();
    // PKCS#8 can also carry other kinds of key, such as EC, which cannot make the RS256 signature
    // the assertion needs.
    if (pkcs8->kind() != crypto::PrivateKey::Kind::RSA) return Error("private key is not RSA");
    return *pkcs8;
}

std::string fcmMessage(const std::string& token, const Notification& n) {
    // The same shortened value goes out as collapse key, notification tag and qv_tag, so the three
    // agree even when n.collapse is longer than 64 bytes. Android replaces a shown notification by
    // a newer one with the same tag.
    const std::string tag = firstBytes(n.collapse, 64);
    // nlohmann::json keeps members sorted: the alphabetical order the message is written in.
    nlohmann::json msg{
        {"token", token},
        {"notification", {{"title", n.title}, {"body", n.body}}},
        {"android",
         {{"collapse_key", tag}, {"notification", {{"channel_id", kChannel}, {"tag", tag}, {"default_sound", true}}}}},
        {"data", {{"qv_url", n.link}, {"qv_tag", tag}}},
    };
    return json::encode(msg, {.trailingNewline = false});
}

Sender::Sender(Account account, Endpoints endpoints, SenderDeps deps)
    : DeviceSender("fcm", std::move(deps)), account_(std::move(account)), endpoints_(std::move(endpoints)) {}

// The first caller that finds no fresh token starts the exchange, and those that come while it is
// out only join the queue: three sends at once cause one request and get the same result.
void Sender::oauthToken(std::function<void(Result<std::string>)> done) {
    std::unique_lock lk(mu_);
    if (token_.freshAt(now())) {
        std::string token = token_.value;
        // mu_ is not recursive and the callback runs further sender code, so it must be released
        // before the call.
        lk.unlock();
        return done(std::move(token));
    }
    // The caller that starts the exchange is queued too, so the completion below answers it in the
    // same way as the others.
    waiting_.push_back(std::move(done));
    if (exchanging_) return;
    exchanging_ = true;
    // mintOAuth can call back before it returns, when signing fails, and that callback locks mu_
    // again; holding the lock here would deadlock.
    lk.unlock();
    auto self = std::static_pointer_cast<Sender>(shared_from_this());
    mintOAuth([self](Result<std::string> r) {
        std::deque<std::function<void(Result<std::string>)>> waiters;
        {
            std::lock_guard lk(self->mu_);
            if (r) self->token_.keep(*r, self->now(), kTokenLifetime);
            // Clearing the flag and taking the queue happen under one lock, so no send can join a
            // queue that nobody will answer. A failed exchange keeps no token: the waiters get the
            // error, and the next send to ask starts a new exchange.
            self->exchanging_ = false;
            waiters.swap(self->waiting_);
        }
        for (auto& w : waiters) w(r);
    });
}

void Sender::mintOAuth(std::function<void(Result<std::string>)> done) {
    auto assertion =
        MintOAuthAssertion(account_.key, account_.clientEmail, endpoints_.tokenURL, endpoints_.scope, now());
    if (!assertion) return done(assertion.error());
    net::Request req;
    req.method = "POST";
    req.url = endpoints_.tokenURL;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The grant type is already percent-encoded. The assertion needs no escaping, since it holds
    // only base64url characters and dots.
    req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion;
    req.timeout = kRequestTimeout;
    req.maxResponseBytes = 64 * 1024;
    deps_.http->start(std::move(req), [done = std::move(done)](Result<net::Response> r) {
        if (!r) return done(r.error());
        if (r->status != 200)
            return done(Error("oauth token exchange: " + std::to_string(r->status) + " " + logExcerpt(r->body)));
        // With exceptions switched off, malformed JSON gives a discarded value instead of throwing
        // inside the completion.
        auto reply = nlohmann::json::parse(r->body, nullptr, false);
        if (reply.is_discarded()) return done(Error("decode oauth response: invalid JSON"));
        std::string token;
        if (reply.is_object())
            if (auto it = reply.find("access_token"); it != reply.end() && it->is_string())
                token = it->get<std::string>();
        if (token.empty()) return done(Error("oauth response had no access_token"));
        done(std::move(token));
    });
}

// On false `then` is dropped uncalled and the caller must go on by itself. On true it may already
// have run, for instance when signing the assertion failed at once.
bool Sender::send(const std::string& token, const Notification& n, std::function<void()> then) {
    if (backedOff(token)) return false;
    std::string body = "{\"message\":" + fcmMessage(token, n) + "}";
    auto self = std::static_pointer_cast<Sender>(shared_from_this());
    oauthToken([self, token, body = std::move(body), then = std::move(then)](Result<std::string> access) mutable {
        if (!access) {
            log::printf("[fcm] oauth token: {}", access.error().message);
            return then();
        }
        self->post(token, body, *access, std::move(then));
    });
    return true;
}

void Sender::post(const std::string& token, const std::string& body, const std::string& accessToken,
                  std::function<void()> then) {
    net::Request req;
    req.method = "POST";
    // The project id is encoded as a single path segment, so a slash in it cannot change the path.
    req.url = endpoints_.apiURL + "/v1/projects/" + percentEncodeSegment(account_.projectID) + "/messages:send";
    req.headers = {{"authorization", "Bearer " + accessToken}, {"content-type", "application/json"}};
    req.body = body;
    req.timeout = kRequestTimeout;
    req.maxResponseBytes = 64 * 1024;
    auto self = std::static_pointer_cast<Sender>(shared_from_this());
    deps_.http->start(std::move(req), [self, token, then = std::move(then)](Result<net::Response> r) {
        if (!r) {
            log::printf("[fcm] send to {}: {}", shortToken(token), r.error().message);
            return then();
        }
        const std::string head = firstBytes(r->body, 1000);
        // The reply is searched as plain text, not parsed, and only in its first 1000 bytes. The
        // word counts only together with status 404 or 400.
        const bool unregistered = head.find("UNREGISTERED") != std::string::npos;
        if (r->status == 200) {
            self->clearBackOff(token);
        } else if ((r->status == 404 || r->status == 400) && unregistered) {
            // A 404 alone also comes for a wrong project id: pruning on it would empty the registry.
            self->prune(token);
        } else if (r->status == 429 || r->status == 503) {
            // Only 429 and 503 put the token on hold, and a later 200 lifts it. Other unexpected
            // statuses are logged and leave both the back-off table and the registry as they were.
            self->backOff(token);
            log::printf("[fcm] {} for token {} — backing off", r->status, shortToken(token));
        } else {
            log::printf("[fcm] unexpected status {} for {}: {}", r->status, shortToken(token), logExcerpt(head));
        }
        then();
    });
}

Result<std::shared_ptr<Sender>> NewSender(const std::string& keyPath, Endpoints endpoints, SenderDeps deps) {
    auto text = detail::readKeyFile(keyPath);
    if (!text) return text.error().wrap("fcm: read key");
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("fcm: parse key json: not a JSON object");
    // A missing field and one that is not a string both read as empty, so the single check below
    // catches either.
    auto field = [&](const char* name) {
        auto it = doc.find(name);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Account account{field("project_id"), field("client_email"), {}};
    const std::string pem = field("private_key");
    if (account.projectID.empty() || pem.empty() || account.clientEmail.empty())
        return Error("fcm: key json missing project_id/private_key/client_email");
    auto key = parseRSAPrivatePEM(pem);
    if (!key) return key.error().wrap("fcm: parse private key");
    account.key = std::move(*key);
    auto trim = [](std::string& u) {
        while (!u.empty() && u.back() == '/') u.pop_back();
    };
    // Without this, a root ending in "/" would give "//v1/projects/" in post. The token URL is
    // left exactly as configured, because it is also signed into the assertion as its audience.
    trim(endpoints.apiURL);
    return std::make_shared<Sender>(std::move(account), std::move(endpoints), std::move(deps));
}

std::shared_ptr<Sender> Configure(const config::EnvLookup& env, SenderDeps deps) {
    const std::string path = env("FCM_KEY_PATH").value_or("");
    if (path.empty()) {
        log::printf("[fcm] disabled: no FCM_KEY_PATH configured");
        return nullptr;
    }
    Endpoints endpoints;
    // An override that is set but empty counts as unset and leaves the default in place.
    if (auto v = env("FCM_TOKEN_URL"); v && !v->empty()) endpoints.tokenURL = *v;
    if (auto v = env("FCM_API_URL"); v && !v->empty()) endpoints.apiURL = *v;
    auto sender = NewSender(path, std::move(endpoints), std::move(deps));
    if (!sender) {
        log::printf("[fcm] disabled: {} (android push will not be sent)", sender.error().message);
        return nullptr;
    }
    log::printf("[fcm] enabled: project={} account={}", (*sender)->account().projectID,
                (*sender)->account().clientEmail);
    return *sender;
}

}  // namespace qv::push::fcm
