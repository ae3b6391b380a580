// Live co-editing of a shared sheet in headless Chromium against the real executable in its core
// mode, two fresh Dovecot accounts in two browser contexts. The browser script drives both; the
// store then holds the saved workbook with its log position, and one command per edit.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "sql/pool.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/sheet_ops.hpp"
#include "store/files/user_files.hpp"

namespace files_sheet_relay_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

class SheetRelayBrowser : public qv::e2etest::CoreBrowser {
protected:
    SheetRelayBrowser() : CoreBrowser("relaya"), other(qv::testing::freshMailUser("relayb")) {}

    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }

    qv::testing::MailUser other;
};

TEST_F(SheetRelayBrowser, TwoEditorsOfASharedSheetSeeEachOthersEditsLive) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();
    EXPECT_EQ(runPhase("relay", *info, vars()), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto list = store::ListUserFilesWithShares(*db, other.address, 0);
    ASSERT_TRUE(list.ok()) << list.error().message;
    int64_t id = 0;
    for (const auto& f : *list)
        if (f.Name == "Budget") id = f.ID;
    ASSERT_GT(id, 0) << "B sees the shared sheet";
    auto sheet = store::GetUserFileAnyOwner(*db, id);
    ASSERT_TRUE(sheet.ok());
    EXPECT_TRUE(sheet->Body.starts_with("xlsx:b64:")) << "saved by the engine";
    auto highest = store::SheetOpsMaxSeq(*db, id);
    ASSERT_TRUE(highest.ok());
    // 1 + 120 + 2 + 1 + 2 commands, each stored once.
    EXPECT_EQ(*highest, 126);
    auto saved = store::GetSheetSnapshotSeq(*db, id);
    ASSERT_TRUE(saved.ok());
    EXPECT_GE(*saved, 124);
    EXPECT_LE(*saved, *highest);
    closeCoreStore(db);
}

}  // namespace

}  // namespace files_sheet_relay_e2e_test
