// The compose page and the outbox in headless Chromium against the real executable in its core
// mode: sign-in against Dovecot, a message with Cc, Bcc and an attachment sent through the SMTP
// fixture, a reply's quote, recipient suggestions, a message scheduled seconds ahead, and the
// outbox's reschedule and delete. Delivery is checked in the recipients' Dovecot mailboxes. The
// question before a typed draft is thrown away.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "support/mailbox_wait.hpp"

namespace compose_e2e_test {
namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
namespace store = qv::store;

class ComposeBrowser : public qv::e2etest::CoreBrowser {
protected:
    ComposeBrowser() : CoreBrowser("composer") {}

    std::map<std::string, std::string> coreEnv() const { return imapAndSmtpEnv(smtpSrv); }

    // A phase with every recipient's address at hand.
    int runComposePhase(const std::string& phase, const nlohmann::json& info, qv::e2etest::Vars vars = {}) const {
        vars.insert({{"QV_TO1", to1.address}, {"QV_TO2", to2.address}, {"QV_CC", cc.address}, {"QV_BCC", bcc.address}});
        return runPhase(phase, info, std::move(vars));
    }

    qv::testing::SmtpServer smtpSrv = qv::testing::smtpServer();
    qv::testing::MailUser to1 = qv::testing::freshMailUser("rcpta");
    qv::testing::MailUser to2 = qv::testing::freshMailUser("rcptb");
    qv::testing::MailUser cc = qv::testing::freshMailUser("rcptcc");
    qv::testing::MailUser bcc = qv::testing::freshMailUser("rcptbcc");
};

TEST_F(ComposeBrowser, SendReplyScheduleAndOutbox) {
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runComposePhase("signin", *info), 0) << coreLog();

    // Compose to two recipients with a Cc, a Bcc and an attachment.
    ASSERT_EQ(runComposePhase("send", *info), 0) << "core log:\n" << coreLog();
    const std::string subject = "Subject: Launch plan";
    for (const auto* who : {&to1, &to2, &cc, &bcc}) {
        auto got = qv::testing::awaitMailboxMessage(*who, "INBOX", subject, 30s);
        ASSERT_TRUE(got) << who->address << " got nothing; core log:\n" << coreLog();
        const std::string& text = got->body;
        EXPECT_NE(text.find("filename=\"agenda.txt\""), std::string::npos) << who->address;
        EXPECT_NE(text.find("Cc: " + cc.address), std::string::npos) << who->address;
        EXPECT_EQ(text.find("Bcc:"), std::string::npos) << who->address;
        // Only the hidden recipient's own trace headers may name it.
        if (who != &bcc) {
            EXPECT_EQ(text.find(bcc.address), std::string::npos) << who->address;
        }
    }
    auto sentCopy = qv::testing::awaitMailboxMessage(user, "Sent", subject, 30s);
    ASSERT_TRUE(sentCopy) << coreLog();
    EXPECT_TRUE(sentCopy->hasFlag("\\Seen"));
    EXPECT_EQ(sentCopy->body.find(bcc.address), std::string::npos);

    // A message to reply to, and two scheduled ones for the outbox.
    int64_t replyID = 0;
    {
        auto db = openCoreStore();
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
        auto made = store::InsertMessage(
            *db, user.address, "<quarterly@e2e.test>", "", "", "Quarterly report", "rita@example.org", "Rita Reporter",
            R"([{"name":"","address":")" + user.address + R"("},{"name":"Tom","address":"tom@example.org"}])", "[]", "",
            qv::unixSeconds(1782909000), 1000, qv::unixSeconds(1782909000));
        ASSERT_TRUE(made.ok()) << made.error().message;
        replyID = *made;
        ASSERT_TRUE(store::InsertMessageFlags(*db, user.address, replyID, true, false, false, false, false).ok());
        ASSERT_TRUE(store::SetMessageBody(*db, user.address, replyID, "Numbers attached.\nSee you Monday.", "").ok());
        auto later = qv::SystemClock::instance().now() + std::chrono::hours(48);
        ASSERT_TRUE(store::CreateScheduledEmail(*db, user.address, std::vector<std::string>{to1.address}, std::nullopt,
                                                std::nullopt, "Board minutes",
                                                "Minutes of the board meeting, for review.", "", later, "")
                        .ok());
        auto failed = store::CreateScheduledEmail(*db, user.address, std::vector<std::string>{"reject-me@example.org"},
                                                  std::nullopt, std::nullopt, "Vendor follow-up", "Checking in.", "",
                                                  later + std::chrono::hours(1), "");
        ASSERT_TRUE(failed.ok());
        ASSERT_TRUE(
            store::MarkScheduledFailed(*db, *failed, "smtp RCPT TO reject-me@example.org failed: 550 rejected").ok());
        closeCoreStore(db);
    }

    ASSERT_EQ(runComposePhase("reply", *info, {{"QV_REPLY_ID", std::to_string(replyID)}}), 0) << "core log:\n"
                                                                                              << coreLog();

    // Scheduled a few seconds ahead: the core's worker sends it on one of its next turns.
    ASSERT_EQ(runComposePhase("schedule", *info), 0) << "core log:\n" << coreLog();
    auto scheduled = qv::testing::awaitMailboxMessage(to2, "INBOX", "Subject: Sent later", 60s);
    ASSERT_TRUE(scheduled) << "core log:\n" << coreLog();

    EXPECT_EQ(runComposePhase("outbox", *info), 0) << "core log:\n" << coreLog();
    EXPECT_TRUE(stopCore(core));
}

// Typed text is never thrown away unasked: the page's question on Discard, the browser's on Back
// and on closing the tab, and the text kept when the person says no.
TEST_F(ComposeBrowser, AsksBeforeDiscardingTypedText) {
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runComposePhase("signin", *info), 0) << coreLog();
    EXPECT_EQ(runComposePhase("discard", *info), 0) << "core log:\n" << coreLog();
    EXPECT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace compose_e2e_test
