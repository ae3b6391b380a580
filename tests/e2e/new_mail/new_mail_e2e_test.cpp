// A first sign-in in headless Chromium against the real executable in its core mode and the
// Dovecot fixture, the inbox left open: a message delivered then is in the store within 5 s
// (the page started the account's new-mail loop) and on the page within its poll interval.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "e2e/support/core_browser.hpp"
#include "support/wait.hpp"

namespace new_mail_e2e_test {
namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using qv::testing::waitUntil;

class NewMailBrowser : public qv::e2etest::CoreBrowser {
protected:
    NewMailBrowser() : CoreBrowser("newmail") {}
};

TEST_F(NewMailBrowser, AMessageDeliveredAfterTheFirstSignInReachesStoreAndPage) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();

    const std::string ready = dataDir() + "/page-ready";
    const std::string subject = "Arrives-while-open";
    auto page = std::async(std::launch::async, [&] {
        return runScript(*info, {{"QV_READY_FILE", ready}, {"QV_SUBJECT", subject}});
    });
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until &&
           page.wait_for(100ms) != std::future_status::ready) {}
    ASSERT_TRUE(std::filesystem::exists(ready)) << "the page never got ready; core log:\n" << coreLog();
    auto db = openCoreStore();  // opened once, before the clock starts
    ASSERT_TRUE(db) << coreLog();
    std::this_thread::sleep_for(1s);  // the first full sync and the loop's first check settle: no sign of either

    qv::testing::deliverMessage(user.address, "From: Bob <bob@example.org>\r\nTo: " + user.address +
                                                  "\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                                                  "@example.org>\r\n\r\nHello\r\n");
    const bool stored = static_cast<bool>(waitUntil(
        [&] {
            auto row =
                db->queryRow("SELECT COUNT(*) FROM messages WHERE email = ? AND subject = ?", user.address, subject);
            return row.ok() && row->int64(0).value_or(0) == 1;
        },
        {.limit = 5s, .every = 100ms}));
    closeCoreStore(db);
    EXPECT_TRUE(stored) << "not stored within 5 s; core log:\n" << coreLog();
    EXPECT_EQ(page.get(), 0) << "browser script failed; core log:\n" << coreLog();
}

}  // namespace

}  // namespace new_mail_e2e_test
