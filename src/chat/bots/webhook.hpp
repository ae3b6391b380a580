// Signed webhook delivery of a BotWebhookPayload: up to three attempts, each one POST whose
// redirects are followed by hand (each target judged by the guard again: 307/308 repeat the
// POST, 301–303 continue with a GET) under one 5 s deadline; waits of 2, 4 and 6 s after the
// failed attempts run as timers, so no worker waits. At most 64 deliveries per bot are in
// flight; the surplus is logged with the failure line and dropped.
//
// The signature is HMAC-SHA-256 keyed with the bot's secret as its 48 hex characters, over the
// exact body, sent as "sha256=<hex>" in X-Quorvane-Signature and X-Hub-Signature-256.
//
// Thread-safe; deliver() returns at once. Logs: "[chat] bot <name> webhook blocked: <why>",
// "[chat] bot webhook failed after 3 attempts: bot=<name> url=<address>" (addresses without
// user info and query).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chat/bots/payload.hpp"
#include "chat/bots/timer.hpp"
#include "util/result.hpp"

namespace qv::net {
class Client;
}
namespace qv::store {
struct ChatBot;
}

namespace qv::chat::bots {

inline constexpr int kWebhookAttempts = 3;
inline constexpr size_t kMaxWebhooksInFlightPerBot = 64;

struct WebhookDeps {
    // Built with guardedResolver and webhookAddressCheck (app wiring); never null.
    std::shared_ptr<net::Client> client;
    After after;  // the retry waits; never empty
    // The stored secret to the 48 hex characters that key the signature.
    std::function<Result<std::string>(const std::string& stored)> openSecret;
    std::chrono::milliseconds timeout{5000};
    std::chrono::milliseconds retryStep{2000};  // attempt n waits n * retryStep
};

// A stored webhook secret: 48 lower-case hex characters are the secret as they stand (rows
// written before secrets were sealed); anything else is opened with `decrypt`.
Result<std::string> openStoredSecret(const std::string& stored,
                                     const std::function<Result<std::string>(std::string_view)>& decrypt);

// The value of both signature headers for this body.
std::string webhookSignature(std::string_view secretHex, std::string_view body);

class WebhookDelivery : public std::enable_shared_from_this<WebhookDelivery> {
public:
    explicit WebhookDelivery(WebhookDeps deps);

    void deliver(const store::ChatBot& bot, const BotWebhookPayload& payload);
    size_t inFlight(const std::string& botEmail) const;

    struct Attempt;

private:
    friend struct Attempt;
    void finished(const std::string& botEmail);

    WebhookDeps deps_;
    mutable std::mutex mu_;  // guards inFlight_
    std::map<std::string, size_t> inFlight_;
};

}  // namespace qv::chat::bots
