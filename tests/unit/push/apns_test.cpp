/*
 * Drives the push sender through real requests to a fake Apple server. A notification call looks
 * up the account's devices in the in-memory store, the sender posts to the fake with a signed
 * provider token, and the fake checks the signature and answers with a scripted status. Tests then
 * read the recorded requests, the captured log and the store. Requests may complete after the call
 * returns, so tests wait for a count or a log line first. Token age and back-off follow the fake
 * clock. The last test covers the start-up settings and needs no server.
 */
#include "push/apns.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/env.hpp"
#include "support/log_capture.hpp"
#include "support/test_keys.hpp"
#include "support/wait.hpp"
#include "unit/push/push_fixture.hpp"
#include "util/text.hpp"

using qv::testing::waitUntil;

namespace qv::push::apns::apns_test {
namespace {

using namespace std::chrono_literals;
using testfx::Device;
using testfx::MemoryDevices;
using testing::H2Reply;
using testing::H2Request;

// The Apple service: checks each provider token against the key's public half and answers the
// status scripted for the device token (200 otherwise).
class AppleFake {
public:
    // The server's handler captures this, so the object has to stay where it was built.
    explicit AppleFake(std::string publicKeyPEM)
        : publicKey_(std::move(publicKeyPEM)),
          server([this](const H2Request& r) { return answer(r); }, {"api.push.apple.test"}) {}

    // Keyed by the full request path, not the bare device token. A second call for the same path
    // replaces the first, which is how a device recovers in the middle of a test. The lock is
    // needed because the server's handler reads the same map.
    void script(const std::string& path, int status, std::string body = "") {
        std::lock_guard lk(mu_);
        statuses_[path] = {status, std::move(body)};
    }
    int badTokens() const { return badTokens_.load(); }

    std::string publicKey_;
    testing::H2TestServer server;

private:
    // The provider token is judged before the script is looked at, so a request with a bad token
    // gets 403 whatever status was set for its device.
    H2Reply answer(const H2Request& r) {
        const std::string auth = r.header("authorization");
        bool good = text::startsWith(auth, "bearer ");
        if (good) {
            auto parts = text::split(auth.substr(7), ".");
            // The signature covers the first two parts joined by their dot. The size test comes
            // first because the indexes after it need three parts; a third part that is not
            // base64url becomes an empty signature and goes to the verifier as such.
            good = parts.size() == 3 && crypto::verifyES256(publicKey_, parts[0] + "." + parts[1],
                                                            crypto::base64urlDecode(parts[2]).value_or(""));
        }
        if (!good) {
            ++badTokens_;
            return H2Reply{403, R"({"reason":"InvalidProviderToken"})"};
        }
        std::lock_guard lk(mu_);
        auto it = statuses_.find(r.path);
        if (it == statuses_.end()) return H2Reply{200, ""};
        return H2Reply{it->second.first, it->second.second};
    }
    std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> statuses_;
    std::atomic<int> badTokens_{0};
};

class APNSSender : public ::testing::Test {
protected:
    // The order of the members matters: the PEM text is made first, the key is parsed from it, and
    // the fake gets the public half. The sender reads the private half from a file, so both ends
    // hold the same pair without sharing an object.
    APNSSender()
        : keyPEM_(qv::testing::ecPKCS8PEM()),
          key_(*crypto::parsePKCS8(crypto::firstPemBlock(keyPEM_).value().der)),
          apple_(key_.publicKeyPEM()),
          group_(std::make_shared<util::TaskGroup>(util::TaskGroupOptions{2, 256, "pushtest"})),
          clock_(testfx::fakeClock()) {
        Settings s{dir_.write("key.p8", keyPEM_), "KEY123", "TEAM456", "com.example.app", "production",
                   "https://api.push.apple.test"};
        auto sender = NewSender(s, SenderDeps{testfx::clientFor(apple_.server, group_), clock_});
        EXPECT_TRUE(sender.ok()) << sender.error().what();
        sender_ = *sender;
    }
    // The sender is released and the group joined in the body, before any member is destroyed, so
    // the fake server and the clock still exist for tasks that finish during the join.
    ~APNSSender() override {
        sender_.reset();
        group_->join();
    }
    // The second argument maps an account to its chat scope, used for devices whose own scope is
    // empty. The store is returned so that a test can ask what was deleted or make its lists fail.
    std::shared_ptr<MemoryDevices> devices(std::vector<Device> d, std::map<std::string, std::string> scopes = {}) {
        auto store = std::make_shared<MemoryDevices>(std::move(d), std::move(scopes));
        sender_->SetDeviceStore(store);
        return store;
    }
    size_t requests() { return apple_.server.requests().size(); }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (auto& r : apple_.server.requests()) out.push_back(r.path);
        return out;
    }

