// Sign-in through the real executable mirrors the mailbox in the background: mail delivered
// before the first sign-in, in the inbox and in a folder of its own, is in the core's store
// without any other request, and the core still stops promptly afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/wait.hpp"

namespace qv::desktop::coretest::core_signin_sync_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

std::string note(const std::string& to, const std::string& id) {
    return messageFromAda(to, "Note " + id, id + "@signin.test");
}

class CoreSignInSync : public CoreWithMail {
protected:
    CoreSignInSync() : CoreWithMail("signinsync") {}
};

TEST_F(CoreSignInSync, SignInStartsAFullSynchronisation) {
    for (const char* id : {"a", "b", "c"}) qv::testing::deliverMessage(user.address, note(user.address, id));
    qv::testing::deliverMessage(user.address, note(user.address, "d"), "Archive");

    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    const auto port = static_cast<uint16_t>((*info)["port"].get<int>());
    const std::string token = (*info)["token"];
    const nlohmann::json login = {{"email", user.address}, {"password", user.password}};
    auto signedIn = qv::testing::fetch(port, "POST", "/api/auth/login",
                                       {{"X-Core-Token", token}, {"Content-Type", "application/json"}}, login.dump());
    ASSERT_EQ(signedIn.status, 200) << signedIn.body << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto mapped = [&](const char* mailbox) { return store::GetMessageMailboxCount(*db, user.address, mailbox).first; };
    (void)waitUntil([&] { return mapped("INBOX") >= 3 && mapped("Archive") >= 1; }, {.limit = 20s, .every = 100ms});
    EXPECT_EQ(mapped("INBOX"), 3) << coreLog();
    EXPECT_EQ(mapped("Archive"), 1) << coreLog();
    closeCoreStore(db);

    EXPECT_TRUE(stopCore(core)) << coreLog();
    EXPECT_NE(coreLog().find("full sync complete"), std::string::npos) << coreLog();
    EXPECT_EQ(coreLog().find(user.password), std::string::npos);
}

}  // namespace
}  // namespace qv::desktop::coretest::core_signin_sync_test
