// The filters page in headless Chromium against the real executable in its core mode, signed in
// against the Dovecot fixture: a rule is created (with a new label), toggled, run over the inbox,
// edited and deleted; the store then shows what the inbox run did.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "config/config.hpp"
#include "integration/app/core_process.hpp"
#include "sql/connect.hpp"
#include "sql/pool.hpp"
#include "sql/store.hpp"
#include "store/filter_rules.hpp"
#include "store/ingest.hpp"
#include "store/labels.hpp"
#include "store/mailbox_labels.hpp"
#include "store/messages.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using qv::desktop::coretest::CoreProcess;
namespace store = qv::store;

std::string filtersShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class FiltersBrowser : public CoreProcess {
protected:
    std::map<std::string, std::string> coreEnv() {
        auto env = this->env();
        env["IMAP_HOST"] = imap.host;
        env["IMAP_PORT"] = std::to_string(imap.tlsPort);
        env["IMAP_TLS"] = "true";
        env["SSL_CERT_FILE"] = imap.caFile;
        return env;
    }

    int runPhase(const std::string& phase, const nlohmann::json& info) {
        const std::string cmd =
            "QV_PHASE=" + phase + " QV_WEB_DIR=" + filtersShellQuote(QV_WEB_DIR) +
            " QV_PORT=" + std::to_string(info["port"].get<int>()) +
            " QV_TOKEN=" + filtersShellQuote(info["token"].get<std::string>()) +
            " QV_EMAIL=" + filtersShellQuote(user.address) + " QV_PASSWORD=" + filtersShellQuote(user.password) +
            " QV_OUT=" + filtersShellQuote(QV_E2E_ARTIFACTS) +
            " QV_PROFILE=" + filtersShellQuote(tmp_.file("chromium-profile")) + " node " +
            filtersShellQuote(QV_E2E_SCRIPT) + " 2>&1";
        return std::system(cmd.c_str());
    }

    int64_t inboxMessage(qv::sql::Pool& db, const std::string& subject, const std::string& from, int minute) {
        auto id = store::InsertMessage(db, user.address, "<" + std::to_string(minute) + "@filters.e2e>", "", "",
                                       subject, from, "", R"([{"name":"","address":")" + user.address + R"("}])",
                                       "[]", "", std::nullopt, 500, qv::unixSeconds(1796000000 + minute * 60));
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(store::InsertMessageFlags(db, user.address, *id, false, false, false, false, false).ok());
        auto inbox = store::GetLabelBySlug(db, user.address, "inbox");
        EXPECT_TRUE(inbox.ok() && *inbox);
        EXPECT_TRUE(store::InsertMessageLabel(db, user.address, *id, (*inbox)->ID).ok());
        return *id;
    }

    qv::testing::ImapServer imap = qv::testing::imapServer();
    qv::testing::MailUser user = qv::testing::freshMailUser("filters");
};

TEST_F(FiltersBrowser, CreateToggleRunEditDelete) {
    std::filesystem::create_directories(QV_E2E_ARTIFACTS);
    Child core({"--core"}, coreEnv(), errPath());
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
    auto projects = store::CreateLabelForUser(*db, user.address, "Projects", "#22c55e", std::nullopt);
    ASSERT_TRUE(projects.ok());
    ASSERT_TRUE(store::CreateLabelForUser(*db, user.address, "Alpha", "#3b82f6", *projects).ok());
    const int64_t digest = inboxMessage(*db, "Weekly digest #12", "news@digest.example", 1);
    const int64_t lunch = inboxMessage(*db, "Lunch on Friday?", "sam@friends.example", 2);

    EXPECT_EQ(runPhase("filters", *info), 0) << "core log:\n" << qv::testing::readFile(errPath());

    // The inbox run labelled and read the digest only; the rule itself was deleted at the end.
    auto [labelled, st] = store::HasLabel(*db, user.address, digest, "newsletters");
    EXPECT_TRUE(st.ok() && labelled);
    auto d = store::GetMessage(*db, user.address, digest);
    ASSERT_TRUE(d.ok() && *d);
    EXPECT_TRUE((*d)->IsRead);
    auto l = store::GetMessage(*db, user.address, lunch);
    ASSERT_TRUE(l.ok() && *l);
    EXPECT_FALSE((*l)->IsRead);
    EXPECT_FALSE(store::HasLabel(*db, user.address, lunch, "newsletters").first);
    auto rules = store::GetFilters(*db, user.address);
    ASSERT_TRUE(rules.ok());
    EXPECT_TRUE(rules->empty());

    qv::sql::resetStore();
    db->close();
    ::kill(core.pid(), SIGTERM);
    ASSERT_TRUE(core.wait(20s));
}

}  // namespace
