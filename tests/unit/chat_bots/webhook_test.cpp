// Webhook delivery against a loopback HTTPS receiver with a CA of its own: the resolver seam
// answers TEST-NET addresses, the dial seam reaches the receiver, and the retry waits run on a
// timer the test holds.
#include "chat/bots/webhook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "chat/bots/webhook_guard.hpp"
#include "net/client.hpp"
#include "store/chat/bots.hpp"
#include "support/h2_server.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "util/crypto.hpp"

namespace qv::chat::bots::webhook_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using testing::H2Reply;
using testing::H2Request;

// Hex digits used as they stand: the text is the HMAC key, not the bytes it would decode to.
const std::string kSecret = "00112233445566778899aabbccddeeff0011223344556677";

// Records every wait; runs it at once unless told to hold it.
struct TestTimer {
    // Guards the recorded waits and the held functions, which delivery threads may touch while the
    // test reads them.
    std::mutex mu;
    std::vector<long> waitsMs;
    std::vector<std::function<void()>> held;
    bool hold = false;
    // The returned function keeps a pointer to this timer, so the timer must outlive the delivery
    // that uses it.
    After after() {
        return [this](std::chrono::milliseconds d, std::function<void()> fn) {
            {
                std::lock_guard lk(mu);
                // Recorded before the choice to hold or run, so a held retry is counted as well.
                waitsMs.push_back(static_cast<long>(d.count()));
                if (hold) {
                    held.push_back(std::move(fn));
                    return;
                }
            }
            // Called after the lock is released: a retry can fail and ask for its next wait at
            // once, and that would deadlock on this mutex.
            fn();
        };
    }
    std::vector<long> waits() {
        std::lock_guard lk(mu);
        return waitsMs;
    }
};

// Joins a delivery to a local HTTPS receiver with the guard left in place. The resolver names a
// public address, the guard judges it, and only then does the dial step turn the connection to
// loopback. The handler given by the test decides each reply.
struct Fixture {
    explicit Fixture(testing::H2Handler handler) : server(std::move(handler), {"hooks.example.test"}) {
        net::ClientOptions o;
        o.resolver =
            guardedResolver(net::newFunctionResolver([this](const std::string& host) -> Result<net::Addresses> {
                // Counted before the name is examined, so unknown hosts count as lookups too.
                ++lookups;
                if (host == "hooks.example.test") {
                    // A rebinding name server: public first, loopback on any later question.
                    if (rebinding && lookups > 1) return net::Addresses{"127.0.0.1"};
                    return net::Addresses{"192.0.2.10"};
                }
                if (host == "mixed.example.test") return net::Addresses{"192.0.2.11", "10.0.0.5"};
                return Error("no such host");
            }));
        o.check = judgeWebhookAddresses;
        // Every connection ends at the receiver, whatever address was approved. A redirect
        // followed by mistake would therefore show up as an extra request.
        o.dial = [this](const std::string&, int) { return std::pair<std::string, int>("127.0.0.1", server.port()); };
        // Makes the client trust the receiver's own CA, which no system store contains.
        o.extraCAFile = server.caFile();
        WebhookDeps deps;
        deps.client = std::make_shared<net::Client>(std::move(o));
        deps.after = timer.after();
        delivery = std::make_shared<WebhookDelivery>(std::move(deps));
    }
    // Held retries are let go while the delivery and its client still stand.
    ~Fixture() {
        std::vector<std::function<void()>> pending;
        {
            std::lock_guard lk(timer.mu);
            // The held functions are taken out but not run. They are destroyed with the local
            // vector after the lock is released, while the members they may refer to still exist.
            pending.swap(timer.held);
            timer.hold = false;
        }
    }
    store::ChatBot bot(std::string url) const {
        store::ChatBot b;
        b.ChatUserEmail = "deploy@bots.quorvane.invalid";
        b.Name = "Deploy";
        b.WebhookURL = std::move(url);
        b.Secret = kSecret;
        return b;
    }
    // The body holds < > and & so that the signature is tested over escaped JSON, where encoding
    // again in another way would change the bytes.
    static BotWebhookPayload payload() {
        BotWebhookPayload p;
        p.MessageID = 5;
        p.ConversationID = 2;
        p.ThreadRootID = 5;
        p.SenderEmail = "anna@example.test";
        p.SenderKind = "human";
        p.BodyMD = "@deploy ship it <now> & then";
        return p;
    }
    // Waits until the bot has no delivery in flight.
    bool settle(const std::string& email = "deploy@bots.quorvane.invalid") {
        // A delivery waiting for a retry still counts as in flight, so this covers all attempts
        // and their waits. The result is false if the wait times out.
        return static_cast<bool>(waitUntil([&] { return delivery->inFlight(email) == 0; }));
    }

