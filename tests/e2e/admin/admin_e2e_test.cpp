// The admin console and the delegations page in headless Chromium against the real executable in
// its core mode, two fresh Dovecot accounts signed in. The store then holds what the pages did.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/accounts.hpp"
#include "store/delegations.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"

namespace admin_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

// Builds a raw message with CRLF line ends and an empty line before the body. The id goes into
// both subject and Message-ID: "b1" gives "Report b1" and <b1@admin-e2e.test>, which keeps the two
// deliveries distinct.
std::string note(const std::string& to, const std::string& id) {
    return "From: Ada <ada@example.org>\r\nTo: " + to + "\r\nSubject: Report " + id + "\r\nMessage-ID: <" + id +
           "@admin-e2e.test>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n\r\nHello.\r\n";
}

// Account A is the base fixture's user and B is other; B's browser gets its own profile directory,
// so the two sessions stay apart.
class AdminBrowser : public qv::e2etest::CoreBrowser {
protected:
    AdminBrowser() : CoreBrowser("adme2ea"), other(qv::testing::freshMailUser("adme2eb")) {}

    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }
    // Four messages in A's inbox, in the store only.
    void seed(qv::sql::Pool& db) {
        // The system labels must exist before the inbox can be looked up by its slug.
        ASSERT_TRUE(store::EnsureSystemLabels(db, user.address).ok());
        auto inbox = store::GetLabelBySlug(db, user.address, "inbox");
        // Two conditions: the query worked, and it found a label.
        ASSERT_TRUE(inbox.ok() && *inbox);
        std::vector<int64_t> ids;
        // Dates lie a minute apart, from 1796000000 to 1796000180, so the order by date is fixed.
        // Message 0 is "Quarterly figures"; the others are "Team update 1" to "Team update 3".
        for (int i = 0; i < 4; ++i) {
            auto id = store::InsertMessage(db, user.address, "<q" + std::to_string(i) + "@admin-e2e.test>", "", "",
                                           i == 0 ? "Quarterly figures" : "Team update " + std::to_string(i),
                                           "finance@example.org", "Finance", "[]", "[]", "", std::nullopt, 100,
                                           qv::unixSeconds(1796000000 + i * 60));
            ASSERT_TRUE(id.ok());
            ASSERT_TRUE(store::InsertMessageFlags(db, user.address, *id, false, false, false, false, false).ok());
            ids.push_back(*id);
        }
        // The ids are collected first so that one call puts all four messages in the inbox.
        ASSERT_TRUE(store::BulkAddLabel(db, user.address, ids, (*inbox)->ID).ok());
    }

    qv::testing::MailUser other;
};

TEST_F(AdminBrowser, ConsoleAndDelegationAsTwoNewUsersTryThem) {
    for (const char* id : {"b1", "b2"}) qv::testing::deliverMessage(other.address, note(other.address, id));
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    // Fatal, because the later phases need both accounts signed in; those phases use EXPECT, so
    // the store is still examined when a page step fails.
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    seed(*db);

    EXPECT_EQ(runPhase("admin", *info, vars()), 0) << "core log:\n" << coreLog();
    auto b = store::GetUser(*db, other.address);
    ASSERT_TRUE(b.ok() && *b);
    EXPECT_FALSE((*b)->IsAdmin);  // switched on, then off again

    EXPECT_EQ(runPhase("delegation", *info, vars()), 0) << "core log:\n" << coreLog();
    auto perms = store::HasDelegation(*db, user.address, other.address);
    ASSERT_TRUE(perms.ok() && *perms);
    // Compared as stored text, so the order and spacing of the JSON count as well as the two
    // permissions.
    EXPECT_EQ(**perms, R"(["read","send"])");
    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace admin_e2e_test
