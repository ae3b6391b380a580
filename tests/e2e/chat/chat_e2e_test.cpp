// The chat page in headless Chromium against the real executable in its core mode, two fresh
// Dovecot accounts signed in. The browser script drives both; the store then holds what the
// pages did: the channel, B's reply in the thread, the claimed files and B's removal.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"

namespace chat_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

class ChatBrowser : public qv::e2etest::CoreBrowser {
protected:
    ChatBrowser() : CoreBrowser("chata"), other(qv::testing::freshMailUser("chatb")) {}

    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }

    qv::testing::MailUser other;
};

TEST_F(ChatBrowser, TwoAccountsChatWithThreadsFilesAndSearch) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();
    EXPECT_EQ(runPhase("chat", *info, vars()), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto convs = store::ListChatConversationsFor(*db, user.address);
    ASSERT_TRUE(convs.ok());
    int64_t launch = 0;
    for (const auto& c : *convs)
        if (c.Name == "launch-plan") {
            launch = c.ID;
            EXPECT_TRUE(c.IsPrivate);
        }
    ASSERT_GT(launch, 0);
    auto part = store::IsChatParticipant(*db, launch, other.address);
    ASSERT_TRUE(part.ok());
    EXPECT_FALSE(part->IsMember);  // removed at the end
    auto page = store::ListChatMessages(*db, launch, -1, 0, 0, false);
    ASSERT_TRUE(page.ok());
    int replies = 0, withFiles = 0;
    for (const auto& m : *page) {
        replies += m.ThreadRootID > 0 && m.SenderEmail == other.address;
        auto files = store::ListChatAttachmentsForMessage(*db, m.ID);
        withFiles += files.ok() && !files->empty();
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(withFiles, 2);  // the pasted image and the dropped PDF; report.exe never left the page
    closeCoreStore(db);

    EXPECT_EQ(runPhase("chips", *info, vars()), 0) << "core log:\n" << coreLog();
}

}  // namespace

}  // namespace chat_e2e_test
