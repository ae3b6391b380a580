// New mail and chat messages pushed to phones through the real executable in core mode: the
// Dovecot fixture delivers, and one loopback HTTP/2 server plays the Apple service and the
// Google token and send endpoints (its CA trusted through OUTBOUND_CA_FILE).
#include <gtest/gtest.h>

#include <cstdio>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "support/h2_server.hpp"
#include "support/test_keys.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

namespace qv::desktop::coretest::push_core_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// cookie holds just the name=value pair that later requests send back. It is empty when login set
// no such cookie, so the tests assert on it before going on.
struct Account {
    qv::testing::MailUser user;
    std::string cookie;
};

// What a phone would be shown, from either service's request.
struct Push {
    std::string service, device, title, body, link;
};

// The fake services server is a member built in the constructor, so its port and CA file are known
// when SetUp fills the environment of the core process. Tests then act as the page would, through
// call(), and read what the phones would get from the requests that server recorded.
class PushCore : public CoreWithMail {
protected:
    PushCore()
        : CoreWithMail("ann"), services_([](const qv::testing::H2Request& r) {
              // Just the token request needs a real answer. Any other path, sends to both services
              // included, gets 200 with an empty object and so counts as accepted.
              if (r.path == "/token")
                  return qv::testing::H2Reply{200, R"({"access_token":"ya29.e2e","expires_in":3599})"};
              return qv::testing::H2Reply{200, "{}"};
          }) {}

    void SetUp() override {
        auto env = imapEnv();
        env["APNS_KEY_PATH"] = keys_.write("apns.p8", qv::testing::ecPKCS8PEM());
        env["APNS_KEY_ID"] = "KEYE2E";
        env["APNS_TEAM_ID"] = "TEAME2E";
        env["APNS_TOPIC"] = "test.quorvane.app";
        // The project_id here comes back in the path of the FCM send request, which pushes()
        // matches literally, and in the log line checked below.
        env["FCM_KEY_PATH"] = keys_.write("fcm.json", json{{"project_id", "proj-e2e"},
                                                           {"client_email", "push@proj-e2e.iam.example"},
                                                           {"private_key", qv::testing::rsaPKCS8PEM()}}
                                                          .dump());
        // Both services share one root, so the request path alone tells them apart.
        const std::string root = "https://127.0.0.1:" + std::to_string(services_.port());
        env["APNS_ENDPOINT"] = root;
        env["FCM_TOKEN_URL"] = root + "/token";
        env["FCM_API_URL"] = root;
        env["OUTBOUND_CA_FILE"] = services_.caFile();
        core_ = std::make_unique<Child>(std::vector<std::string>{"--core"}, env, errPath());
        auto info = awaitCoreJSON();
        ASSERT_TRUE(info) << coreLog();
        port_ = static_cast<uint16_t>((*info)["port"].get<int>());
        token_ = (*info)["token"];
        // The log is read once without waiting, so both lines must be written before the core
        // reports its port. Checking them here makes a rejected key or setting fail in SetUp and
        // not later as a push that never came.
        ASSERT_NE(coreLog().find("[apns] enabled: topic=test.quorvane.app env=production"), std::string::npos)
            << coreLog();
        ASSERT_NE(coreLog().find("[fcm] enabled: project=proj-e2e account=push@proj-e2e.iam.example"),
                  std::string::npos);
    }
    // core_ is still null if SetUp stopped before starting the process.
    void TearDown() override {
        if (core_) {
            EXPECT_TRUE(stopCore(*core_)) << coreLog();
        }
    }

