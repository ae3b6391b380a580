// The exports section of the admin console in headless Chromium against the real executable in
// its core mode: A's mail synced from Dovecot is exported, and B is seeded from that export. The
// store then holds B's copies under their labels.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "support/test_servers.hpp"

namespace admin_exports_e2e_test {
namespace {

using qv::desktop::coretest::Child;

// Takes the subject apart from the id, so messages can have readable subjects while the id keeps
// each Message-ID unique.
std::string note(const std::string& to, const std::string& id, const std::string& subject) {
    return "From: Ada <ada@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
           "@exports-e2e.test>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n";
}

class ExportsBrowser : public qv::e2etest::CoreBrowser {
protected:
    ExportsBrowser() : CoreBrowser("expe2ea"), other(qv::testing::freshMailUser("expe2eb")) {}

    // Adds to the IMAP settings the test SMTP server, on its plain port and hence with TLS off,
    // and an exports directory under the fixture's temporary path, so the archives stay with this
    // test's own files.
    std::map<std::string, std::string> coreEnv() const {
        auto env = imapEnv();
        const auto smtp = qv::testing::smtpServer();
        env["SMTP_HOST"] = smtp.host;
        env["SMTP_PORT"] = std::to_string(smtp.plainPort);
        env["SMTP_TLS"] = "false";
        env["EXPORTS_DIR"] = tmp_.file("exports");
        return env;
    }
    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }

    qv::testing::MailUser other;
};

TEST_F(ExportsBrowser, AnAdministratorExportsOneMailboxAndSeedsAnother) {
    // Both messages go to A and the test delivers none to B, so what the final count finds in B's
    // inbox has to come from the seeding.
    qv::testing::deliverMessage(user.address, note(user.address, "x1", "Budget review"));
    qv::testing::deliverMessage(user.address, note(user.address, "x2", "Offsite agenda"));
    Child core({"--core"}, coreEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();
    // Not fatal, so the store is still checked and a failed page step can be compared with what
    // was written.
    EXPECT_EQ(runPhase("exports", *info, vars()), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    // Counts B's messages that carry the inbox label, one row for each such pair. The join matches
    // the address as well as the message id, so another account's label rows cannot add to it; x1
    // and x2 give 2.
    auto row = db->queryRow(
        "SELECT COUNT(*) FROM messages m JOIN message_labels ml ON ml.message_id = m.id AND ml.email = m.email "
        "JOIN labels l ON l.id = ml.label_id WHERE m.email = ? AND l.slug = 'inbox'",
        other.address);
    ASSERT_TRUE(row.ok());
    int64_t inInbox = 0;
    ASSERT_TRUE(row->scan(inInbox).ok());
    EXPECT_EQ(inInbox, 2);
    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace admin_exports_e2e_test
