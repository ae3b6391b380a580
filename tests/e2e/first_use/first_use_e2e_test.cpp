// A new user's first minutes in headless Chromium against the real executable in its core mode
// and the Dovecot fixture: the account's server already holds 300 messages in its INBOX and more
// in Sent, Archive and a folder of its own, and the first sign-in's full synchronisation fills
// the store while the page is open. The browser script (first_use_e2e.cjs) walks the pages and
// appends further mail over IMAP while the inbox is shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e/support/core_browser.hpp"

namespace first_use_e2e_test {
namespace {

using qv::desktop::coretest::Child;

class FirstUseBrowser : public qv::e2etest::CoreBrowser {
protected:
    FirstUseBrowser() : CoreBrowser("firstuse") {}

    // Appends `count` messages to `folder` over plain IMAP (seed_imap.py); false on failure.
    bool seed(const std::string& folder, int count, const std::string& prefix, double hoursApart) const {
        using qv::e2etest::shellQuote;
        const std::string cmd = "/usr/bin/python3 " + shellQuote(QV_SEED_SCRIPT) + " " + shellQuote(imap.host) + " " +
                                std::to_string(imap.port) + " " + shellQuote(user.address) + " " +
                                shellQuote(user.password) + " " + shellQuote(folder) + " " + std::to_string(count) +
                                " " + shellQuote(prefix) + " " + std::to_string(hoursApart);
        return std::system(cmd.c_str()) == 0;
    }
};

TEST_F(FirstUseBrowser, TheFirstMinutesWithAFullMailboxHoldNoSurprise) {
    ASSERT_TRUE(seed("INBOX", 300, "Team update", 3));
    ASSERT_TRUE(seed("Sent", 12, "Re: plans", 20));
    ASSERT_TRUE(seed("Archive", 30, "Old receipt", 30));
    ASSERT_TRUE(seed("Projects", 10, "Projects kickoff", 24));

    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    const qv::e2etest::Vars vars{
        {"QV_IMAP_HOST", imap.host}, {"QV_IMAP_PORT", std::to_string(imap.port)}, {"QV_SEED_SCRIPT", QV_SEED_SCRIPT}};
    EXPECT_EQ(runPhase("walk", *info, vars), 0) << "core log:\n" << coreLog();
    EXPECT_EQ(runPhase("phone", *info, vars), 0) << "core log:\n" << coreLog();
    EXPECT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace first_use_e2e_test