    qv::testing::TempDir dir_;
    std::string keyPEM_;
    crypto::PrivateKey key_;
    AppleFake apple_;
    std::shared_ptr<util::TaskGroup> group_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<Sender> sender_;
};

TEST_F(APNSSender, NewMailRequestCarriesTheProviderTokenHeadersAndPayload) {
    devices({{"ann@example.test", "tok-1", ""}});
    sender_->NotifyNewMail("ann@example.test", "Lunch <today>?", "Bob", 42);
    ASSERT_TRUE(waitUntil([&] { return requests() == 1; }));
    auto r = apple_.server.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/3/device/tok-1");
    EXPECT_EQ(r.authority, "api.push.apple.test");
    EXPECT_EQ(r.header("apns-topic"), "com.example.app");
    EXPECT_EQ(r.header("apns-collapse-id"), "mail");
    EXPECT_EQ(r.header("apns-priority"), "10");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // An empty string is what an absent header reads as here, so this expects that no push type is
    // sent.
    EXPECT_EQ(r.header("apns-push-type"), "");
    EXPECT_EQ(r.body, R"({"aps":{"alert":{"title":"Bob","body":"Lunch \u003ctoday\u003e?"},"sound":"default"},)"
                      R"("qv_url":"/mailbox/ann@example.test/inbox/42"})");
    auto jwt = text::split(r.header("authorization").substr(7), ".");
    ASSERT_EQ(jwt.size(), 3u);
    EXPECT_EQ(*crypto::base64urlDecode(jwt[0]), R"({"alg":"ES256","kid":"KEY123"})");
    // The issue time is the fake clock's start, 1700000000, so the claims are the same in every
    // run.
    EXPECT_EQ(*crypto::base64urlDecode(jwt[1]), R"({"iat":1700000000,"iss":"TEAM456"})");
    EXPECT_EQ(apple_.badTokens(), 0);
}

TEST_F(APNSSender, OneProviderTokenFor49MinutesANewOneAt51) {
    devices({{"ann@example.test", "tok-1", ""}});
    auto bearerOf = [&](size_t i) { return apple_.server.requests().at(i).header("authorization"); };
    sender_->NotifyNewMail("ann@example.test", "1", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return requests() == 1; }));
    clock_->advance(49min);
    sender_->NotifyNewMail("ann@example.test", "2", "t", 2);
    ASSERT_TRUE(waitUntil([&] { return requests() == 2; }));
    clock_->advance(2min);  // 51 minutes after minting
    sender_->NotifyNewMail("ann@example.test", "3", "t", 3);
    ASSERT_TRUE(waitUntil([&] { return requests() == 3; }));
    // Equal headers show that the token was reused: one minted at 49 minutes would carry a
    // different issue time and so a different text. Together with the next check this puts the
    // renewal age between 49 and 51 minutes.
    EXPECT_EQ(bearerOf(0), bearerOf(1));
    EXPECT_NE(bearerOf(1), bearerOf(2));
    EXPECT_EQ(apple_.badTokens(), 0);
}

