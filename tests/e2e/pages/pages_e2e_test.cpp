// Every page a person reaches, in headless Chromium against the real executable in its core mode
// (an IMAP server named by the environment, so no desktop mail-server route), two fresh Dovecot
// accounts signed in: the phases of pages_e2e.cjs, one after another on the same core.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"

namespace {

using qv::desktop::coretest::Child;
using qv::desktop::coretest::messageFromAda;

class PagesBrowser : public qv::e2etest::TwoAccountBrowser {
protected:
    PagesBrowser() : TwoAccountBrowser("pagesa", "pagesb") {}

    std::map<std::string, std::string> coreEnv() const {
        auto env = imapEnv();
        env["SMTP_HOST"] = smtpSrv.host;
        env["SMTP_PORT"] = std::to_string(smtpSrv.starttlsPort);
        env["SMTP_TLS"] = "true";
        return env;
    }

    qv::testing::SmtpServer smtpSrv = qv::testing::smtpServer();
};

TEST_F(PagesBrowser, EveryPageFitsAPhoneAndADesktopInBothThemesWithACleanConsole) {
    // Three unread messages; the walk opens one, so the counts phase sees unread and read.
    for (int i = 1; i <= 3; ++i)
        qv::testing::deliverMessage(user.address, messageFromAda(user.address, "Planning round " + std::to_string(i),
                                                                 "walk" + std::to_string(i) + "@pages-e2e.test"));
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    for (const char* phase : {"signin", "seed", "walk", "counts", "send"})
        EXPECT_EQ(runPhase(phase, *info, vars()), 0) << "phase " << phase << "; core log:\n" << coreLog();
    ASSERT_TRUE(stopCore(core));
}

}  // namespace