    // Members are destroyed in reverse order, so the delivery goes before the lookup count, the
    // timer and the server that its callbacks use. Keep the delivery last.
    testing::H2TestServer server;
    TestTimer timer;
    std::atomic<int> lookups{0};
    bool rebinding = false;
    std::shared_ptr<WebhookDelivery> delivery;
};

TEST(BotWebhook, SignedPostAcceptedAtTheFirstAttempt) {
    Fixture f([](const H2Request&) { return H2Reply{204, ""}; });
    f.delivery->deliver(f.bot("https://hooks.example.test/in"), Fixture::payload());
    ASSERT_TRUE(f.settle());
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/in");
    EXPECT_EQ(r.body, encodePayload(Fixture::payload()));
    // Computed over the body as received, so the test proves that the signature covers the very
    // bytes sent.
    const std::string want = "sha256=" + crypto::hmacSha256Hex(kSecret, r.body);  // keyed by the hex text
    // The same signature is sent under two header names, and receivers may check either.
    EXPECT_EQ(r.header("x-quorvane-signature"), want);
    EXPECT_EQ(r.header("x-hub-signature-256"), want);
    EXPECT_EQ(r.header("x-quorvane-event"), "chat.message");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // No wait was requested: a success at the first attempt leaves the timer alone.
    EXPECT_TRUE(f.timer.waits().empty());
}

TEST(BotWebhook, ThreeFailedAttemptsWaitTwoFourSixSecondsThenLog) {
    // Declared before the fixture, and so destroyed after it, which keeps the capture in place
    // while deliveries are torn down.
    testing::LogCapture log;
    Fixture f([](const H2Request&) { return H2Reply{500, "no"}; });
    f.delivery->deliver(f.bot("https://user:pw@hooks.example.test/in?token=abc"), Fixture::payload());
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.server.requestCount(), 3u);
    // Three attempts give three waits: the wait of 6 seconds follows the last attempt, and the
    // failure is logged only after it.
    EXPECT_EQ(f.timer.waits(), (std::vector<long>{2000, 4000, 6000}));
    // The host must follow the scheme directly, so the user and password in the configured URL may
    // not appear between them.
    EXPECT_TRUE(log.has("[chat] bot webhook failed after 3 attempts: bot=Deploy url=https://hooks.example.test/in"))
        << log.text();
}

TEST(BotWebhook, RedirectsAreFollowedByHandWithTheirMethods) {
    Fixture f([](const H2Request& r) {
        // A relative location is resolved against the URL that sent it. 307 keeps the method and
        // the body.
        if (r.path == "/keep") return H2Reply{307, "", {{"location", "/kept"}}};
        // 302 turns the POST into a GET without a body, which is checked on the fourth request.
        if (r.path == "/move") return H2Reply{302, "", {{"location", "https://hooks.example.test/moved"}}};
        return H2Reply{204, ""};
    });
    f.delivery->deliver(f.bot("https://hooks.example.test/keep"), Fixture::payload());
    // Waiting between the two deliveries fixes the order of the recorded requests: keep, kept,
    // move, moved.
    ASSERT_TRUE(f.settle());
    f.delivery->deliver(f.bot("https://hooks.example.test/move"), Fixture::payload());
    ASSERT_TRUE(f.settle());
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].path, "/kept");
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_EQ(reqs[3].path, "/moved");
    EXPECT_EQ(reqs[3].method, "GET");
    EXPECT_EQ(reqs[3].body, "");
    // Following a redirect belongs to the same attempt, so it uses up no retry.
    EXPECT_TRUE(f.timer.waits().empty());
}

// Each hop is judged like the first URL. The three targets fail for different reasons: a loopback
// address, a scheme other than https, and a host with one private address.
TEST(BotWebhook, RedirectsToLoopbackOrPlainHTTPFailEveryAttempt) {
    for (const char* target : {"https://127.0.0.1/x", "http://hooks.example.test/x", "https://mixed.example.test/x"}) {
        testing::LogCapture log;
        // 308 would keep the POST, so only the refusal of the target stops the second request. A
        // fresh fixture for each target starts the counts at zero.
        Fixture f([target](const H2Request&) { return H2Reply{308, "", {{"location", target}}}; });
        f.delivery->deliver(f.bot("https://hooks.example.test/in"), Fixture::payload());
        ASSERT_TRUE(f.settle());
        EXPECT_EQ(f.server.requestCount(), 3u) << target;  // the refused target is never reached
        EXPECT_EQ(f.timer.waits(), (std::vector<long>{2000, 4000, 6000})) << target;
        EXPECT_EQ(log.count("failed after 3 attempts"), 1u) << target;
    }
}

