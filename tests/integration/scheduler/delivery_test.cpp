/*
 * Runs one scheduled message through the real worker, SMTP sender and test mail servers, then
 * checks both mailboxes and the database row. The test stores a user with an encrypted password
 * and a row due shortly, and starts the worker on a stop token. From there it just polls: first
 * the recipient's inbox, then the sender's Sent folder. The worker shares the test's config, which
 * must hold the key the password was encrypted with.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "mail/imap/session.hpp"
#include "mail/scheduler/worker.hpp"
#include "mail/smtp/sender.hpp"
#include "sql/pool.hpp"
#include "store/mail/scheduled_emails.hpp"
#include "support/mailbox_wait.hpp"
#include "support/store_db.hpp"
#include "support/test_servers.hpp"
#include "support/wait.hpp"

namespace scheduler_delivery_test {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
namespace imap = qv::mail::imap;

// The due time lies after the worker's start, so the message has to be picked up by the running
// loop and not merely found overdue.
TEST(ScheduledDelivery, MessageDueInTwoSecondsArrivesWithASeenSentCopy) {
    const auto smtp = qv::testing::smtpServer();
    const auto imapSrv = qv::testing::imapServer();
    const auto sender = qv::testing::freshMailUser("sched");
    const auto rcpt = qv::testing::freshMailUser("rcpt");

    auto cfg = std::make_shared<qv::config::Config>();
    cfg->EncryptionKey = std::string(32, 'k');
    qv::config::MailServerSettings ms;
    ms.SMTPHost = smtp.host;
    ms.SMTPPort = smtp.starttlsPort;
    ms.SMTPTLS = true;
    ms.IMAPHost = imapSrv.host;  // the Sent copy goes over plain IMAP: the test CA is not the system's
    ms.IMAPPort = imapSrv.port;
    ms.IMAPTLS = false;
    cfg->SetMailServer(ms);

    qv::testing::StoreDB store;
    auto& db = *store.pool();
    auto sealed = cfg->EncryptPassword(sender.password);
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(db.exec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)", sender.address, *sealed).ok());
    const std::string attachments = qv::store::EncodeScheduledAttachments({{"note.txt", "text/plain", "aGVsbG8="}});
    auto id = qv::store::CreateScheduledEmail(db, sender.address, std::vector<std::string>{rcpt.address},
                                              std::vector<std::string>{}, std::vector<std::string>{}, "Scheduled hello",
                                              "see attached", "", qv::SystemClock::instance().now() + 2s, attachments);
    ASSERT_TRUE(id.ok());

    qv::mail::smtp::SenderOptions so;
    // The SMTP side does use TLS, so the sender is given the test CA explicitly.
    so.extraCAFile = smtp.caFile;
    so.implicitTLSPort = smtp.tlsPort;
    auto worker =
        qv::mail::scheduler::NewWorker(store.handle(), cfg, std::make_shared<qv::mail::smtp::Sender>(cfg, so));
    std::stop_source server;
    const auto start = std::chrono::steady_clock::now();
    worker->Start(server.get_token());

    // The poll assigns the fetched list on each try, so inbox holds the last result even when the
    // wait runs out.
    std::vector<imap::FetchedMessage> inbox;
    (void)waitUntil([&] { return !(inbox = qv::testing::mailboxMessages(rcpt, "INBOX")).empty(); },
                    {.limit = 20s, .every = 500ms});
    // The clock started before the worker did, so this figure includes the two-second delay and up
    // to one polling step.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_LT(took, 16s);
    EXPECT_NE(inbox[0].body.find("Subject: Scheduled hello\r\n"), std::string::npos);
    EXPECT_NE(inbox[0].body.find("filename=\"note.txt\""), std::string::npos);

    std::vector<imap::FetchedMessage> sent;
    (void)waitUntil([&] { return !(sent = qv::testing::mailboxMessages(sender, "Sent")).empty(); },
                    {.limit = 10s, .every = 250ms});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].hasFlag("\\Seen"));
    // The copy is the submitted text itself; delivery only put trace headers in front of it.
    ASSERT_LE(sent[0].body.size(), inbox[0].body.size());
    // The comparison is on the tail: with 1200 bytes in the inbox and 1000 in Sent, it starts at
    // offset 200. The size check above keeps that subtraction from wrapping around.
    EXPECT_EQ(inbox[0].body.substr(inbox[0].body.size() - sent[0].body.size()), sent[0].body);

    auto row = db.queryRow("SELECT status, sent_at FROM scheduled_emails WHERE id = ?", *id);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->text(0), "sent");
    EXPECT_FALSE(row->isNull(1));
    // A sent row can no longer be cancelled, and the caller gets the same message as for an
    // unknown id.
    EXPECT_EQ(qv::store::CancelScheduledEmail(db, *id, sender.address).error().message,
              "scheduled email not found or cannot be cancelled");
    // The loop ends on this signal, so it must come before the wait.
    server.request_stop();
    EXPECT_TRUE(worker->WaitDone(5s));
}

}  // namespace scheduler_delivery_test
