// Administration and delegation through the real executable in its core mode, two fresh Dovecot
// accounts signing in: the first is the administrator.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::admin {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Two accounts sign in to a running core over HTTP, and the tests check what the first may do as
// administrator and what the second may do with mail delegated to it. start() launches the process
// and learns the port and token that send() puts into its requests, so it has to come before
// send() and signIn(). The cookie value from signIn() decides who is acting. awaitSyncIdle() polls
// an administrator route until an account's sync has ended, so that counts and messages are
// settled before they are compared.
std::string note(const std::string& to, const std::string& id) {
    return messageFromAda(to, "Note " + id, id + "@admin.test");
}

class CoreAdmin : public CoreWithMail {
protected:
    CoreAdmin() : CoreWithMail("admina"), other(qv::testing::freshMailUser("adminb")) {}

    // A failed ASSERT_TRUE returns from start() only: port stays 0, and the test goes on until its
    // check of the sign-in stops it.
    void start() {
        core.emplace(std::vector<std::string>{"--core"}, imapEnv(), errPath());
        auto info = awaitCoreJSON();
        ASSERT_TRUE(info) << coreLog();
        port = static_cast<uint16_t>((*info)["port"].get<int>());
        token = (*info)["token"];
    }
    // cookie is the bare authToken value, and an empty one sends no Cookie header, as the sign-in
    // itself needs. extra is added after the two fixed headers and does not replace them.
    qv::testing::RawResponse send(const std::string& method, const std::string& target, const std::string& cookie = {},
                                  const std::string& body = {}, Headers extra = {}) {
        Headers h = {{"X-Core-Token", token}, {"Content-Type", "application/json"}};
        if (!cookie.empty()) h.emplace_back("Cookie", "authToken=" + cookie);
        for (auto& e : extra) h.push_back(std::move(e));
        return qv::testing::fetch(port, method, target, h, body);
    }
    // The session cookie of a successful sign-in, "" otherwise.
    std::string signIn(const qv::testing::MailUser& who, int* status = nullptr) {
        auto r = send("POST", "/api/auth/login", {},
                      nlohmann::json{{"email", who.address}, {"password", who.password}}.dump());
        if (status) *status = r.status;
        for (const auto& [k, v] : r.headers) {
            if (k != "Set-Cookie" || v.rfind("authToken=", 0) != 0) continue;
            // The prefix authToken= is 10 characters long: in "authToken=abc; Path=/" the
            // semicolon is at 13, and substr(10, 3) gives abc. Without a semicolon the count
            // becomes huge and substr takes the rest.
            return v.substr(10, v.find(';') - 10);
        }
        return {};
    }
    // With exceptions off, a body that is not JSON gives a discarded value, for which contains()
    // and is_array() are false. Check for that before indexing by key, which throws on such a
    // value.
    static nlohmann::json json(const qv::testing::RawResponse& r) {
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    // Waits until no full sync of the account runs (the sign-in's own, say).
    void awaitSyncIdle(const std::string& admin, const std::string& email) {
        if (!waitUntil(
                [&] {
                    auto p = json(send("GET", "/api/admin/sync-progress?email=" + email, admin));
                    // A reply without progress, or progress without active, counts as still
                    // running. With a cookie that is not an administrator's, the wait therefore
                    // runs its full 30 seconds and then records a failure.
                    return p.contains("progress") && !p["progress"].value("active", true);
                },
                {.limit = 30s, .every = 100ms}))
            ADD_FAILURE() << "the sync of " << email << " did not end\n" << coreLog();
    }

    qv::testing::MailUser other;
    std::optional<Child> core;
    uint16_t port = 0;
    std::string token;
};

TEST_F(CoreAdmin, TheFirstAccountAdministersTheOthers) {
    // Delivered before the core starts, so the sync that follows the sign-in finds all three, the
    // number expected of msgCount and syncedMessages below.
    for (const char* id : {"a1", "a2", "a3"}) qv::testing::deliverMessage(other.address, note(other.address, id));
    start();
    const std::string admin = signIn(user);
    ASSERT_FALSE(admin.empty()) << coreLog();
    const std::string plain = signIn(other);
    ASSERT_FALSE(plain.empty()) << coreLog();

    // A non-administrator is sent back or refused.
    auto back = send("GET", "/settings/calendar/admin", plain);
    EXPECT_EQ(back.status, 303);
    EXPECT_EQ(back.header("Location"), "/settings/calendar");
    EXPECT_EQ(send("GET", "/settings/admin", plain).header("Location"), "/settings");
    // The settings pages redirect a non-administrator, while this API route answers 403 with a
    // JSON error; the line break at its end is part of the comparison.
    auto refused = send("GET", "/api/admin/sync-progress?email=" + user.address, plain);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"Admin access required\"}\n");

    awaitSyncIdle(admin, other.address);
    auto counts = json(send("GET", "/api/admin/user-counts", admin));
    ASSERT_TRUE(counts.is_array() && counts.size() == 2) << counts.dump();
    EXPECT_EQ(counts[0]["email"], user.address);  // oldest first
    EXPECT_EQ(counts[1]["email"], other.address);
    EXPECT_EQ(counts[1]["msgCount"], 3);
    auto progress = json(send("GET", "/api/admin/sync-progress?email=" + other.address, admin));
    EXPECT_EQ(progress["progress"]["syncedMessages"], 3) << progress.dump();
    EXPECT_TRUE(progress["folders"].is_array()) << progress.dump();

