// The compose page and the outbox in headless Chromium against the real executable in its core
// mode: sign-in against Dovecot, a message with Cc, Bcc and an attachment sent through the SMTP
// fixture, a reply's quote, recipient suggestions, a message scheduled seconds ahead, and the
// outbox's reschedule and delete. Delivery is checked in the recipients' Dovecot mailboxes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "integration/app/core_process.hpp"
#include "mail/imap/session.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/store.hpp"
#include "store/bulk.hpp"
#include "store/ingest.hpp"
#include "store/labels.hpp"
#include "store/messages.hpp"
#include "store/scheduled_emails.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using qv::desktop::coretest::CoreProcess;
namespace imap = qv::mail::imap;
namespace store = qv::store;

std::string composeShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every message of a mailbox, bodies and flags, or none when it cannot be read.
std::vector<imap::FetchedMessage> composeMailbox(const qv::testing::MailUser& u, const std::string& box) {
    const auto srv = qv::testing::imapServer();
    imap::Options o;
    o.host = srv.host;
    o.port = srv.tlsPort;
    o.security = imap::Security::ImplicitTLS;
    o.extraCAFile = srv.caFile;
    imap::Session s(o);
    std::vector<imap::FetchedMessage> out;
    if (!s.connect().ok() || !s.login(u.address, u.password).ok()) return out;
    if (s.examine(box).ok())
        (void)s.fetch({1, 0}, imap::FetchBody | imap::FetchFlags,
                      [&](imap::FetchedMessage&& m) { out.push_back(std::move(m)); });
    (void)s.logout();
    return out;
}