TEST_F(APNSSender, GoneDevicesArePrunedAndThrottledOnesSkippedForAMinute) {
    qv::testing::LogCapture logs;
    auto store = devices({{"ann@example.test", "gone-device-token-0001", ""},
                          {"ann@example.test", "busy-device-token-0002", ""},
                          {"ann@example.test", "fine-device-token-0003", ""}});
    apple_.script("/3/device/gone-device-token-0001", 410, R"({"reason":"Unregistered"})");
    apple_.script("/3/device/busy-device-token-0002", 429, R"({"reason":"TooManyRequests"})");
    sender_->NotifyNewMail("ann@example.test", "1", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return requests() == 3; }));
    // Three requests having arrived does not mean that the third reply, or even the second, has
    // been handled, so the test also waits for the 429 line. Devices are served in turn, so the
    // pruning of the first is done by then.
    ASSERT_TRUE(waitUntil([&] { return !logs.matching("429 for token").empty(); }));
    EXPECT_TRUE(store->deleted("gone-device-token-0001"));
    EXPECT_EQ(logs.matching("[apns] pruned unregistered token gone-dev…0001").size(), 1u);
    EXPECT_EQ(logs.matching("[apns] 429 for token busy-dev…0002 — backing off").size(), 1u);
    // Devices go in registration order, one after another.
    EXPECT_EQ(paths(), (std::vector<std::string>{"/3/device/gone-device-token-0001", "/3/device/busy-device-token-0002",
                                                 "/3/device/fine-device-token-0003"}));

    clock_->advance(59s);
    sender_->NotifyNewMail("ann@example.test", "2", "t", 2);
    // The count rises by one, from 3 to 4: the pruned device is gone from the store and the
    // throttled one is still inside its minute.
    ASSERT_TRUE(waitUntil([&] { return requests() == 4; }));
    EXPECT_EQ(paths().back(), "/3/device/fine-device-token-0003");

    // Now 61 seconds after the 429. The throttled device is due again and gets a good status this
    // time, so this round adds two requests and the total is 6.
    clock_->advance(2s);
    apple_.script("/3/device/busy-device-token-0002", 200);
    sender_->NotifyNewMail("ann@example.test", "3", "t", 3);
    ASSERT_TRUE(waitUntil([&] { return requests() == 6; }));
    auto p = paths();
    EXPECT_EQ(p[4], "/3/device/busy-device-token-0002");
    EXPECT_EQ(p[5], "/3/device/fine-device-token-0003");
}

TEST_F(APNSSender, OtherStatusesAreLoggedAndKeepTheDevice) {
    qv::testing::LogCapture logs;
    auto store = devices({{"ann@example.test", "short", ""}});
    // The reply is 427 bytes long, 27 of JSON and 400 of filler, and the log line may quote no
    // more than 300 of them.
    apple_.script("/3/device/short", 400, std::string(R"({"reason":"BadDeviceToken"})") + std::string(400, 'x'));
    sender_->NotifyNewMail("ann@example.test", "1", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return !logs.matching("[apns] unexpected status 400 for short: ").empty(); }));
    const std::string line = logs.matching("unexpected status")[0];
    EXPECT_NE(line.find(R"({"reason":"BadDeviceToken"})"), std::string::npos);
    EXPECT_EQ(line.size(), std::string("[apns] unexpected status 400 for short: ").size() + 300);
    // The reason speaks of a bad token, yet the device stays: this status is logged, not taken as
    // proof that the registration is gone.
    EXPECT_FALSE(store->deleted("short"));
}

TEST_F(APNSSender, ATokenCannotSteerTheRequestPath) {
    devices({{"ann@example.test", "../../1/x?y=/z", ""}});
    sender_->NotifyNewMail("ann@example.test", "1", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return requests() == 1; }));
    // Slashes, the question mark and the equals sign are escaped while dots stay, so the whole
    // token remains one segment after /3/device/.
    EXPECT_EQ(apple_.server.requests()[0].path, "/3/device/..%2F..%2F1%2Fx%3Fy%3D%2Fz");
}

TEST_F(APNSSender, ChatPushesFollowTheDeviceScopeElseTheAccounts) {
    // The second device has its own scope, "dm". The third has none and follows its account, which
    // is set to "dm". The first has neither and gets everything.
    devices({{"ann@example.test", "ann-all", ""},
             {"ann@example.test", "ann-dm", "dm"},
             {"bob@example.test", "bob-follows", ""}},
            {{"bob@example.test", "dm"}});
    sender_->NotifyChat("ann@example.test", "Team Lead", "general", "hi all", 7, 0, "channel");
    ASSERT_TRUE(waitUntil([&] { return requests() == 1; }));
    // This channel message must produce no request, as bob's account takes direct messages only.
    // The next call reaches both of ann's devices, which brings the total from 1 to 3.
    sender_->NotifyChat("bob@example.test", "Team Lead", "general", "hi all", 7, 0, "channel");
    sender_->NotifyChat("ann@example.test", "bob", "bob@example.test", "psst", 9, 4, "dm");
    ASSERT_TRUE(waitUntil([&] { return requests() == 3; }));
    sender_->NotifyChat("bob@example.test", "ann", "ann@example.test", "psst", 9, 0, "dm");
    ASSERT_TRUE(waitUntil([&] { return requests() == 4; }));
    auto reqs = apple_.server.requests();
    EXPECT_EQ(reqs[0].path, "/3/device/ann-all");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["aps"]["alert"]["title"], "Team Lead · #general");
    EXPECT_EQ(reqs[0].header("apns-collapse-id"), "chat-7");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["qv_url"], "/chat?conv=7");
    EXPECT_EQ(reqs[1].path, "/3/device/ann-all");
    EXPECT_EQ(reqs[2].path, "/3/device/ann-dm");
    EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["aps"]["alert"]["title"], "bob");
    // A root of 4 adds the thread to the link; the channel message above had root 0 and its link
    // stops at the conversation.
    EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["qv_url"], "/chat?conv=9&thread=4");
    EXPECT_EQ(reqs[3].path, "/3/device/bob-follows");
}

