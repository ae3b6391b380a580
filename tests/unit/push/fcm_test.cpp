/*
 * Drives the push sender against one fake server that plays both Google hosts. A send first needs
 * an access token: the sender signs an assertion with the key from its JSON file, exchanges it at
 * the token endpoint, and uses the result for its messages. The fake verifies the assertion and
 * accepts just the tokens it issued, so a message that gets through proves the whole chain. Tests
 * wait for sends or log lines, as work may finish after the call returns, and move token age and
 * back-off with the fake clock. The last test covers the start-up line for various key files.
 */
#include "push/fcm.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/env.hpp"
#include "support/log_capture.hpp"
#include "support/test_keys.hpp"
#include "support/wait.hpp"
#include "unit/push/push_fixture.hpp"
#include "util/text.hpp"

using qv::testing::waitUntil;

namespace qv::push::fcm::fcm_test {
namespace {

using namespace std::chrono_literals;
using testfx::Device;
using testfx::MemoryDevices;
using testing::H2Reply;
using testing::H2Request;

constexpr const char* kTokenURL = "https://oauth2.googleapis.test/token";
constexpr const char* kAPIURL = "https://fcm.googleapis.test";

// An empty email leaves client_email out altogether instead of writing an empty value, which gives
// the start-up test a key file with a missing field.
std::string keyFileJSON(const std::string& pem, const std::string& email = "push@proj-1.iam.example") {
    nlohmann::json j{{"type", "service_account"}, {"project_id", "proj-1"}, {"private_key", pem}};
    if (!email.empty()) j["client_email"] = email;
    return j.dump();
}

// The Google token endpoint (checks the assertion, issues numbered tokens) and the send
// endpoint (checks the access token, answers the status scripted for the device).
class GoogleFake {
public:
    // One server answers for both host names; the handler tells them apart by path, not by host.
    explicit GoogleFake(std::string publicKeyPEM)
        : publicKey_(std::move(publicKeyPEM)),
          server([this](const H2Request& r) { return answer(r); }, {"oauth2.googleapis.test", "fcm.googleapis.test"}) {}

    void scriptDevice(const std::string& token, int status, std::string body) {
        std::lock_guard lk(mu_);
        devices_[token] = {status, std::move(body)};
    }
    // While a reply is set, every exchange with a valid assertion gets it and no token is issued.
    // Passing nullopt brings back normal issuing.
    void scriptTokenReply(std::optional<H2Reply> reply) {
        std::lock_guard lk(mu_);
        tokenReply_ = std::move(reply);
    }
    void slowExchanges(std::chrono::milliseconds d) { exchangeDelay_ = d; }
    int exchanges() const { return exchanges_.load(); }
    // Everything but the token exchanges counts as a send, including requests that the fake
    // refused.
    std::vector<H2Request> sends() const {
        std::vector<H2Request> out;
        for (auto& r : server.requests())
            if (r.path != "/token") out.push_back(r);
        return out;
    }
    std::string lastAssertionClaims() {
        std::lock_guard lk(mu_);
        return lastClaims_;
    }

    std::string publicKey_;
    testing::H2TestServer server;

private:
    H2Reply answer(const H2Request& r) {
        // Token requests branch off before the lock is taken: token() locks the same mutex itself,
        // and a std::mutex locked twice by one thread does not work.
        if (r.path == "/token") return token(r);
        std::lock_guard lk(mu_);
        // The authorization header must match an issued one in full, so a send made without a
        // completed exchange gets 401.
        if (r.path != "/v1/projects/proj-1/messages:send" || !issued_.count(r.header("authorization")))
            return H2Reply{401, R"({"error":{"status":"UNAUTHENTICATED"}})"};
        // Parsing runs with exceptions off, so a malformed body gives a discarded value and is
        // looked up under an empty token instead of throwing in the handler.
        auto msg = nlohmann::json::parse(r.body, nullptr, false);
        auto it = devices_.find(msg.is_discarded() ? "" : msg["message"].value("token", ""));
        if (it == devices_.end()) return H2Reply{200, R"({"name":"projects/proj-1/messages/1"})"};
        return H2Reply{it->second.first, it->second.second};
    }
    H2Reply token(const H2Request& r) {
        // Counted before any check, so refused and scripted exchanges are included.
        ++exchanges_;
        // The delay comes before the lock, so a slow exchange does not hold up sends or calls that
        // script the fake.
        std::this_thread::sleep_for(exchangeDelay_.load());
        // The body is compared as sent, so the grant type has to come first and with its colons
        // percent-encoded.
        const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
        if (r.header("content-type") != "application/x-www-form-urlencoded" || !text::startsWith(r.body, prefix))
            return H2Reply{400, R"({"error":"invalid_request"})"};
        auto parts = text::split(r.body.substr(prefix.size()), ".");
        if (parts.size() != 3 ||
            !crypto::verifyRS256(publicKey_, parts[0] + "." + parts[1], crypto::base64urlDecode(parts[2]).value_or("")))
            return H2Reply{400, R"({"error":"invalid_grant"})"};
        std::lock_guard lk(mu_);
        // The claims are kept only once the signature has been verified, but before a scripted
        // reply is returned, so they are recorded for those exchanges as well.
        lastClaims_ = crypto::base64urlDecode(parts[1]).value_or("");
        if (tokenReply_) return *tokenReply_;
        // The number follows the count of tokens issued so far: the first is ya29.token-1.
        // Scripted replies add nothing to the set and so use up no number.
        const std::string access = "ya29.token-" + std::to_string(issued_.size() + 1);
        issued_.insert("Bearer " + access);
        return H2Reply{200, R"({"access_token":")" + access + R"(","expires_in":3599,"token_type":"Bearer"})"};
    }

