// Two tabs of one signed-in browser on the inbox, in headless Chromium against the real
// executable in its core mode, signed in against the Dovecot fixture. The two messages exist in
// the core's store only; afterwards the store must agree with what the pages showed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "e2e/support/browser_script.hpp"
#include "integration/app/core_process.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/messages.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace live_tabs_e2e_test {
namespace {

using qv::desktop::coretest::Child;
using qv::desktop::coretest::CoreProcess;
namespace store = qv::store;
using qv::e2etest::shellQuote;

// Drives a two-tab browser script against a running core, then checks through its own connection
// to the core's SQLite file that the store agrees with the pages. The fixture supplies the mail
// account, runs script phases and seeds inbox messages. Sign-in comes first, then seeding, because
// the seeded ids are handed to the second phase. Both phases use the same Chromium profile
// directory, which lets the second one build on the first one's session.
class LiveTabsBrowser : public CoreProcess {
protected:
    // Passes its parameters as environment assignments in front of the node command, so a result
    // of 0 means the script exited cleanly. `extra` goes into the shell line unquoted: it must be
    // space-separated NAME=value words that need no quoting.
    int runPhase(const std::string& phase, const nlohmann::json& info, const std::string& extra = "") {
        const auto script = qv::e2etest::runningTestsScript();
        std::filesystem::create_directories(script.artifacts);
        const std::string cmd = "QV_PHASE=" + phase + " QV_WEB_DIR=" + shellQuote(QV_WEB_DIR) +
                                " QV_PORT=" + std::to_string(info["port"].get<int>()) +
                                " QV_TOKEN=" + shellQuote(info["token"].get<std::string>()) +
                                " QV_EMAIL=" + shellQuote(user.address) + " QV_PASSWORD=" + shellQuote(user.password) +
                                " QV_OUT=" + shellQuote(script.artifacts) +
                                " QV_PROFILE=" + shellQuote(tmp_.file("chromium-profile")) + " " + extra + " node " +
                                shellQuote(script.path) + " 2>&1";
        return std::system(cmd.c_str());
    }

    int64_t seedInbox(qv::sql::Pool& db, int64_t inboxID, const std::string& subject, int minute) {
        auto id = store::InsertMessage(db, user.address, "<" + std::to_string(minute) + "@tabs.e2e.test>", "", "",
                                       subject, "ada@example.org", "Ada Sender", "[]", "[]", "", std::nullopt, 100,
                                       qv::unixSeconds(1796000000 + minute * 60));
        EXPECT_TRUE(id.ok());
        if (!id.ok()) return 0;
        EXPECT_TRUE(store::InsertMessageFlags(db, user.address, *id, false, false, false, false, false).ok());
        std::vector<int64_t> ids{*id};
        EXPECT_TRUE(store::BulkAddLabel(db, user.address, ids, inboxID).ok());
        return *id;
    }

    qv::testing::ImapServer imap = qv::testing::imapServer();
    qv::testing::MailUser user = qv::testing::freshMailUser("twotab");
};

TEST_F(LiveTabsBrowser, StarAndArchiveShowAtOnceAndInTheOtherTab) {
    auto env = this->env();
    env["IMAP_HOST"] = imap.host;
    env["IMAP_PORT"] = std::to_string(imap.tlsPort);
    env["IMAP_TLS"] = "true";
    env["SSL_CERT_FILE"] = imap.caFile;
    Child core({"--core"}, env, errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << qv::testing::readFile(errPath());
    ASSERT_EQ(runPhase("signin", *info), 0) << qv::testing::readFile(errPath());

    qv::config::Config cfg;
    cfg.DBName = "sqlite";
    cfg.SQLitePath = dataDir() + "/quorvane.db";
    qv::sql::ConnectOptions opts;
    opts.env = qv::config::mapEnv({});
    auto opened = qv::sql::connectSQLite(cfg, opts);
    ASSERT_TRUE(opened.ok());
    auto db = opened->pool;
    // The label lookup below needs the inbox row to exist, and seeding needs its ID.
    ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
    auto inbox = store::GetLabelBySlug(*db, user.address, "inbox");
    ASSERT_TRUE(inbox.ok() && *inbox);
    const int64_t older = seedInbox(*db, (*inbox)->ID, "Lunch on Friday", 1);
    const int64_t newer = seedInbox(*db, (*inbox)->ID, "Budget draft", 2);
    ASSERT_GT(older, 0);
    ASSERT_GT(newer, 0);

    const std::string ids = "QV_STAR_ID=" + std::to_string(older) + " QV_FIRST_ARCHIVE_ID=" + std::to_string(newer);
    // A failed phase does not end the test here, so the store checks below still report what state
    // was reached.
    EXPECT_EQ(runPhase("tabs", *info, ids), 0) << "core log:\n" << qv::testing::readFile(errPath());

    auto starred = store::GetMessage(*db, user.address, older);
    ASSERT_TRUE(starred.ok() && *starred);
    EXPECT_TRUE((*starred)->IsStarred);
    // Both seeded messages must have left the inbox, the starred one included.
    auto left = store::GetAllMessageIDsByLabel(*db, user.address, "inbox");
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
    db->close();
}

}  // namespace

}  // namespace live_tabs_e2e_test