// The first message of the mailbox whose text holds `needle`, waiting up to `limit`.
std::optional<imap::FetchedMessage> composeAwait(const qv::testing::MailUser& u, const std::string& box,
                                                 const std::string& needle, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        for (auto& m : composeMailbox(u, box))
            if (m.body.find(needle) != std::string::npos) return std::move(m);
        std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

class ComposeBrowser : public CoreProcess {
protected:
    std::map<std::string, std::string> coreEnv() {
        auto env = this->env();
        env["IMAP_HOST"] = imapSrv.host;
        env["IMAP_PORT"] = std::to_string(imapSrv.tlsPort);
        env["IMAP_TLS"] = "true";
        env["SMTP_HOST"] = smtpSrv.host;
        env["SMTP_PORT"] = std::to_string(smtpSrv.starttlsPort);
        env["SMTP_TLS"] = "true";
        env["SSL_CERT_FILE"] = imapSrv.caFile;  // one test CA signs both servers
        return env;
    }

    int runPhase(const std::string& phase, const nlohmann::json& info, const std::string& extra = "") {
        const std::string cmd =
            "QV_PHASE=" + phase + " QV_WEB_DIR=" + composeShellQuote(QV_WEB_DIR) +
            " QV_PORT=" + std::to_string(info["port"].get<int>()) +
            " QV_TOKEN=" + composeShellQuote(info["token"].get<std::string>()) +
            " QV_EMAIL=" + composeShellQuote(user.address) + " QV_PASSWORD=" + composeShellQuote(user.password) +
            " QV_TO1=" + composeShellQuote(to1.address) + " QV_TO2=" + composeShellQuote(to2.address) +
            " QV_CC=" + composeShellQuote(cc.address) + " QV_BCC=" + composeShellQuote(bcc.address) +
            " QV_OUT=" + composeShellQuote(QV_E2E_ARTIFACTS) + " QV_PROFILE=" + composeShellQuote(tmp_.file("chromium-profile")) +
            " " + extra + " node " + composeShellQuote(QV_E2E_SCRIPT) + " 2>&1";
        return std::system(cmd.c_str());
    }

    qv::testing::ImapServer imapSrv = qv::testing::imapServer();
    qv::testing::SmtpServer smtpSrv = qv::testing::smtpServer();
    qv::testing::MailUser user = qv::testing::freshMailUser("composer");
    qv::testing::MailUser to1 = qv::testing::freshMailUser("rcpta");
    qv::testing::MailUser to2 = qv::testing::freshMailUser("rcptb");
    qv::testing::MailUser cc = qv::testing::freshMailUser("rcptcc");
    qv::testing::MailUser bcc = qv::testing::freshMailUser("rcptbcc");
};

TEST_F(ComposeBrowser, SendReplyScheduleAndOutbox) {
    std::filesystem::create_directories(QV_E2E_ARTIFACTS);
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << qv::testing::readFile(errPath());
    ASSERT_EQ(runPhase("signin", *info), 0) << qv::testing::readFile(errPath());

    // Compose to two recipients with a Cc, a Bcc and an attachment.
    ASSERT_EQ(runPhase("send", *info), 0) << "core log:\n" << qv::testing::readFile(errPath());
    const std::string subject = "Subject: Launch plan";
    for (const auto* who : {&to1, &to2, &cc, &bcc}) {
        auto got = composeAwait(*who, "INBOX", subject, 30s);
        ASSERT_TRUE(got) << who->address << " got nothing; core log:\n" << qv::testing::readFile(errPath());
        const std::string& text = got->body;
        EXPECT_NE(text.find("filename=\"agenda.txt\""), std::string::npos) << who->address;
        EXPECT_NE(text.find("Cc: " + cc.address), std::string::npos) << who->address;
        EXPECT_EQ(text.find("Bcc:"), std::string::npos) << who->address;
        // Only the hidden recipient's own trace headers may name it.
        if (who != &bcc) {
            EXPECT_EQ(text.find(bcc.address), std::string::npos) << who->address;
        }
    }
    auto sentCopy = composeAwait(user, "Sent", subject, 30s);
    ASSERT_TRUE(sentCopy) << qv::testing::readFile(errPath());
    EXPECT_TRUE(sentCopy->hasFlag("\\Seen"));
    EXPECT_EQ(sentCopy->body.find(bcc.address), std::string::npos);

    // A message to reply to, and two scheduled ones for the outbox.
    int64_t replyID = 0;
    {
        qv::config::Config cfg;
        cfg.DBName = "sqlite";
        cfg.SQLitePath = dataDir() + "/quorvane.db";
        qv::sql::ConnectOptions opts;
        opts.env = qv::config::mapEnv({});
        ASSERT_TRUE(qv::sql::connectSQLite(cfg, opts).ok());
        auto db = qv::sql::db();
        ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
        auto made = store::InsertMessage(*db, user.address, "<quarterly@e2e.test>", "", "", "Quarterly report",
                                         "rita@example.org", "Rita Reporter",
                                         R"([{"name":"","address":")" + user.address + R"("},{"name":"Tom","address":"tom@example.org"}])",
                                         "[]", "", qv::unixSeconds(1782909000), 1000, qv::unixSeconds(1782909000));
        ASSERT_TRUE(made.ok()) << made.error().message;
        replyID = *made;
        ASSERT_TRUE(store::InsertMessageFlags(*db, user.address, replyID, true, false, false, false, false).ok());
        ASSERT_TRUE(store::SetMessageBody(*db, user.address, replyID, "Numbers attached.\nSee you Monday.", "").ok());
        auto later = qv::SystemClock::instance().now() + std::chrono::hours(48);
        ASSERT_TRUE(store::CreateScheduledEmail(*db, user.address, std::vector<std::string>{to1.address}, std::nullopt,
                                                std::nullopt, "Board minutes", "Minutes of the board meeting, for review.",
                                                "", later, "")
                        .ok());
        auto failed = store::CreateScheduledEmail(*db, user.address, std::vector<std::string>{"reject-me@example.org"},
                                                  std::nullopt, std::nullopt, "Vendor follow-up", "Checking in.", "",
                                                  later + std::chrono::hours(1), "");
        ASSERT_TRUE(failed.ok());
        ASSERT_TRUE(store::MarkScheduledFailed(*db, *failed, "smtp RCPT TO reject-me@example.org failed: 550 rejected").ok());
        qv::sql::resetStore();
        db->close();
    }

    ASSERT_EQ(runPhase("reply", *info, "QV_REPLY_ID=" + std::to_string(replyID)), 0)
        << "core log:\n" << qv::testing::readFile(errPath());

    // Scheduled a few seconds ahead: the core's worker sends it on one of its next turns.
    ASSERT_EQ(runPhase("schedule", *info), 0) << "core log:\n" << qv::testing::readFile(errPath());
    auto scheduled = composeAwait(to2, "INBOX", "Subject: Sent later", 60s);
    ASSERT_TRUE(scheduled) << "core log:\n" << qv::testing::readFile(errPath());

    EXPECT_EQ(runPhase("outbox", *info), 0) << "core log:\n" << qv::testing::readFile(errPath());
    ::kill(core.pid(), SIGTERM);
    EXPECT_TRUE(core.wait(20s));
}

}  // namespace
