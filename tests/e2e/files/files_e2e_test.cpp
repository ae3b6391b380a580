// The files page and the viewer in headless Chromium against the real executable in its core
// mode, two fresh Dovecot accounts signed in. The browser script drives both; the store then
// holds what the pages did: the shared document with A's saved text and no lease left behind.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "sql/pool.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/leases.hpp"
#include "store/files/user_files.hpp"

namespace files_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

class FilesBrowser : public qv::e2etest::CoreBrowser {
protected:
    FilesBrowser() : CoreBrowser("filesa"), other(qv::testing::freshMailUser("filesb")) {}

    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }

    qv::testing::MailUser other;
};

TEST_F(FilesBrowser, ASharedDocumentIsWrittenByOneEditorWhileTheOtherSeesTheBanner) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();
    EXPECT_EQ(runPhase("files", *info, vars()), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto list = store::ListUserFilesWithShares(*db, other.address, 0);
    ASSERT_TRUE(list.ok()) << list.error().message;
    int64_t plan = 0;
    for (const auto& f : *list)
        if (f.Name == "Launch plan") plan = f.ID;
    ASSERT_GT(plan, 0) << "B sees the shared document";
    auto doc = store::GetUserFileAnyOwner(*db, plan);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Email, user.address);
    EXPECT_NE(doc->Body.find("Written by A"), std::string::npos) << doc->Body;
    auto lease = store::GetFileLease(*db, plan);
    ASSERT_TRUE(lease.ok());
    EXPECT_FALSE(lease->has_value()) << "the last page released its lease";
    closeCoreStore(db);
}

}  // namespace

}  // namespace files_e2e_test
