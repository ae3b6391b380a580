// An invitation and the address book in headless Chromium against the real executable in its
// core mode: the card of a delivered REQUEST is answered with Accept (the organizer's INBOX gets
// the REPLY), a contact and a label are added on the contacts page, and compose suggests at most
// ten contacts by name. The store then holds what the pages did.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "e2e/support/core_browser.hpp"
#include "e2e/support/meeting_mail.hpp"
#include "sql/rows.hpp"
#include "store/contacts.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "support/mailbox_wait.hpp"
#include "support/wait.hpp"

namespace invites_e2e_test {
namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using qv::testing::waitUntil;
namespace store = qv::store;

std::string invitation(const std::string& from, const std::string& to) {
    return "From: Olga Organizer <" + from + ">\r\nTo: " + to +
           "\r\nSubject: Invitation: Roadmap review\r\nMessage-ID: <roadmap-" + to +
           ">\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Join us to review the roadmap.\r\n--b1\r\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"
           "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n"
           "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:roadmap-" +
           to +
           "\r\nSUMMARY:Roadmap review\r\nLOCATION:Room 4, https://meet.example.org/roadmap\r\n"
           "ORGANIZER;CN=Olga Organizer:mailto:" +
           from + "\r\nATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION:mailto:" + to +
           "\r\nDTSTART;TZID=W. Europe Standard Time:20250301T090000\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nEND:VEVENT\r\n"
           "END:VCALENDAR\r\n--b1--\r\n";
}

class InvitesBrowser : public qv::e2etest::CoreBrowser {
protected:
    InvitesBrowser() : CoreBrowser("invitee"), organizer(qv::testing::freshMailUser("olga")) {}

    std::map<std::string, std::string> coreEnv() const {
        auto env = imapEnv();
        env["SMTP_HOST"] = smtp.host;
        env["SMTP_PORT"] = std::to_string(smtp.plainPort);
        env["SMTP_TLS"] = "false";
        env["DISPLAY_TZ"] = "UTC";
        return env;
    }

    // The id of the account's message with that subject, once synchronised (0 when it never came).
    int64_t messageID(qv::sql::Pool& db, const std::string& subject) const {
        int64_t id = 0;
        (void)waitUntil(
            [&] {
                auto row =
                    db.queryRow("SELECT id FROM messages WHERE email = ? AND subject = ?", user.address, subject);
                if (row) id = row->int64(0).value_or(0);
                return id != 0;
            },
            {.limit = 60s, .every = 200ms});
        return id;
    }
    std::string messagePath(int64_t id) const { return "/mailbox/" + user.address + "/inbox/" + std::to_string(id); }

    qv::testing::SmtpServer smtp = qv::testing::smtpServer();
    qv::testing::MailUser organizer;
};

TEST_F(InvitesBrowser, AnswerAnInvitationAndKeepContacts) {
    qv::testing::deliverMessage(user.address, invitation(organizer.address, user.address));
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin-page", *info), 0) << coreLog();
    ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    int64_t id = 0;
    (void)waitUntil(
        [&] {
            auto row = db->queryRow(
                "SELECT id FROM messages WHERE email = ? AND subject = 'Invitation: Roadmap review'", user.address);
            if (row) id = row->int64(0).value_or(0);
            return id != 0;
        },
        {.limit = 60s, .every = 200ms});
    ASSERT_GT(id, 0) << coreLog();

    const std::string path = "/mailbox/" + user.address + "/inbox/" + std::to_string(id);
    ASSERT_EQ(runPhase("invite", *info, {{"QV_MESSAGE_PATH", path}}), 0) << "core log:\n" << coreLog();
    auto reply = qv::testing::awaitMailboxMessage(organizer, "INBOX", "Subject: Accepted: Roadmap review", 30s);
    ASSERT_TRUE(reply) << coreLog();
    EXPECT_NE(reply->body.find("invite-reply.ics"), std::string::npos);

    // Twelve contacts whose names start alike: compose suggests the first ten by name.
    for (int i = 11; i >= 0; --i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        ASSERT_TRUE(
            store::CreateContact(*db, user.address, "suggest" + n + "@example.org", "Suggest " + n, "", "", "").ok());
    }
    ASSERT_EQ(runPhase("contacts", *info), 0) << "core log:\n" << coreLog();
    auto page = store::GetContacts(*db, user.address, "ada@example.org", 1, 50);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->Contacts.size(), 1u);
    EXPECT_EQ(page->Contacts[0].ContactName, "Ada Lovelace");
    EXPECT_EQ(page->Contacts[0].Company, "Analytical Engines");
    ASSERT_EQ(page->Contacts[0].Labels.size(), 1u);
    EXPECT_EQ(page->Contacts[0].Labels[0].Slug, "close-friends");
    ASSERT_EQ(runPhase("contacts-phone", *info), 0) << "core log:\n" << coreLog();
    closeCoreStore(db);
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

// The organizer cancels a meeting the account accepted: the card says so and offers "Remove
// from calendar", the calendar shows the meeting struck through until it is removed, and the
// event is then gone from the store.
TEST_F(InvitesBrowser, CancelledMeetingIsShownCancelledAndCanBeRemoved) {
    qv::testing::deliverMessage(user.address, qv::e2etest::meetingMail(organizer.address, user.address, false));
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();
    auto db = openCoreStore();
    ASSERT_TRUE(db);
    const int64_t request = messageID(*db, "Invitation: Budget sync");
    ASSERT_GT(request, 0) << coreLog();
    ASSERT_EQ(runPhase("accept", *info, {{"QV_MESSAGE_PATH", messagePath(request)}}), 0) << coreLog();

    qv::testing::deliverMessage(user.address, qv::e2etest::meetingMail(organizer.address, user.address, true));
    const int64_t cancel = messageID(*db, "Canceled: Budget sync");
    ASSERT_GT(cancel, 0) << coreLog();
    ASSERT_EQ(runPhase("cancelled", *info, {{"QV_MESSAGE_PATH", messagePath(cancel)}}), 0) << "core log:\n"
                                                                                           << coreLog();
    auto left = db->queryRow(
        "SELECT COUNT(*) FROM calendar_events e JOIN calendars c ON c.id = e.calendar_id WHERE c.email = ?",
        user.address);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->int64(0).value_or(-1), 0) << "the removed meeting is gone from the store";
    closeCoreStore(db);
    EXPECT_TRUE(stopCore(core)) << coreLog();
}

}  // namespace

}  // namespace invites_e2e_test
