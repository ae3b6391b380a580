// Select-all across list pages, the trash's empty button and label creation in headless
// Chromium against the real executable in its core mode, signed in against the Dovecot fixture.
// The messages exist in the core's store only.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "store/mail/bulk.hpp"
#include "store/mail/ingest.hpp"
#include "store/mail/labels.hpp"

namespace web_actions_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

// Puts messages straight into the core's store, lets a browser script act on them, then reads the
// store again to see what the actions did. Sign-in runs as a phase of its own before the seeding,
// and both phases talk to the same running core.
class ActionsBrowser : public qv::e2etest::CoreBrowser {
protected:
    ActionsBrowser() : CoreBrowser("actions") {}

    // Returns void because the ASSERT macros need it; a failed one ends only this helper, and the
    // test goes on.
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
};

TEST_F(ActionsBrowser, SelectAllArchiveEmptyTrashAndLabels) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info), 0) << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    // seed looks its label up by slug and fails without it, so the labels must exist first.
    ASSERT_TRUE(store::EnsureSystemLabels(*db, user.address).ok());
    seed(*db, "inbox", 70, "Digest");
    seed(*db, "trash", 3, "Old");

    EXPECT_EQ(runPhase("actions", *info), 0) << "core log:\n" << coreLog();

    auto inbox = store::GetAllMessageIDsByLabel(*db, user.address, "inbox");
    ASSERT_TRUE(inbox.ok());
    // All 70 must have left the inbox, not just those on the page shown.
    EXPECT_TRUE(inbox->empty());
    auto trash = store::GetAllMessageIDsByLabel(*db, user.address, "trash");
    ASSERT_TRUE(trash.ok());
    EXPECT_TRUE(trash->empty());
    closeCoreStore(db);
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace web_actions_e2e_test
