// Select-all across list pages, the trash's empty button and label creation in headless
// Chromium against the real executable in its core mode, signed in against the Dovecot fixture.
// The messages exist in the core's store only.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "integration/app/core_process.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/store.hpp"
#include "store/bulk.hpp"
#include "store/ingest.hpp"
#include "store/labels.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using qv::desktop::coretest::CoreProcess;
namespace store = qv::store;

std::string actionsShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ActionsBrowser : public CoreProcess {
protected:
    int runPhase(const std::string& phase, const nlohmann::json& info) {
        const std::string cmd =
            "QV_PHASE=" + phase + " QV_WEB_DIR=" + actionsShellQuote(QV_WEB_DIR) +
            " QV_PORT=" + std::to_string(info["port"].get<int>()) +
            " QV_TOKEN=" + actionsShellQuote(info["token"].get<std::string>()) + " QV_EMAIL=" + actionsShellQuote(user.address) +
            " QV_PASSWORD=" + actionsShellQuote(user.password) + " QV_OUT=" + actionsShellQuote(QV_E2E_ARTIFACTS) +
            " QV_PROFILE=" + actionsShellQuote(tmp_.file("chromium-profile")) + " node " +
            actionsShellQuote(QV_E2E_SCRIPT) + " 2>&1";
        return std::system(cmd.c_str());
    }

    void seed(qv::sql::Pool& db, const std::string& slug, int n, const std::string& subject) {
        auto label = store::GetLabelBySlug(db, user.address, slug);
        ASSERT_TRUE(label.ok() && *label);
        std::vector<int64_t> ids;
        for (int i = 0; i < n; ++i) {
            auto id = store::InsertMessage(db, user.address, "<" + slug + std::to_string(i) + "@e2e.test>", "", "",
                                           subject + " " + std::to_string(i), "news@example.org", "News", "[]", "[]",
                                           "", std::nullopt, 100, qv::unixSeconds(1796000000 + i * 60));
            ASSERT_TRUE(id.ok());
            ASSERT_TRUE(store::InsertMessageFlags(db, user.address, *id, false, false, false, false, false).ok());
            ids.push_back(*id);
        }
        ASSERT_TRUE(store::BulkAddLabel(db, user.address, ids, (*label)->ID).ok());
    }

    qv::testing::ImapServer imap = qv::testing::imapServer();
    qv::testing::MailUser user = qv::testing::freshMailUser("actions");
};

TEST_F(ActionsBrowser, SelectAllArchiveEmptyTrashAndLabels) {
    std::filesystem::create_directories(QV_E2E_ARTIFACTS);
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
    ASSERT_TRUE(qv::sql::connectSQLite(cfg, opts).ok());
    auto db = qv::sql::db();
    ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
    seed(*db, "inbox", 70, "Digest");
    seed(*db, "trash", 3, "Old");

    EXPECT_EQ(runPhase("actions", *info), 0) << "core log:\n" << qv::testing::readFile(errPath());

    auto inbox = store::GetAllMessageIDsByLabel(*db, user.address, "inbox");
    ASSERT_TRUE(inbox.ok());
    EXPECT_TRUE(inbox->empty());
    auto trash = store::GetAllMessageIDsByLabel(*db, user.address, "trash");
    ASSERT_TRUE(trash.ok());
    EXPECT_TRUE(trash->empty());
    qv::sql::resetStore();
    db->close();
    ::kill(core.pid(), SIGTERM);
    ASSERT_TRUE(core.wait(20s));
}

}  // namespace