// A URL the guard refuses ends the delivery before any attempt. Retrying is kept for attempts that
// failed, so no wait is recorded either.
TEST(BotWebhook, AHostWithAPrivateAddressIsBlockedWithoutAnAttempt) {
    testing::LogCapture log;
    Fixture f([](const H2Request&) { return H2Reply{204, ""}; });
    f.delivery->deliver(f.bot("https://mixed.example.test/in"), Fixture::payload());
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.server.requestCount(), 0u);
    EXPECT_TRUE(f.timer.waits().empty());
    EXPECT_TRUE(
        log.has("[chat] bot Deploy webhook blocked: webhook_url host \"mixed.example.test\" resolves to "
                "non-public address 10.0.0.5"))
        << log.text();
    log.clear();
    // Not settled first: the check relies on a wrong scheme being logged before deliver() returns.
    // The same goes for the empty URL below.
    f.delivery->deliver(f.bot("http://hooks.example.test/in"), Fixture::payload());
    EXPECT_TRUE(log.has("[chat] bot Deploy webhook blocked: webhook_url must use https (got \"http\")")) << log.text();
    log.clear();
    f.delivery->deliver(f.bot(""), Fixture::payload());
    EXPECT_TRUE(log.has("[chat] bot Deploy webhook blocked: webhook_url required")) << log.text();
}

TEST(BotWebhook, ARebindingNameServerIsAskedOnce) {
    Fixture f([](const H2Request&) { return H2Reply{204, ""}; });
    f.rebinding = true;
    f.delivery->deliver(f.bot("https://hooks.example.test/in"), Fixture::payload());
    ASSERT_TRUE(f.settle());
    // One lookup serves both the judgement and the connection. A second one would have been
    // answered with loopback, after the name had already passed.
    EXPECT_EQ(f.lookups.load(), 1);
    EXPECT_EQ(f.server.requestCount(), 1u);
}

TEST(BotWebhook, SixtyFourDeliveriesPerBotInFlightAndTheSurplusLogged) {
    testing::LogCapture log;
    Fixture f([](const H2Request&) { return H2Reply{503, ""}; });
    // Set before the first delivery starts, so no retry can slip through and finish early.
    f.timer.hold = true;  // every delivery waits for its retry
    for (size_t i = 0; i < kMaxWebhooksInFlightPerBot; ++i)
        f.delivery->deliver(f.bot("https://hooks.example.test/in"), Fixture::payload());
    (void)waitUntil([&] { return f.timer.waits().size() >= kMaxWebhooksInFlightPerBot; });
    // One recorded wait for each delivery shows that every first attempt has been answered and
    // none is over.
    ASSERT_EQ(f.timer.waits().size(), kMaxWebhooksInFlightPerBot);
    EXPECT_EQ(f.delivery->inFlight("deploy@bots.quorvane.invalid"), kMaxWebhooksInFlightPerBot);
    // The surplus delivery is not queued: it is given up at once and logged in the words of an
    // ordinary failure, although no attempt was made.
    f.delivery->deliver(f.bot("https://hooks.example.test/in"), Fixture::payload());
    EXPECT_EQ(log.count("[chat] bot webhook failed after 3 attempts: bot=Deploy"), 1u);
    auto other = f.bot("https://hooks.example.test/in");
    // Only the address changes while the name stays "Deploy", so the limit must be counted by
    // address.
    other.ChatUserEmail = "ops@bots.quorvane.invalid";
    f.delivery->deliver(other, Fixture::payload());  // another bot is not held up
    // Both bots' first attempts answered and waiting for their retries: nothing left in flight.
    (void)waitUntil([&] { return f.timer.waits().size() >= kMaxWebhooksInFlightPerBot + 1; });
    // 64 first attempts and one from the other bot make 65; the surplus delivery never reached the
    // receiver.
    EXPECT_EQ(f.server.requestCount(), kMaxWebhooksInFlightPerBot + 1);
    EXPECT_EQ(f.timer.waits().size(), kMaxWebhooksInFlightPerBot + 1);
}

TEST(BotWebhook, StoredSecretsOpenSealedOrAsPlainHex) {
    // Stands in for the real decryption: it opens one known text and refuses all others, including
    // a secret stored as plain hex.
    auto decrypt = [](std::string_view stored) -> Result<std::string> {
        if (stored == "sealed") return std::string(kSecret);
        return Error("invalid encrypted password format");
    };
    // Decryption refuses this one, yet it is accepted unchanged because it is already a hex
    // secret.
    auto plain = openStoredSecret(kSecret, decrypt);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, kSecret);
    auto sealed = openStoredSecret("sealed", decrypt);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(*sealed, kSecret);
    // Neither sealed nor hex, so the failure has to reach the caller instead of the text being
    // used as a key.
    EXPECT_FALSE(openStoredSecret("garbage", decrypt).ok());
}

}  // namespace
}  // namespace qv::chat::bots::webhook_test
