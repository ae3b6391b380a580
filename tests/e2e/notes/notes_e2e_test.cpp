// The notes page in headless Chromium against the real executable in its core mode, two fresh
// Dovecot accounts signed in. The browser script drives both pages; the store then holds what
// the pages did: the imported notes (and none for the broken file), the typed note with its
// quote line stored once escaped, and the sheet note as a workbook body.
#include <gtest/gtest.h>

#include <string>

#include "e2e/support/core_browser.hpp"
#include "sql/pool.hpp"
#include "store/notes/notes.hpp"

namespace notes_e2e_test {
namespace {

using qv::desktop::coretest::Child;
namespace store = qv::store;

class NotesBrowser : public qv::e2etest::CoreBrowser {
protected:
    NotesBrowser() : CoreBrowser("notesa"), other(qv::testing::freshMailUser("notesb")) {}

    qv::e2etest::Vars vars() const {
        return {{"QV_EMAIL_B", other.address},
                {"QV_PASSWORD_B", other.password},
                {"QV_PROFILE_B", tmp_.file("chromium-profile-b")}};
    }

    qv::testing::MailUser other;
};

TEST_F(NotesBrowser, TheEditorSavesWhatWasTypedPastedAndDroppedAndTheOtherAccountRunsNothing) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();
    ASSERT_EQ(runPhase("signin", *info, vars()), 0) << coreLog();
    EXPECT_EQ(runPhase("notes", *info, vars()), 0) << "core log:\n" << coreLog();

    auto db = openCoreStore();
    ASSERT_TRUE(db);
    auto notes = store::GetNotes(*db, user.address, "", "");
    ASSERT_TRUE(notes.ok()) << notes.error().message;
    bool typed = false, importedMd = false, importedCsv = false, broken = false, sheet = false;
    for (const auto& n : *notes) {
        if (n.Body.find("quoted line") != std::string::npos) {
            typed = true;
            EXPECT_NE(n.Body.find("&gt; quoted line"), std::string::npos) << n.Body;
            EXPECT_EQ(n.Body.find("&amp;gt;"), std::string::npos) << "the quote is escaped once: " << n.Body;
        }
        // Imported as "Meeting agenda", then retitled on the page.
        if (n.Title == "Agenda for **Monday**" && n.Body.find("hiring") != std::string::npos) importedMd = true;
        if (n.Kind == "sheet" && n.Body.find("venue") != std::string::npos) importedCsv = true;
        if (n.Title.find("broken") != std::string::npos) broken = true;
        if (n.Kind == "sheet" && n.Body.starts_with("xlsx:b64:")) sheet = true;
    }
    EXPECT_TRUE(typed) << "the typed note was saved";
    EXPECT_TRUE(importedMd) << "the dropped Markdown file became a note";
    EXPECT_TRUE(importedCsv) << "the dropped CSV file became a sheet note";
    EXPECT_FALSE(broken) << "the broken file made no note";
    EXPECT_TRUE(sheet) << "the sheet note was saved as a workbook";
    closeCoreStore(db);
}

}  // namespace

}  // namespace notes_e2e_test
