/*
 * Delivers notifications to iOS devices, one HTTP request per device token. Configure() reads the
 * environment and NewSender() turns it into a sender with a parsed key and an endpoint, or into an
 * error that leaves push off. send() builds the payload, attaches the cached provider token and
 * starts the request; the reply then decides whether the device is cleared, backed off or deleted.
 * The base class walks the devices, so `then` must run once for each request started and not at
 * all when send() returns false.
 */
#include "push/apns.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "net/client.hpp"
#include "push/key_file.hpp"
#include "push/tokens.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qv::push::apns {

namespace {
// 55 minutes, a little under the hour after which Apple refuses a provider token.
constexpr auto kTokenLifetime = std::chrono::seconds(3300);
}  // namespace

Sender::Sender(Settings s, crypto::PrivateKey key, std::string endpoint, SenderDeps deps)
    : DeviceSender("apns", std::move(deps)),
      settings_(std::move(s)),
      key_(std::move(key)),
      endpoint_(std::move(endpoint)) {}

// Minting happens under the lock, so concurrent callers wait and share one new token. The back-off
// helpers take the same mutex, so it must not be held when calling this.
Result<std::string> Sender::authToken() {
    std::lock_guard lk(mu_);
    const Time t = now();
    if (token_.freshAt(t)) return token_.value;
    auto minted = MintProviderToken(key_, settings_.keyID, settings_.teamID, t);
    if (!minted) return minted.error();
    token_.keep(std::move(*minted), t, kTokenLifetime);
    return token_.value;
}

bool Sender::send(const std::string& token, const Notification& n, std::function<void()> then) {
    if (backedOff(token)) return false;
    nlohmann::ordered_json alert{{"title", n.title}, {"body", n.body}};
    // The link sits beside "aps", not inside it, because that dictionary is reserved for Apple's
    // own keys.
    nlohmann::ordered_json payload{{"aps", {{"alert", alert}, {"sound", "default"}}}, {"qv_url", n.link}};
    net::Request req;
    req.method = "POST";
    req.url = endpoint_ + "/3/device/" + percentEncodeSegment(token);
    req.body = json::encode(payload, {.trailingNewline = false});
    req.timeout = kRequestTimeout;
    req.maxResponseBytes = 64 * 1024;
    auto bearer = authToken();
    if (!bearer) {
        log::printf("[apns] auth token: {}", bearer.error().message);
        return false;
    }
    // A later notification with the same collapse id replaces the earlier one on the device, and
    // APNs limits that id to 64 bytes. Priority 10 asks for immediate delivery.
    req.headers = {{"authorization", "bearer " + *bearer},
                   {"apns-topic", settings_.topic},
                   {"apns-collapse-id", firstBytes(n.collapse, 64)},
                   {"apns-priority", "10"},
                   {"content-type", "application/json"}};
    // Keeps the sender alive until the reply arrives. This needs an owning shared_ptr, which
    // NewSender() provides.
    auto self = std::static_pointer_cast<Sender>(shared_from_this());
    deps_.http->start(std::move(req), [self, token, then = std::move(then)](Result<net::Response> r) {
        // A transport error says nothing about the device, so its back-off state stays as it is.
        if (!r) {
            log::printf("[apns] send to {}: {}", shortToken(token), r.error().message);
        } else if (r->status == 200) {
            self->clearBackOff(token);
        } else if (r->status == 410) {
            // 410 means the token is no longer active, so the stored row is deleted.
            self->prune(token);
        } else if (r->status == 429) {
            self->backOff(token);
            log::printf("[apns] 429 for token {} — backing off", shortToken(token));
        } else {
            log::printf("[apns] unexpected status {} for {}: {}", r->status, shortToken(token), logExcerpt(r->body));
        }
        // Runs whatever the outcome, so one failing device does not keep the rest from being
        // tried.
        then();
    });
    return true;
}

Result<std::shared_ptr<Sender>> NewSender(const Settings& s, SenderDeps deps) {
    if (s.keyPath.empty() || s.keyID.empty() || s.teamID.empty() || s.topic.empty())
        return Error("apns: key path, key id, team id and topic are all required");
    auto text = detail::readKeyFile(s.keyPath);
    if (!text) return text.error().wrap("apns: read key");
    auto block = crypto::firstPemBlock(*text);
    if (!block) return Error("apns: no PEM block in key file");
    auto key = crypto::parsePKCS8(block->der);
    if (!key) return key.error().wrap("apns: parse pkcs8");
    // Only P-256 gives the 32-byte r and s of an ES256 signature.
    if (key->kind() != crypto::PrivateKey::Kind::EC || !key->isP256())
        return Error("apns: key is not ECDSA (Apple .p8 keys are ES256)");
    // An explicit endpoint wins over the environment, and any environment but "sandbox" means
    // production. Trailing slashes are dropped because send() appends a path that begins with one.
    std::string endpoint = !s.endpoint.empty()          ? s.endpoint
                           : s.environment == "sandbox" ? kSandboxEndpoint
                                                        : kProductionEndpoint;
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return std::make_shared<Sender>(s, std::move(*key), std::move(endpoint), std::move(deps));
}

std::shared_ptr<Sender> Configure(const config::EnvLookup& env, SenderDeps deps) {
    // An unset variable and an empty one are treated alike.
    auto get = [&](std::string_view k) { return env(k).value_or(""); };
    Settings s{get("APNS_KEY_PATH"), get("APNS_KEY_ID"),   get("APNS_TEAM_ID"),
               get("APNS_TOPIC"),    config::APNSEnv(env), get("APNS_ENDPOINT")};
    // Checked apart from the other settings, so an installation without iOS push logs a plain
    // notice instead of the missing-settings error.
    if (s.keyPath.empty()) {
        log::printf("[apns] disabled: no APNS_KEY_PATH configured");
        return nullptr;
    }
    auto sender = NewSender(s, std::move(deps));
    if (!sender) {
        log::printf("[apns] disabled: {} (push will not be sent)", sender.error().message);
        return nullptr;
    }
    log::printf("[apns] enabled: topic={} env={}", s.topic, s.environment);
    return *sender;
}

}  // namespace qv::push::apns
