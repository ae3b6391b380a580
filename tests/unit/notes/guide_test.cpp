// The guide note on the engine of this run, seeded through the connect step's hook: once per
// database, owned by the earliest administrator (else the earliest account), pinned, shared
// read-only with everyone, stored exactly as written; nothing at all without accounts.
#include <gtest/gtest.h>

#include "notes/guide.hpp"
#include "sql/connect.hpp"
#include "sql/errors.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/notes/note_shares.hpp"
#include "store/notes/notes.hpp"
#include "support/log_capture.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::guide_test {
namespace {

// The seeding function is reached through a hook that lives outside the fixture, so it is set
// before each test and cleared after it. Left in place, it would seed guides for later tests that
// open a store.
class GuideNoteTest : public EngineStoreTest {
protected:
    void SetUp() override { sql::setSeedMarkdownGuideNote(&notes::SeedMarkdownGuideNote); }
    void TearDown() override { sql::setSeedMarkdownGuideNote(nullptr); }

    // What opening the store runs after its schema steps.
    void openStore() { sql::SeedMarkdownGuideNote(db()); }

    // The account is created first and its creation time overwritten, so that tests decide who is
    // earliest. The time must be valid RFC 3339, as the parsed value is used unchecked. A failed
    // ASSERT here leaves this helper, not the test that called it.
    void account(const char* email, bool admin, const char* createdAt) {
        ASSERT_TRUE(store::CreateUser(db(), email, "", "x", admin).ok());
        ASSERT_TRUE(db().exec("UPDATE users SET created_at = ? WHERE email = ?", *parseRFC3339(createdAt), email).ok());
    }
    // The guide notes in the store: (id, owner, pinned).
    std::vector<std::tuple<int64_t, std::string, bool>> guides() {
        // Guides are found by their title, whoever owns them, so a second seeding under another
        // owner would show up as a second entry.
        std::vector<std::tuple<int64_t, std::string, bool>> out;
        auto rows = db().query("SELECT id, email, pinned FROM notes WHERE title = ? ORDER BY id", notes::kGuideTitle);
        EXPECT_TRUE(rows.ok());
        (void)rows->each([&](const sql::Rows& r) {
            int64_t id = 0;
            std::string email;
            bool pinned = false;
            EXPECT_TRUE(r.scan(id, email, pinned).ok());
            out.emplace_back(id, email, pinned);
            return Status::Ok();
        });
        return out;
    }
    std::optional<std::string> marker() {
        auto row = db().queryRow("SELECT v FROM app_meta WHERE k = ?", notes::kGuideMarkerKey);
        if (!row) return std::nullopt;
        return row->text(0).value();
    }
};

TEST_F(GuideNoteTest, TwoOpeningsSeedOneGuideOwnedByTheEarlierAdministrator) {
    account("zed@example.test", true, "2026-01-01T10:00:00Z");
    account("amy@example.test", true, "2026-01-02T10:00:00Z");
    // The oldest account of the three, but not an administrator, so it must lose to zed. Between
    // the two administrators the earlier time wins, although amy sorts before zed.
    account("bob@example.test", false, "2025-01-01T10:00:00Z");
    qv::testing::LogCapture log;
    openStore();
    openStore();
    auto found = guides();
    ASSERT_EQ(found.size(), 1u);
    const auto [id, owner, pinned] = found[0];
    EXPECT_EQ(owner, "zed@example.test");
    EXPECT_TRUE(pinned);
    EXPECT_EQ(marker(), "note:" + std::to_string(id) + " owner:zed@example.test");
    EXPECT_EQ(log.matching("[db] Seeded shared Markdown Formatting Guide (note " + std::to_string(id) +
                           ", owner zed@example.test)")
                  .size(),
              1u);
    EXPECT_EQ(log.lines().size(), 1u) << "the second opening writes nothing";

    // Stored exactly as written, the marker comment last; read-only for everyone else.
    auto mine = store::GetNote(db(), "zed@example.test", id);
    ASSERT_TRUE(mine.ok());
    EXPECT_EQ(mine->Body, notes::markdownGuideText());
    EXPECT_TRUE(mine->Body.ends_with("\n<!-- quorvane-seed:markdown-guide -->"));
    // A lower bound on the length, so that a stub consisting of little more than the closing
    // comment does not pass.
    EXPECT_GT(mine->Body.size(), 1500u);
    EXPECT_TRUE(mine->Shared);
    auto theirs = store::GetNote(db(), "bob@example.test", id);
    ASSERT_TRUE(theirs.ok());
    EXPECT_FALSE(theirs->CanEdit);
    // The refusal has to come from the update itself, not just from the CanEdit flag that a caller
    // might ignore.
    EXPECT_EQ(store::UpdateNote(db(), "bob@example.test", id, "mine now", "", "", std::nullopt).error().message,
              "not authorized");
    auto shares = store::GetNoteShares(db(), "zed@example.test", id).value();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].SharedWith, "*");
    EXPECT_FALSE(shares[0].CanEdit);
    EXPECT_EQ(store::GetNotes(db(), "bob@example.test", "", "").value().front().ID, id) << "pinned first";
}

TEST_F(GuideNoteTest, TheOwnerIsChosenByCreationTimeThenAddress) {
    struct Case {
        const char* name;
        std::vector<std::tuple<const char*, bool, const char*>> accounts;
        const char* owner;
    } cases[] = {
        {"equal times: the smaller address",
         {{"mia@example.test", true, "2026-03-01T00:00:00Z"}, {"kai@example.test", true, "2026-03-01T00:00:00Z"}},
         "kai@example.test"},
        {"no administrator: the earliest account",
         {{"old@example.test", false, "2026-01-01T00:00:00Z"}, {"new@example.test", false, "2026-02-01T00:00:00Z"}},
         "old@example.test"},
    };
    for (const auto& c : cases) {
        // The marker must go, or the second round would count as seeded already. Finding exactly
        // one guide in that round also requires that deleting the users takes their notes along.
        ASSERT_TRUE(db().exec("DELETE FROM app_meta").ok());
        ASSERT_TRUE(db().exec("DELETE FROM users").ok());
        // Accounts are added in table order, so mia exists before kai; with equal times the
        // address decides, not the order of insertion.
        for (const auto& [email, admin, at] : c.accounts) account(email, admin, at);
        openStore();
        auto found = guides();
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(std::get<1>(found[0]), c.owner) << c.name;
    }
}

TEST_F(GuideNoteTest, AStoreWithoutAccountsGetsNothingUntilOneExists) {
    qv::testing::LogCapture log;
    openStore();
    EXPECT_TRUE(guides().empty());
    // No marker may be left by an opening that seeded nothing: it would stop the later opening,
    // the one that finds an account, from seeding.
    EXPECT_FALSE(marker());
    EXPECT_TRUE(log.lines().empty());

    account("first@example.test", false, "2026-05-01T00:00:00Z");
    openStore();
    auto found = guides();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<1>(found[0]), "first@example.test");
    EXPECT_TRUE(marker());
}

}  // namespace
}  // namespace qv::storetest::guide_test