    // Header names are compared without case, and the value is cut at the first semicolon:
    // "authToken=abc; Path=/" gives "authToken=abc". The status check is an EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    Account signIn(const qv::testing::MailUser& u) {
        const json login = {{"email", u.address}, {"password", u.password}};
        auto r = qv::testing::fetch(port_, "POST", "/api/auth/login",
                                    {{"X-Core-Token", token_}, {"Content-Type", "application/json"}}, login.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        for (const auto& [k, v] : r.headers)
            if (text::equalFoldASCII(k, "Set-Cookie") && v.rfind("authToken=", 0) == 0)
                return Account{u, v.substr(0, v.find(';'))};
        return Account{u, ""};
    }
    // A null body is sent as an empty string. The reply is parsed with exceptions off, so a reply
    // that is not JSON gives a discarded value and the caller can still check the status.
    std::pair<int, json> call(const Account& a, std::string_view method, const std::string& target,
                              const json& body = nullptr) {
        auto r =
            qv::testing::fetch(port_, method, target,
                               {{"X-Core-Token", token_}, {"Cookie", a.cookie}, {"Content-Type", "application/json"}},
                               body.is_null() ? "" : body.dump());
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // An empty scope skips the second request and leaves the device with the scope that
    // registration gave it. A failed ASSERT here ends this helper but not the test that called it.
    void registerDevice(const Account& a, const std::string& token, const std::string& platform,
                        const std::string& scope = "") {
        ASSERT_EQ(call(a, "POST", "/api/push/register", {{"device_token", token}, {"platform", platform}}).first, 200);
        if (!scope.empty()) {
            ASSERT_EQ(call(a, "POST", "/api/push/scope", {{"device_token", token}, {"chat_notify_scope", scope}}).first,
                      200);
        }
    }
    // The whole log is searched from its start, so a line written before the call ends the wait at
    // once. The result is dropped: if the line never comes, the caller goes on after 30 seconds
    // and its next check fails.
    void awaitLog(const std::string& line) {
        (void)waitUntil([&] { return coreLog().find(line) != std::string::npos; }, {.limit = 30s, .every = 50ms});
    }
    void awaitFullSync(const std::string& address) { awaitLog("[sync] " + address + ": full sync complete"); }

    // The pushes the services have received so far, in arrival order.
    std::vector<Push> pushes() const {
        // The list is rebuilt from all recorded requests on each call and is never reset, so
        // counts in a test add up across its steps. Token requests match neither path and drop
        // out. The prefix "/3/device/" is 10 characters long, so "/3/device/bob-follows-all"
        // yields the device "bob-follows-all".
        std::vector<Push> out;
        for (const auto& r : services_.requests()) {
            auto body = json::parse(r.body, nullptr, false);
            if (text::startsWith(r.path, "/3/device/"))
                out.push_back({"apns", r.path.substr(10), body["aps"]["alert"]["title"], body["aps"]["alert"]["body"],
                               body["qv_url"]});
            else if (r.path == "/v1/projects/proj-e2e/messages:send")
                out.push_back({"fcm", body["message"]["token"], body["message"]["notification"]["title"],
                               body["message"]["notification"]["body"], body["message"]["data"]["qv_url"]});
        }
        return out;
    }
    // This waits for at least n pushes, so a surplus one passes here; a test that needs an exact
    // count checks the size itself.
    bool awaitPushes(size_t n, std::chrono::milliseconds limit) const {
        return static_cast<bool>(waitUntil([&] { return pushes().size() >= n; }, limit));
    }
    // The query filters by address alone, not by folder. MAX over no rows gives one row holding
    // NULL, which becomes 0, so a caller can poll this before anything is stored.
    int64_t newestInboxID(const std::string& address) {
        auto db = openCoreStore();
        int64_t id = 0;
        if (auto row = db->queryRow("SELECT MAX(id) FROM messages WHERE email = ?", address))
            id = row->int64(0).value_or(0);
        closeCoreStore(db);
        return id;
    }

    // Members are destroyed in reverse order, so the core process object goes before the server it
    // talks to and before the directory with its key files.
    qv::testing::TempDir keys_;
    qv::testing::H2TestServer services_;
    std::unique_ptr<Child> core_;
    uint16_t port_ = 0;
    std::string token_;
};

// The sender's display name and the subject are what the push must show as title and body. The id
// keeps the Message-ID of each mail distinct.
std::string mail(const std::string& to, const std::string& subject, const std::string& id) {
    return "From: Bob Sender <bob@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           "@push.test>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\nNumbers attached.\r\n";
}

// One mail must give one push per service, and a second mail, sent after the setting is turned
// off, must give none.
TEST_F(PushCore, NewMailReachesBothServicesUnlessNotificationsAreOff) {
    Account ann = signIn(user);
    ASSERT_FALSE(ann.cookie.empty()) << coreLog();
    registerDevice(ann, "ios-ann-device-0001", "ios");
    registerDevice(ann, "and-ann-device-0001", "android");
    // Waiting here keeps the delivery below from landing in the middle of the first mirror of the
    // mailbox.
    awaitFullSync(user.address);
    // Sign-in mirrors the mailbox; the new-mail loop is started as the page starts it.
    ASSERT_EQ(call(ann, "POST", "/api/sync/start").first, 200) << coreLog();
    awaitLog("[sync] " + user.address + ": IDLE loop started");
    std::this_thread::sleep_for(1s);  // the loop's first check and IDLE command: the loop shows no sign of them

    const auto delivered = std::chrono::steady_clock::now();
    qv::testing::deliverMessage(user.address, mail(user.address, "Quarterly numbers", "q1"));
    ASSERT_TRUE(awaitPushes(2, 10s)) << coreLog();
    // The delay is a figure, not a check: the suite's load decides it here.
    std::printf("delivery to both services: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - delivered)
                        .count()));
    // The link carries the stored row's id, so it can be built only after the message is in the
    // store; id 1 would give a link ending in "/inbox/1".
    const std::string link = "/mailbox/" + user.address + "/inbox/" + std::to_string(newestInboxID(user.address));
    auto got = pushes();
    // The two services may be reached in either order. Sorting by name puts "apns" at index 0 and
    // "fcm" at index 1.
    std::sort(got.begin(), got.end(), [](const Push& a, const Push& b) { return a.service < b.service; });
    EXPECT_EQ(got[0].service, "apns");
    EXPECT_EQ(got[0].device, "ios-ann-device-0001");
    EXPECT_EQ(got[1].service, "fcm");
    EXPECT_EQ(got[1].device, "and-ann-device-0001");
    for (const auto& p : got) {
        EXPECT_EQ(p.title, "Bob Sender");
        EXPECT_EQ(p.body, "Quarterly numbers");
        EXPECT_EQ(p.link, link);
    }

