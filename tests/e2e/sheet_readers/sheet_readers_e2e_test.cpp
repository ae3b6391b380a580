// Sheets shared for reading, in headless Chromium against the real executable in its core mode,
// two fresh Dovecot accounts in two browser contexts. The browser script drives both; the store
// then still holds the owner's bodies, untouched by the reader.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "sql/pool.hpp"
#include "store/files/file_shares.hpp"
#include "store/files/user_files.hpp"
#include "store/notes/notes.hpp"

namespace sheet_readers_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

constexpr const char* kBody = "item,cost\nvenue,1200\ncatering,800\n";

class SheetReadersBrowser : public qv::e2etest::TwoAccountBrowser {
protected:
    SheetReadersBrowser() : TwoAccountBrowser("readera", "readerb") {}
};

TEST_F(SheetReadersBrowser, AReaderCannotChangeASharedSheet) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    const auto env = vars({{"QV_SHEET_BODY", kBody}});
    ASSERT_EQ(runPhase("signin", *info, env), 0) << coreLog();
    EXPECT_EQ(runPhase("readers", *info, env), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto files = store::ListUserFilesWithShares(*db, other.address, 0);
    ASSERT_TRUE(files.ok()) << files.error().message;
    int found = 0;
    for (const auto& f : *files) {
        if (f.Name != "Budget") continue;
        ++found;
        auto sheet = store::GetUserFileAnyOwner(*db, f.ID);
        ASSERT_TRUE(sheet.ok());
        EXPECT_EQ(sheet->Body, kBody) << "the reader changed nothing";
    }
    EXPECT_EQ(found, 1) << "B sees the shared sheet";
    auto notes = store::GetNotes(*db, user.address, "", "");
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    bool note = false;
    for (const auto& n : *notes)
        if (n.Kind == "sheet" && n.Title == "Costs") note = n.Body == kBody;
    EXPECT_TRUE(note) << "the shared sheet note keeps its body";
    closeCoreStore(db);
}

}  // namespace

}  // namespace sheet_readers_e2e_test
