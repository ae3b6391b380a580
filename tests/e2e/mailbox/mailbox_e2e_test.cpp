// The mail list and message pages in headless Chromium against the real executable in its core
// mode, signed in against the Dovecot fixture. Messages are delivered into the user's Dovecot
// INBOX and recorded in the core's store with their IMAP locations, headers only, so opening one
// fetches its body over IMAP; fillers exist in the store alone, bodies included. A second core on
// the same data, pointed at a closed IMAP port, shows an unfetched message without its body. A
// live event names a stored message outside the inbox, whose row the page fetches from the core.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/accounts.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/message_mailboxes.hpp"
#include "store/mail/messages.hpp"
#include "store/mail/spam_verdicts.hpp"

namespace mailbox_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

// A 2x2 red PNG.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";

std::string reportMessage(const std::string& to) {
    return "From: Rita Reporter <rita@example.org>\r\nTo: " + to +
           "\r\nSubject: Quarterly report\r\nMessage-ID: <report@e2e.test>\r\n"
           "Date: Mon, 07 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
           "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
           "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<html><body><h2>Quarterly numbers</h2><p>Revenue grew <b>12%</b> this quarter; the chart is "
           "below and the full report is attached as a PDF.</p><img id=\"chart\" alt=\"chart\" "
           "src=\"cid:chart@e2e\" width=\"64\" height=\"64\"><p>See <a href=\"https://example.org/q4\">the "
           "dashboard</a> for details.</p></body></html>\r\n"
           "--rel\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-ID: <chart@e2e>\r\nContent-Disposition: inline; filename=\"chart.png\"\r\n\r\n" +
           std::string(kPNG) +
           "\r\n--rel--\r\n"
           "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQKJcOkw7zDtsOfCjEgMCBvYmoKPDwvVHlwZS9DYXRhbG9nPj4KZW5kb2JqCnRyYWlsZXIKPDwvUm9vdCAxIDAgUj4+CiUlRU9GCg==\r\n"
           "--outer--\r\n";
}

std::string suspiciousMessage(const std::string& to) {
    return "From: Prize Desk <prizes@lucky.example>\r\nTo: " + to +
           "\r\nSubject: You may have won\r\nMessage-ID: <prize@e2e.test>\r\n"
           "Date: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Claim your prize today. This offer is only valid for a short time, so please act quickly and "
           "follow the instructions below.</p><img id=\"tracker\" src=\"http://tracker.example/pixel.gif\">\r\n";
}

std::string plainMessage(const std::string& to, const std::string& id, const std::string& subject) {
    return "From: Olga Offline <olga@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           ">\r\nDate: Mon, 07 Dec 2026 11:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nThis body only lives on the IMAP server.\r\n";
}

class MailboxBrowser : public qv::e2etest::CoreBrowser {
protected:
    MailboxBrowser() : CoreBrowser("mailui") {}

    // A message row as header ingest leaves it, reusing a row that synchronisation already made.
    int64_t record(qv::sql::Pool& db, const std::string& messageID, const std::string& subject, const std::string& from,
                   const std::string& fromName, int64_t minute, int64_t uid) {
        auto found = store::GetMessageByEmailAndMessageID(db, user.address, messageID);
        EXPECT_TRUE(found.ok());
        int64_t id = found.ok() ? *found : 0;
        if (id == 0) {
            auto made = store::InsertMessage(db, user.address, messageID, "", "", subject, from, fromName,
                                             R"([{"name":"","address":")" + user.address + R"("}])", "[]", "",
                                             std::nullopt, 1000, qv::unixSeconds(1796000000 + minute * 60));
            EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
            id = made.ok() ? *made : 0;
            EXPECT_TRUE(store::InsertMessageFlags(db, user.address, id, false, false, false, false, false).ok());
            auto inbox = store::GetLabelBySlug(db, user.address, "inbox");
            std::vector<int64_t> ids{id};
            EXPECT_TRUE(inbox.ok() && *inbox && store::BulkAddLabel(db, user.address, ids, (*inbox)->ID).ok());
        }
        if (uid > 0 && !store::IsMessageMailboxMapped(db, user.address, id, "INBOX").first) {
            EXPECT_TRUE(store::InsertMessageMailbox(db, user.address, id, "INBOX", uid).ok());
        }
        return id;
    }
};