    ASSERT_EQ(call(ann, "POST", "/api/settings", {{"notifications_enabled", false}}).first, 200);
    // The wait after this ends once an id of 2 or more is stored. Without it, the silence could be
    // measured before the core had even seen the mail.
    qv::testing::deliverMessage(user.address, mail(user.address, "Quiet please", "q2"));
    (void)waitUntil([&] { return newestInboxID(user.address) >= 2; }, {.limit = 20s, .every = 50ms});
    std::this_thread::sleep_for(1500ms);  // room for a wrong push to arrive: a push not sent leaves no sign
    // The two are the pushes of the first mail, still in the list.
    EXPECT_EQ(pushes().size(), 2u) << coreLog();
}

// Bob has one device without a set scope and one limited to "dm". A channel message must reach the
// first alone, a direct message both.
TEST_F(PushCore, ChatMessagesFollowEachDevicesScope) {
    Account ann = signIn(user);
    Account bob = signIn(qv::testing::freshMailUser("pushbob"));
    ASSERT_FALSE(ann.cookie.empty() || bob.cookie.empty()) << coreLog();
    registerDevice(bob, "bob-follows-all", "ios");
    registerDevice(bob, "bob-dm-only-01", "android", "dm");

    auto [created, channel] = call(ann, "POST", "/api/chat/channels/create", {{"name", "general"}});
    ASSERT_EQ(created, 200) << channel.dump();
    const int64_t conv = channel["id"];
    // This has to come before Ann writes, since it is what makes Bob a member of the channel.
    ASSERT_EQ(call(bob, "GET", "/api/chat/messages?conversation_id=" + std::to_string(conv)).first, 200);  // joins
    ASSERT_EQ(
        call(ann, "POST", "/api/chat/messages/send", {{"conversation_id", conv}, {"body_md", "stand-up in 5"}}).first,
        200);
    ASSERT_TRUE(awaitPushes(1, 5s)) << coreLog();
    std::this_thread::sleep_for(500ms);  // room for a wrong second push: a push not sent leaves no sign
    auto got = pushes();
    ASSERT_EQ(got.size(), 1u);
    // The expected sender name is the part of the address before the @.
    const std::string annName = user.address.substr(0, user.address.find('@'));
    EXPECT_EQ(got[0].device, "bob-follows-all");
    EXPECT_EQ(got[0].title, annName + " · #general");
    EXPECT_EQ(got[0].body, "stand-up in 5");
    EXPECT_EQ(got[0].link, "/chat?conv=" + std::to_string(conv));

    auto [dmStatus, dm] = call(ann, "POST", "/api/chat/dm/request", {{"target", bob.user.address}});
    ASSERT_EQ(dmStatus, 200) << dm.dump();
    const int64_t dmConv = dm["conversation_id"];
    ASSERT_EQ(call(ann, "POST", "/api/chat/messages/send", {{"conversation_id", dmConv}, {"body_md", "psst"}}).first,
              200);
    // Three is the one channel push from before plus one direct message push for each of Bob's two
    // devices.
    ASSERT_TRUE(awaitPushes(3, 5s)) << coreLog();
    got = pushes();
    std::vector<std::string> devices;
    // Index 0 is the channel push already checked, so the loop starts at 1. A direct message has
    // the bare sender name as its title, with no channel part.
    for (size_t i = 1; i < got.size(); ++i) {
        devices.push_back(got[i].device);
        EXPECT_EQ(got[i].title, annName);
        EXPECT_EQ(got[i].body, "psst");
    }
    // Arrival order between the services is not fixed. Comparing the whole sorted list also
    // catches a device that was pushed to twice.
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, (std::vector<std::string>{"bob-dm-only-01", "bob-follows-all"}));
}

}  // namespace
}  // namespace qv::desktop::coretest::push_core_test