    // The administrator flag of the other account, on and off; never one's own.
    for (bool want : {true, false}) {
        // One route serves both directions: the first POST grants the flag, the second takes it
        // away again.
        ASSERT_EQ(send("POST", "/api/admin/toggle-admin?email=" + other.address, admin).status, 200);
        // Uses the cookie from before the change, so the flag has to take effect in a session that
        // is already open.
        auto check = json(send("GET", "/api/auth/check", plain));
        EXPECT_EQ(check["isAdmin"], want) << check.dump();
    }
    auto own = send("POST", "/api/admin/toggle-admin?email=" + user.address, admin);
    EXPECT_EQ(own.status, 400);
    EXPECT_EQ(send("GET", "/api/admin/toggle-admin?email=" + other.address, admin).status, 405);

    // Two resyncs at once start one synchronisation.
    auto first = json(send("POST", "/api/admin/resync?email=" + other.address, admin));
    auto second = json(send("POST", "/api/admin/resync?email=" + other.address, admin));
    // Relies on the wait further up: a sync still running from the sign-in could have this first
    // request answered as already_syncing too.
    EXPECT_EQ(first["status"], "syncing") << first.dump();
    EXPECT_EQ(second["status"], "already_syncing") << second.dump();
    awaitSyncIdle(admin, other.address);
    EXPECT_TRUE(stopCore(*core)) << coreLog();
}

TEST_F(CoreAdmin, ADelegateReadsButMayNotChangeTheDelegatorsMail) {
    qv::testing::deliverMessage(user.address, note(user.address, "d1"));
    start();
    // The owner signs in first and so is the administrator as well, which awaitSyncIdle() needs
    // for its route.
    const std::string owner = signIn(user);
    const std::string delegate = signIn(other);
    ASSERT_FALSE(owner.empty() || delegate.empty()) << coreLog();
    awaitSyncIdle(owner, user.address);

    auto granted = send("POST", "/api/delegates", owner,
                        nlohmann::json{{"delegate_email", other.address}, {"permissions", {"read", "compose"}}}.dump());
    ASSERT_EQ(granted.status, 201) << granted.body;
    // compose was asked for and send is what comes back. The order of the array counts in this
    // comparison, so read has to stay first.
    EXPECT_EQ(json(granted)["permissions"], nlohmann::json::parse(R"(["read","send"])"));

    auto accounts = json(send("GET", "/api/delegates/accounts", delegate));
    ASSERT_TRUE(accounts.is_array() && accounts.size() == 1) << accounts.dump();
    EXPECT_EQ(accounts[0]["email"], user.address);
    auto inbox = send("GET", "/mailbox/" + user.address + "/inbox", delegate);
    EXPECT_EQ(inbox.status, 200);
    EXPECT_NE(inbox.body.find("Note d1"), std::string::npos);
    EXPECT_NE(inbox.body.find("Acting on behalf of"), std::string::npos);

    int64_t id = 0;
    auto db = openCoreStore();
    ASSERT_TRUE(db);
    // d1 is the one message delivered to this address so far, so the query needs no further
    // condition to find its id.
    auto row = db->queryRow("SELECT id FROM messages WHERE email = ?", user.address);
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(row->scan(id).ok());
    closeCoreStore(db);
    // The email parameter names the delegator, so the delegation is what gets judged: it grants
    // read and send, and starring needs edit.
    auto star = send("POST", "/api/messages/star?email=" + user.address + "&id=" + std::to_string(id), delegate);
    EXPECT_EQ(star.status, 403);
    EXPECT_EQ(star.body, R"({"error":"delegation does not grant permission: edit"})");

    // Mail delivered to the delegator reaches the delegate's open event stream, once the
    // delegator's new-mail loop runs (the mailbox page starts it).
    ASSERT_EQ(send("POST", "/api/sync/start", owner).status, 200) << coreLog();
    qv::testing::TestClient stream(port, 40000);
    // The request carries the delegate's cookie and does not name the delegator, so the
    // delegator's mail can show up here only through the delegation.
    ASSERT_TRUE(stream.request(
        "GET", "/api/events?mailbox=inbox",
        {{"X-Core-Token", token}, {"Cookie", "authToken=" + delegate}, {"Accept", "text/event-stream"}}));
    ASSERT_EQ(stream.readHead().status, 200);
    std::string seen;
    // Waiting for the connected event before delivering live1 makes sure the stream is already
    // listening when the mail arrives.
    ASSERT_TRUE(stream.readChunksUntil(seen, "event: connected")) << seen;
    qv::testing::deliverMessage(user.address, note(user.address, "live1"));
    ASSERT_TRUE(stream.readChunksUntil(seen, "Note live1")) << "stream so far:\n"
                                                            << seen << "\ncore log:\n"
                                                            << coreLog();
    EXPECT_NE(seen.find("event: new_message"), std::string::npos);
    // Closed first, so that this stream is not still open when the core is told to stop.
    stream.close();
    EXPECT_TRUE(stopCore(*core)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::admin
