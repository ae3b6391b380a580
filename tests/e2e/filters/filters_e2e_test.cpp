// The filters page in headless Chromium against the real executable in its core mode, signed in
// against the Dovecot fixture: a rule is created (with a new label), toggled, run over the inbox,
// edited and deleted; the store then shows what the inbox run did.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/mail/filter_rules.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"
#include "store/mail/mailbox_labels.hpp"
#include "store/mail/messages.hpp"

namespace filters_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

class FiltersBrowser : public qv::e2etest::CoreBrowser {
protected:
    FiltersBrowser() : CoreBrowser("filters") {}

    int64_t inboxMessage(qv::sql::Pool& db, const std::string& subject, const std::string& from, int minute) {
        auto id = store::InsertMessage(db, user.address, "<" + std::to_string(minute) + "@filters.e2e>", "", "",
                                       subject, from, "", R"([{"name":"","address":")" + user.address + R"("}])", "[]",
                                       "", std::nullopt, 500, qv::unixSeconds(1796000000 + minute * 60));
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(store::InsertMessageFlags(db, user.address, *id, false, false, false, false, false).ok());
        auto inbox = store::GetLabelBySlug(db, user.address, "inbox");
        EXPECT_TRUE(inbox.ok() && *inbox);
        EXPECT_TRUE(store::InsertMessageLabel(db, user.address, *id, (*inbox)->ID).ok());
        return *id;
    }
};

TEST_F(FiltersBrowser, CreateToggleRunEditDelete) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
    auto projects = store::CreateLabelForUser(*db, user.address, "Projects", "#22c55e", std::nullopt);
    ASSERT_TRUE(projects.ok());
    ASSERT_TRUE(store::CreateLabelForUser(*db, user.address, "Alpha", "#3b82f6", *projects).ok());
    const int64_t digest = inboxMessage(*db, "Weekly digest #12", "news@digest.example", 1);
    const int64_t lunch = inboxMessage(*db, "Lunch on Friday?", "sam@friends.example", 2);

    EXPECT_EQ(runPhase("filters", *info), 0) << "core log:\n" << coreLog();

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

    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace filters_e2e_test