    std::mutex mu_;
    std::map<std::string, std::pair<int, std::string>> devices_;
    std::optional<H2Reply> tokenReply_;
    std::set<std::string> issued_;
    std::string lastClaims_;
    std::atomic<int> exchanges_{0};
    std::atomic<std::chrono::milliseconds> exchangeDelay_{0ms};
};

class FCMSender : public ::testing::Test {
protected:
    // The key is made as PKCS#1 text; its public half goes to the fake and the private half into
    // the key file. The fake is built before the sender, whose client is made for that server.
    FCMSender()
        : pem_(qv::testing::rsaPKCS1PEM()),
          google_(crypto::parsePKCS1RSA(crypto::firstPemBlock(pem_).value().der).value().publicKeyPEM()),
          group_(std::make_shared<util::TaskGroup>(util::TaskGroupOptions{2, 256, "pushtest"})),
          clock_(testfx::fakeClock()) {
        Endpoints e{kTokenURL, kAPIURL, kScope};
        auto sender = NewSender(dir_.write("sa.json", keyFileJSON(pem_)), e,
                                SenderDeps{testfx::clientFor(google_.server, group_), clock_});
        EXPECT_TRUE(sender.ok()) << sender.error().what();
        sender_ = *sender;
    }
    // Releasing the sender and joining the group here, ahead of the members' own destruction,
    // keeps the fake and the clock alive for tasks still finishing.
    ~FCMSender() override {
        sender_.reset();
        group_->join();
    }
    std::shared_ptr<MemoryDevices> devices(std::vector<Device> d) {
        auto store = std::make_shared<MemoryDevices>(std::move(d));
        sender_->SetDeviceStore(store);
        return store;
    }
    size_t sends() { return google_.sends().size(); }

    qv::testing::TempDir dir_;
    std::string pem_;
    GoogleFake google_;
    std::shared_ptr<util::TaskGroup> group_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<Sender> sender_;
};

TEST_F(FCMSender, NewMailMessageIsByteExactAfterOneExchange) {
    devices({{"ann@example.test", "android-1", ""}});
    sender_->NotifyNewMail("ann@example.test", "Lunch?", "Bob", 42);
    ASSERT_TRUE(waitUntil([&] { return sends() == 1; }));
    auto r = google_.sends()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.authority, "fcm.googleapis.test");
    EXPECT_EQ(r.header("authorization"), "Bearer ya29.token-1");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(
        r.body,
        R"({"message":{"android":{"collapse_key":"mail","notification":{"channel_id":"quorvane_suite_events",)"
        R"("default_sound":true,"tag":"mail"}},"data":{"qv_tag":"mail","qv_url":"/mailbox/ann@example.test/inbox/42"},)"
        R"("notification":{"body":"Lunch?","title":"Bob"},"token":"android-1"}})");
    EXPECT_EQ(google_.exchanges(), 1);
    // The audience is the token URL that the sender was given, and the expiry lies 3600 seconds
    // after the issue time, which is the fake clock's start.
    EXPECT_EQ(google_.lastAssertionClaims(),
              R"({"aud":"https://oauth2.googleapis.test/token","exp":1700003600,"iat":1700000000,)"
              R"("iss":"push@proj-1.iam.example","scope":"https://www.googleapis.com/auth/firebase.messaging"})");
}

TEST_F(FCMSender, OneExchangePer55Minutes) {
    devices({{"ann@example.test", "android-1", ""}});
    // The steps add up to 0, 54, 56 and 110 minutes. The first token is still good at 54 and
    // replaced at 56; the second is then 54 minutes old at 110 and is kept.
    for (auto [step, expected] :
         std::vector<std::pair<std::chrono::minutes, int>>{{0min, 1}, {54min, 1}, {2min, 2}, {54min, 2}}) {
        clock_->advance(step);
        const size_t before = sends();
        sender_->NotifyNewMail("ann@example.test", "x", "t", 1);
        ASSERT_TRUE(waitUntil([&] { return sends() == before + 1; }));
        EXPECT_EQ(google_.exchanges(), expected);
    }
}

TEST_F(FCMSender, SendsArrivingDuringAnExchangeWaitForItsToken) {
    devices({{"ann@example.test", "a-1", ""}, {"bob@example.test", "b-1", ""}, {"cy@example.test", "c-1", ""}});
    // The pause holds the first exchange open long enough for the other two accounts'
    // notifications to arrive during it. Without it they could find a finished token and the test
    // would show nothing about waiting.
    google_.slowExchanges(300ms);
    for (const char* who : {"ann@example.test", "bob@example.test", "cy@example.test"})
        sender_->NotifyNewMail(who, "x", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return sends() == 3; }));
    EXPECT_EQ(google_.exchanges(), 1);
}

