// The bot panel and a bot's live draft in headless Chromium against the real executable in its
// core mode; the store then holds the bot the panel made.
#include <gtest/gtest.h>

#include "e2e/support/core_browser.hpp"
#include "store/chat/bots.hpp"

namespace chat_bots_e2e_test {
namespace {

using qv::desktop::coretest::Child;

class BotsBrowser : public qv::e2etest::CoreBrowser {
protected:
    BotsBrowser() : CoreBrowser("bote2e") {}
};

TEST_F(BotsBrowser, PanelCreatesABotWhoseDraftGrowsAndCommits) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();
    EXPECT_EQ(runPhase("bots", *info), 0) << "core log:\n" << coreLog();
    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto bot = qv::store::GetChatBotByEmail(*db, "deploy@bots.quorvane.invalid");
    ASSERT_TRUE(bot.ok() && bot->has_value());
    EXPECT_EQ((*bot)->Name, "Shipper");     // renamed by the panel
    EXPECT_NE((*bot)->Secret.size(), 48u);  // sealed at rest
    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace chat_bots_e2e_test
