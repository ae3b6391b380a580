/*
 * Delivers a signed payload to a bot's webhook without blocking the caller. deliver() checks the
 * address, opens the secret, takes one of the bot's slots and starts an Attempt, which then moves
 * itself on through client and timer callbacks. Each answer ends in done(), another hop() or
 * failed(), and failed() leads to a new attempt or to done(). done() gives the slot back through
 * finished(), so a delivery must reach it exactly once.
 */
#include "chat/bots/webhook.hpp"

#include <algorithm>

#include "chat/bots/webhook_guard.hpp"
#include "net/client.hpp"
#include "store/chat/bots.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace qv::chat::bots {

using SteadyClock = std::chrono::steady_clock;

Result<std::string> openStoredSecret(const std::string& stored,
                                     const std::function<Result<std::string>(std::string_view)>& decrypt) {
    // The length and the alphabet both have to match: 47 characters or one upper-case letter send
    // the value to decrypt. Without a decrypt function it is returned as stored.
    const bool plainHex = stored.size() == 48 && std::all_of(stored.begin(), stored.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                          });
    if (plainHex || !decrypt) return stored;
    return decrypt(stored);
}

std::string webhookSignature(std::string_view secretHex, std::string_view body) {
    return "sha256=" + crypto::hmacSha256Hex(secretHex, body);
}

// One delivery: its attempts, and the hops of the attempt in progress.
struct WebhookDelivery::Attempt : std::enable_shared_from_this<Attempt> {
    std::shared_ptr<WebhookDelivery> owner;
    std::string botEmail, botName, url, body, signature;
    int attempt = 0;
    SteadyClock::time_point due;

    void startAttempt() {
        ++attempt;
        // One deadline covers the attempt with its redirects: if the first answer takes 1.2 s of 5
        // s, the next hop gets 3.8 s. It also ends a redirect loop, as hops are not counted.
        due = SteadyClock::now() + owner->deps_.timeout;
        hop(url, "POST", true);
    }

    void hop(const std::string& target, const std::string& method, bool first) {
        net::Request req;
        req.method = method;
        req.url = target;
        req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyClock::now());
        if (req.timeout.count() <= 0) return failed();
        // A hop that became a GET carries neither body nor signature.
        if (method == "POST") {
            req.body = body;
            req.headers = {{"Content-Type", "application/json"},
                           {"X-Quorvane-Event", "chat.message"},
                           {"X-Quorvane-Signature", signature},
                           {"X-Hub-Signature-256", signature}};
        }
        // The callback's shared pointer keeps the attempt alive while the request runs; nothing
        // else owns it then.
        owner->deps_.client->start(std::move(req), [self = shared_from_this(), first, method](Result<net::Response> r) {
            self->answered(std::move(r), first, method);
        });
    }

    void answered(Result<net::Response> r, bool first, const std::string& method) {
        if (!r) {
            // The webhook's own address refused: no attempt can succeed, as before any send.
            if (first && attempt == 1 && r.error().is(ErrorKind::AddressRefused)) {
                log::printf("[chat] bot {} webhook blocked: {}", botName, r.error().message);
                return done();
            }
            return failed();
        }
        const long status = r->status;
        if (status >= 200 && status <= 299) return done();
        if (status >= 300 && status <= 399 && !r->redirectURL.empty()) {
            auto next = parseWebhookURL(r->redirectURL);
            if (!next) return failed();  // "webhook redirect to non-public target blocked"
            // A 307 after a 303 stays a GET, because the method of the current hop is passed on,
            // not the original POST.
            const bool keepPost = status == 307 || status == 308;
            return hop(next->url, keepPost ? method : "GET", false);
        }
        failed();
    }

    void failed() {
        const int n = attempt;
        // With a 2 s step the waits are 2, 4 and 6 s. The third also passes before the failure is
        // logged, and the slot stays taken until then.
        owner->deps_.after(n * owner->deps_.retryStep, [self = shared_from_this(), n] {
            if (n >= kWebhookAttempts) {
                log::printf("[chat] bot webhook failed after {} attempts: bot={} url={}", kWebhookAttempts,
                            self->botName, redactWebhookURL(self->url));
                return self->done();
            }
            self->startAttempt();
        });
    }

    void done() { owner->finished(botEmail); }
};

WebhookDelivery::WebhookDelivery(WebhookDeps deps) : deps_(std::move(deps)) {}

void WebhookDelivery::deliver(const store::ChatBot& bot, const BotWebhookPayload& payload) {
    auto target = parseWebhookURL(bot.WebhookURL);
    if (!target) {
        log::printf("[chat] bot {} webhook blocked: {}", bot.Name, target.error().message);
        return;
    }
    std::string secret = bot.Secret;
    if (deps_.openSecret) {
        auto opened = deps_.openSecret(bot.Secret);
        if (!opened) {
            log::printf("[chat] bot {} webhook secret unreadable: {}", bot.Name, opened.error().message);
            return;
        }
        secret = std::move(*opened);
    }
    {
        std::lock_guard lk(mu_);
        // operator[] starts a new bot at 0. Test and increment share the lock, so parallel calls
        // cannot pass 64 together.
        size_t& n = inFlight_[bot.ChatUserEmail];
        if (n >= kMaxWebhooksInFlightPerBot) {
            log::printf("[chat] bot webhook failed after {} attempts: bot={} url={}", kWebhookAttempts, bot.Name,
                        redactWebhookURL(target->url));
            return;
        }
        ++n;
    }
    auto a = std::make_shared<Attempt>();
    // Needs this object to be owned by a shared_ptr; the attempt then keeps it alive until the
    // delivery ends.
    a->owner = shared_from_this();
    a->botEmail = bot.ChatUserEmail;
    a->botName = bot.Name;
    a->url = target->url;
    // Encoded and signed once, so retries send the same bytes under the same signature.
    a->body = encodePayload(payload);
    a->signature = webhookSignature(secret, a->body);
    a->startAttempt();
}

size_t WebhookDelivery::inFlight(const std::string& botEmail) const {
    std::lock_guard lk(mu_);
    auto it = inFlight_.find(botEmail);
    return it == inFlight_.end() ? 0 : it->second;
}

void WebhookDelivery::finished(const std::string& botEmail) {
    std::lock_guard lk(mu_);
    auto it = inFlight_.find(botEmail);
    if (it == inFlight_.end()) return;
    // Dropping the entry at zero keeps the map to bots with deliveries under way; inFlight() reads
    // a missing entry as 0.
    if (--it->second == 0) inFlight_.erase(it);
}

}  // namespace qv::chat::bots