TEST_F(FCMSender, StatusesPruneBackOffOrLog) {
    struct Case {
        int status;
        std::string body;
        bool pruned;
        std::string line;
    };
    // Pruning needs the UNREGISTERED code in the body, with 400 as well as 404; the status alone
    // does not decide. The 503 and 429 replies have no body and lead to a back-off.
    const std::vector<Case> cases = {
        {400, R"({"error":{"details":[{"errorCode":"UNREGISTERED"}]}})", true,
         "[fcm] pruned unregistered token dev-0000…0001"},
        {404, R"({"error":{"details":[{"errorCode":"UNREGISTERED"}]}})", true,
         "[fcm] pruned unregistered token dev-0000…0001"},
        {400, R"({"error":{"status":"INVALID_ARGUMENT"}})", false,
         R"([fcm] unexpected status 400 for dev-0000…0001: {"error":{"status":"INVALID_ARGUMENT"}})"},
        // A wrong project id answers 404 for every token: no registration may go for that.
        {404, R"({"error":{"status":"NOT_FOUND"}})", false,
         R"([fcm] unexpected status 404 for dev-0000…0001: {"error":{"status":"NOT_FOUND"}})"},
        {503, "", false, "[fcm] 503 for token dev-0000…0001 — backing off"},
        {429, "", false, "[fcm] 429 for token dev-0000…0001 — backing off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        qv::testing::LogCapture logs;
        // A new store each round brings the device back after a round that pruned it. The token
        // stays the same, so a back-off from the 503 round would reach into the 429 round if the
        // clock were not moved at the end.
        auto store = devices({{"ann@example.test", "dev-00000000-0001", ""}});
        google_.scriptDevice("dev-00000000-0001", c.status, c.body);
        // Requests pile up over the rounds, so the count is taken relative to this point; one more
        // means that a failed send was not retried at once.
        const size_t before = sends();
        sender_->NotifyNewMail("ann@example.test", "x", "t", 1);
        ASSERT_TRUE(waitUntil([&] { return !logs.matching("dev-0000…0001").empty(); }));
        EXPECT_EQ(logs.matching("dev-0000…0001"), std::vector<std::string>{c.line});
        EXPECT_EQ(store->deleted("dev-00000000-0001"), c.pruned);
        EXPECT_EQ(sends(), before + 1);
        clock_->advance(61s);  // past any back-off
    }
}

TEST_F(FCMSender, ABackedOffDeviceIsSkippedForAMinuteWhileOthersAreServed) {
    devices({{"ann@example.test", "busy", ""}, {"ann@example.test", "fine", ""}});
    google_.scriptDevice("busy", 503, "");
    auto tokens = [&] {
        std::vector<std::string> out;
        for (auto& r : google_.sends()) out.push_back(nlohmann::json::parse(r.body)["message"]["token"]);
        return out;
    };
    sender_->NotifyNewMail("ann@example.test", "x", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return sends() == 2; }));
    clock_->advance(59s);
    sender_->NotifyNewMail("ann@example.test", "x", "t", 2);
    ASSERT_TRUE(waitUntil([&] { return sends() == 3; }));
    clock_->advance(2s);
    sender_->NotifyNewMail("ann@example.test", "x", "t", 3);
    ASSERT_TRUE(waitUntil([&] { return sends() == 5; }));
    // The first round reaches both devices, the second at 59 seconds just "fine", the third at 61
    // seconds both again: five sends in all. The 503 stays scripted, so the last "busy" is a new
    // attempt, not a recovery.
    EXPECT_EQ(tokens(), (std::vector<std::string>{"busy", "fine", "fine", "busy", "fine"}));
}

