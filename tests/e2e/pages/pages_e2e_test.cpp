// Every page a person reaches, in headless Chromium against the real executable in its core mode
// (an IMAP server named by the environment, so no desktop mail-server route), two fresh Dovecot
// accounts signed in: the phases of pages_e2e.cjs, one after another on the same core.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"

namespace pages_e2e_test {
namespace {

using qv::desktop::coretest::Child;
using qv::desktop::coretest::messageFromAda;

class PagesBrowser : public qv::e2etest::TwoAccountBrowser {
protected:
    PagesBrowser() : TwoAccountBrowser("pagesa", "pagesb") {}

    qv::testing::SmtpServer smtpSrv = qv::testing::smtpServer();
};

TEST_F(PagesBrowser, EveryPageFitsAPhoneAndADesktopInBothThemesWithACleanConsole) {
    // Three unread messages, for the inbox and its counts (the counts phase reads one of them).
    for (int i = 1; i <= 3; ++i)
        qv::testing::deliverMessage(user.address, messageFromAda(user.address, "Planning round " + std::to_string(i),
                                                                 "walk" + std::to_string(i) + "@pages-e2e.test"));
    Child core({"--core"}, imapAndSmtpEnv(smtpSrv), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    for (const char* phase : {"signin", "seed", "walk", "counts", "send"})
        EXPECT_EQ(runPhase(phase, *info, vars()), 0) << "phase " << phase << "; core log:\n" << coreLog();
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace pages_e2e_test