TEST_F(APNSSender, AFailingDeviceListEndsTheNotification) {
    qv::testing::LogCapture logs;
    auto store = devices({{"ann@example.test", "tok", ""}});
    store->failLists();
    sender_->NotifyNewMail("ann@example.test", "1", "t", 1);
    // The line is checked without a wait, so the device list has to be read, and its failure
    // logged, before the call returns.
    EXPECT_EQ(logs.matching("[apns] list devices for ann@example.test: database: closed").size(), 1u);
    EXPECT_EQ(requests(), 0u);
}

TEST(APNSConfigure, StartUpLines) {
    qv::testing::TempDir dir;
    const std::string ec = dir.write("ec.p8", qv::testing::ecPKCS8PEM());
    const std::string p384 = dir.write("p384.p8", qv::testing::ecPKCS8PEM("P-384"));
    const std::string rsa = dir.write("rsa.p8", qv::testing::rsaPKCS8PEM());
    const std::string junk = dir.write("junk.p8", "not a key");
    // A complete environment with changes laid over it. An extra with an empty value keeps the
    // variable present but empty, which the sender must treat like a missing one.
    auto full = [&](std::string path, std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env{
            {"APNS_KEY_PATH", path}, {"APNS_KEY_ID", "K"}, {"APNS_TEAM_ID", "T"}, {"APNS_TOPIC", "com.example.app"}};
        for (auto& [k, v] : extra) env[k] = v;
        return env;
    };
    struct Case {
        std::map<std::string, std::string> env;
        std::string line;
        std::string endpoint;
    };
    // APNS_ENV is matched exactly: "Sandbox" and " sandbox" both end up as production. A trailing
    // slash is cut from a configured endpoint. A P-384 key is refused with the same text as an RSA
    // one, because ES256 needs the P-256 curve.
    const std::vector<Case> cases = {
        {{}, "[apns] disabled: no APNS_KEY_PATH configured", ""},
        {full(ec, {{"APNS_TOPIC", ""}}),
         "[apns] disabled: apns: key path, key id, team id and topic are all required (push will not be sent)", ""},
        {full(ec), "[apns] enabled: topic=com.example.app env=production", kProductionEndpoint},
        {full(ec, {{"APNS_ENV", "Sandbox"}}), "[apns] enabled: topic=com.example.app env=production",
         kProductionEndpoint},
        {full(ec, {{"APNS_ENV", " sandbox"}}), "[apns] enabled: topic=com.example.app env=production",
         kProductionEndpoint},
        {full(ec, {{"APNS_ENV", "sandbox"}}), "[apns] enabled: topic=com.example.app env=sandbox", kSandboxEndpoint},
        {full(ec, {{"APNS_ENDPOINT", "https://apns.internal.test/"}}),
         "[apns] enabled: topic=com.example.app env=production", "https://apns.internal.test"},
        {full(dir.file("missing.p8")),
         "[apns] disabled: apns: read key: open " + dir.file("missing.p8") +
             ": No such file or directory (push will not be sent)",
         ""},
        {full(junk), "[apns] disabled: apns: no PEM block in key file (push will not be sent)", ""},
        {full(rsa), "[apns] disabled: apns: key is not ECDSA (Apple .p8 keys are ES256) (push will not be sent)", ""},
        {full(p384), "[apns] disabled: apns: key is not ECDSA (Apple .p8 keys are ES256) (push will not be sent)", ""},
    };
    auto group = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{1, 8, "pushtest"});
    auto client = std::make_shared<net::Client>(net::ClientOptions{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        qv::testing::LogCapture logs;
        auto sender = Configure(config::mapEnv(c.env), SenderDeps{client, testfx::fakeClock()});
        // The whole log is compared, so a configuration writes exactly one line, whether it is
        // accepted or refused.
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
        // An empty endpoint in the table stands for a refused configuration, for which Configure
        // returns a null sender.
        EXPECT_EQ(sender != nullptr, !c.endpoint.empty());
        if (sender) {
            EXPECT_EQ(sender->endpoint(), c.endpoint);
        }
    }
}

}  // namespace
}  // namespace qv::push::apns::apns_test