TEST_F(FCMSender, AReplyWithoutAccessTokenSendsNothingAndTheNextSendExchangesAgain) {
    qv::testing::LogCapture logs;
    devices({{"ann@example.test", "android-1", ""}});
    // The status is 200 but the token is missing, which has to count as a failed exchange: nothing
    // is sent with an empty token.
    google_.scriptTokenReply(H2Reply{200, R"({"expires_in":3599})"});
    sender_->NotifyNewMail("ann@example.test", "x", "t", 1);
    ASSERT_TRUE(waitUntil([&] { return !logs.matching("[fcm] oauth token:").empty(); }));
    EXPECT_EQ(logs.matching("[fcm] oauth token:"),
              std::vector<std::string>{"[fcm] oauth token: oauth response had no access_token"});
    EXPECT_EQ(sends(), 0u);
    google_.scriptTokenReply(H2Reply{500, "backend error"});
    sender_->NotifyNewMail("ann@example.test", "x", "t", 2);
    ASSERT_TRUE(waitUntil([&] { return logs.matching("[fcm] oauth token:").size() == 2; }));
    EXPECT_EQ(logs.matching("[fcm] oauth token:")[1], "[fcm] oauth token: oauth token exchange: 500 backend error");
    google_.scriptTokenReply(std::nullopt);
    sender_->NotifyNewMail("ann@example.test", "x", "t", 3);
    ASSERT_TRUE(waitUntil([&] { return sends() == 1; }));
    // One exchange per notification, as a failure is neither cached nor followed by a pause; the
    // clock has not moved in this test.
    EXPECT_EQ(google_.exchanges(), 3);
}

TEST(FCMConfigure, StartUpLines) {
    qv::testing::TempDir dir;
    struct Case {
        std::string file;  // empty: no FCM_KEY_PATH
        std::string line;
    };
    // Both PEM encodings of an RSA key are accepted. The refusals differ by stage: JSON that does
    // not parse, a missing field, text without PEM, and a key of another kind.
    const std::vector<Case> cases = {
        {"", "[fcm] disabled: no FCM_KEY_PATH configured"},
        {dir.write("pkcs1.json", keyFileJSON(qv::testing::rsaPKCS1PEM())),
         "[fcm] enabled: project=proj-1 account=push@proj-1.iam.example"},
        {dir.write("pkcs8.json", keyFileJSON(qv::testing::rsaPKCS8PEM())),
         "[fcm] enabled: project=proj-1 account=push@proj-1.iam.example"},
        {dir.write("ec.json", keyFileJSON(qv::testing::ecPKCS8PEM())),
         "[fcm] disabled: fcm: parse private key: private key is not RSA (android push will not be sent)"},
        {dir.write("noemail.json", keyFileJSON(qv::testing::rsaPKCS1PEM(), "")),
         "[fcm] disabled: fcm: key json missing project_id/private_key/client_email (android push will not be sent)"},
        {dir.write("nopem.json", keyFileJSON("not pem")),
         "[fcm] disabled: fcm: parse private key: no PEM block in private_key (android push will not be sent)"},
        {dir.write("bad.json", "{not json"),
         "[fcm] disabled: fcm: parse key json: not a JSON object (android push will not be sent)"},
    };
    auto client = std::make_shared<net::Client>(net::ClientOptions{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        qv::testing::LogCapture logs;
        std::map<std::string, std::string> env;
        // Without a file the variable is left unset instead of being set to an empty path.
        if (!c.file.empty()) env["FCM_KEY_PATH"] = c.file;
        auto sender = Configure(config::mapEnv(env), SenderDeps{client, testfx::fakeClock()});
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
        // "disabled" does not contain "enabled", so this search tells the two kinds of line apart
        // and a sender is expected for just the accepted keys.
        EXPECT_EQ(sender != nullptr, c.line.find("enabled") != std::string::npos);
    }
}

}  // namespace
}  // namespace qv::push::fcm::fcm_test