TEST_F(MailboxBrowser, ListSearchOpenAndLazyBodyFetch) {
    // UIDs of a fresh mailbox count from 1 in delivery order.
    qv::testing::deliverMessage(user.address, reportMessage(user.address));
    qv::testing::deliverMessage(user.address, suspiciousMessage(user.address));
    qv::testing::deliverMessage(user.address, plainMessage(user.address, "offline@e2e.test", "Parked while offline"));

    int64_t reportID = 0, offlineID = 0, overlayID = 0;
    {
        Child core({"--core"}, imapEnv(), errPath());
        auto info = awaitCoreJSON();
        ASSERT_TRUE(info) << coreLog();
        ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();

        auto db = openCoreStore();
        ASSERT_TRUE(db);
        ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
        for (int i = 0; i < 50; ++i) {
            const int64_t id =
                record(*db, "<filler-" + std::to_string(i) + "@e2e.test>", "Weekly digest #" + std::to_string(i),
                       "news@digest.example", i % 3 ? "Digest Team" : "", i, 0);
            // The oldest digest's HTML tries to draw over the application with the page's own classes.
            const std::string bodyHTML =
                i == 0 ? R"(<div class="fixed inset-0 z-50" style="background:red">Covered</div><p>Digest body 0</p>)"
                       : "";
            ASSERT_TRUE(
                store::SetMessageBody(*db, user.address, id, "Digest body " + std::to_string(i), bodyHTML).ok());
            if (i == 0) overlayID = id;
            if (i % 4 == 0) {
                ASSERT_TRUE(store::MarkMessageRead(*db, user.address, id, true).ok());
            }
        }
        reportID = record(*db, "<report@e2e.test>", "Quarterly report", "rita@example.org", "Rita Reporter", 100, 1);
        const int64_t prizeID =
            record(*db, "<prize@e2e.test>", "You may have won", "prizes@lucky.example", "Prize Desk", 101, 2);
        ASSERT_TRUE(store::UpsertSpamScore(*db, user.address, prizeID, 45, false, {"Suspicious sender"}, false).ok());
        offlineID =
            record(*db, "<offline@e2e.test>", "Parked while offline", "olga@example.org", "Olga Offline", 50, 3);

        // The message a live event announces: stored, but in no label yet, so the inbox opens without it.
        auto live = store::InsertMessage(*db, user.address, "<live@e2e.test>", "", "", "Arrived just now",
                                         "live@example.org", "Live Sender", "[]", "[]", "", std::nullopt, 1000,
                                         qv::unixSeconds(1796000000 + 200 * 60));
        ASSERT_TRUE(live.ok()) << live.error().message;
        ASSERT_TRUE(store::InsertMessageFlags(*db, user.address, *live, false, false, false, false, false).ok());

        const qv::e2etest::Vars ids{{"QV_REPORT_ID", std::to_string(reportID)},
                                    {"QV_PRIZE_ID", std::to_string(prizeID)},
                                    {"QV_LIVE_ID", std::to_string(*live)}};
        EXPECT_EQ(runPhase("online", *info, ids), 0) << "core log:\n" << coreLog();

        auto fetched = store::GetMessage(*db, user.address, reportID);
        ASSERT_TRUE(fetched.ok() && *fetched);
        EXPECT_TRUE((*fetched)->BodyFetched);
        EXPECT_NE((*fetched)->BodyHTML.find("Quarterly numbers"), std::string::npos);
        // Opened twice (click, then k from the newer message), fetched over IMAP once.
        const std::string log = coreLog();
        const std::string line = "fetched body for message " + std::to_string(reportID) + " ";
        size_t fetchLines = 0;
        for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++fetchLines;
        EXPECT_EQ(fetchLines, 1u) << log;
        closeCoreStore(db);

        ASSERT_TRUE(stopCore(core));
    }
    std::filesystem::remove(corePath());

    // Same data, IMAP unreachable: the stored body still shows, the unfetched one waits.
    Child core({"--core"}, imapEnv(qv::testing::closedLoopbackPort()), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    const qv::e2etest::Vars ids{{"QV_REPORT_ID", std::to_string(reportID)},
                                {"QV_OFFLINE_ID", std::to_string(offlineID)},
                                {"QV_OVERLAY_ID", std::to_string(overlayID)}};
    EXPECT_EQ(runPhase("offline", *info, ids), 0) << "core log:\n" << coreLog();
}

}  // namespace

}  // namespace mailbox_e2e_test
