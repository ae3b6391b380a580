// Hostile mail through the real executable against the Dovecot fixture: a Date no stored time
// can hold never breaks the lists it is in, and a huge text body gives a bounded page without
// the core's memory growing each time it is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/app/big_mail.hpp"
#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/proc_stats.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::core_hostile_mail_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string mail(const std::string& to, const std::string& id, const std::string& date, const std::string& body) {
    return messageFromAda(to, "Hostile " + id, id + "@hostile.test", date, body);
}

class CoreHostileMail : public CoreWithMail {
protected:
    CoreHostileMail() : CoreWithMail("hostile") {}

    // Starts the core, signs in and waits until `inboxCount` INBOX messages are mirrored.
    void startAndSignIn(int inboxCount) {
        auto info = awaitCoreJSON();
        ASSERT_TRUE(info) << coreLog();
        port = static_cast<uint16_t>((*info)["port"].get<int>());
        token = (*info)["token"];
        const nlohmann::json login = {{"email", user.address}, {"password", user.password}};
        auto signedIn =
            qv::testing::fetch(port, "POST", "/api/auth/login",
                               {{"X-Core-Token", token}, {"Content-Type", "application/json"}}, login.dump());
        ASSERT_EQ(signedIn.status, 200) << signedIn.body << coreLog();
        const std::string setCookie = signedIn.header("Set-Cookie");
        cookie = setCookie.substr(0, setCookie.find(';'));
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        (void)waitUntil([&] { return store::GetMessageMailboxCount(*db, user.address, "INBOX").first >= inboxCount; },
                        {.limit = 60s, .every = 100ms});
        EXPECT_EQ(store::GetMessageMailboxCount(*db, user.address, "INBOX").first, inboxCount) << coreLog();
        closeCoreStore(db);
    }
    // The first opening of a huge message fetches it from the mail server inside the request.
    qv::testing::RawResponse get(const std::string& target, int timeoutMs = 5000) const {
        qv::testing::TestClient client(port, timeoutMs);
        if (!client.request("GET", target, Headers{{"X-Core-Token", token}, {"Cookie", cookie}})) return {};
        return client.read();
    }

    uint16_t port = 0;
    std::string token, cookie;
};

TEST_F(CoreHostileMail, AbsurdDateLeavesEveryListReadable) {
    qv::testing::deliverMessage(user.address,
                                mail(user.address, "absurd", "Thu, 31 Dec 9999999 23:59:60 +2400", "Odd."));
    qv::testing::deliverMessage(user.address, mail(user.address, "plain", "Mon, 07 Dec 2026 10:00:00 +0000", "Fine."));
    Child core({"--core"}, imapEnv(), errPath());
    startAndSignIn(2);

    auto page = get("/mailbox/" + user.address + "/inbox");
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("Hostile absurd"), std::string::npos);
    EXPECT_NE(page.body.find("Hostile plain"), std::string::npos);

    auto search = get("/api/search?q=Hostile");
    ASSERT_EQ(search.status, 200) << search.body;
    auto hits = nlohmann::json::parse(search.body);
    ASSERT_EQ(hits["total"], 2) << search.body;
    // The absurd Date counts as none, as an unreadable one does: the arrival time stands in.
    for (const auto& m : hits["messages"]) {
        ASSERT_TRUE(m["date"]["Valid"].get<bool>()) << m.dump();
        if (m["subject"] == "Hostile absurd") {
            EXPECT_EQ(m["date"], m["internal_date"]) << m.dump();
        } else EXPECT_EQ(m["date"]["Time"], "2026-12-07T10:00:00Z") << m.dump();
    }

    auto since = get("/api/messages/since?mailbox=inbox");
    ASSERT_EQ(since.status, 200) << since.body;
    EXPECT_EQ(nlohmann::json::parse(since.body)["count"], 2) << since.body;
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

TEST_F(CoreHostileMail, HugeTextBodyGivesABoundedPage) {
    // 43 MB of text in lines, as a pasted log would be.
    qv::testing::deliverMessage(
        user.address, mail(user.address, "huge", "Mon, 07 Dec 2026 10:00:00 +0000", bigTextBody(43u * 1000 * 1000)));
    Child core({"--core"}, imapEnv(), errPath());
    startAndSignIn(1);

    auto list = get("/api/messages/since?mailbox=inbox");
    ASSERT_EQ(list.status, 200);
    const int64_t id = nlohmann::json::parse(list.body)["messages"][0]["id"];
    const std::string target = "/mailbox/" + user.address + "/inbox/" + std::to_string(id);
    // The first opening fetches the 43 MB body from IMAP and stores it: its memory is the fetch's.
    // Opening it again must not grow the core by the body each time.
    const OpeningCost first = openRepeatedly(core.pid(), port, token, cookie, target, 1);
    const OpeningCost again = openRepeatedly(core.pid(), port, token, cookie, target, 9);
    for (const OpeningCost* cost : {&first, &again})
        for (size_t i = 0; i < cost->statuses.size(); ++i) {
            ASSERT_EQ(cost->statuses[i], 200) << coreLog();
            EXPECT_LT(cost->pageBytes[i], 2u << 20);
        }
    EXPECT_NE(get(target).body.find("This message is too long to show in full"), std::string::npos);
    std::printf("[ big mail ] RSS before %llu KiB, peak %llu KiB, after %llu KiB\n",
                static_cast<unsigned long long>(first.beforeKiB),
                static_cast<unsigned long long>(std::max(first.peakKiB, again.peakKiB)),
                static_cast<unsigned long long>(again.afterKiB));
    EXPECT_LT(again.afterKiB, first.afterKiB + 100 * 1024)
        << "RSS " << first.afterKiB << " KiB -> " << again.afterKiB << " KiB";
    auto json = get("/api/messages/get?id=" + std::to_string(id), 120000);
    ASSERT_EQ(json.status, 200);
    EXPECT_LT(json.body.size(), 2u << 20);
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

}  // namespace
}  // namespace qv::desktop::coretest::core_hostile_mail_test
