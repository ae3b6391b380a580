/*
 * Checks the saved sync position of a mailbox, one row per account and mailbox, and its JSON form.
 * Tests write through the plain upsert, the full upsert and the idling switch, then read one
 * mailbox or an account's list. The two upserts differ in one field: the full one sets or clears
 * the lowest unsynced UID, the plain one leaves it alone. In both, the highest UID only rises. The
 * JSON test needs no stored row and builds its state by hand.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "store/mail/sync_state.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"
#include "util/json.hpp"
#include "web/mail/mail_records_json.hpp"

namespace sync_state_test {

using namespace qv::store;
using namespace qv::storetest;
using qv::Status;

const std::string kAnn = "ann@example.org";
const std::string kBob = "bob@example.org";

class SyncStateStore : public EngineStoreTest {
protected:
    void SetUp() override {
        addUser(db(), kAnn);
        addUser(db(), kBob);
    }
    // Takes the row out of the result and the optional. When either is missing, the failure is
    // recorded with the mailbox name and a default state is returned, so the test goes on.
    SyncState get(const std::string& email, const std::string& mailbox) {
        auto s = GetSyncStateForMailbox(db(), email, mailbox);
        EXPECT_TRUE(s.ok()) << s.error().message;
        EXPECT_TRUE(s.ok() && s->has_value()) << mailbox;
        return s.ok() && s->has_value() ? **s : SyncState{};
    }
    // Writes the time directly, as the upserts used here take no time argument. It touches only
    // the first account's row. ASSERT leaves just this helper on failure, not the calling test.
    void setSyncedAt(const std::string& mailbox, qv::Time t) {
        auto r =
            db().exec("UPDATE sync_state SET last_synced_at = ? WHERE email = ? AND mailbox = ?", t, kAnn, mailbox);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
};

TEST_F(SyncStateStore, FirstUpsertCreatesTheRowWithDefaults) {
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "INBOX", 42, 7).ok());
    SyncState s = get(kAnn, "INBOX");
    EXPECT_EQ(s.Email, kAnn);
    EXPECT_EQ(s.Mailbox, "INBOX");
    EXPECT_EQ(s.HighestUID, 42);
    EXPECT_EQ(s.UIDValidity, 7);
    // The plain upsert takes no lowest UID, so a new row has none, which is distinct from a stored
    // 0.
    EXPECT_FALSE(s.LowestUnsyncedUID.has_value());
    EXPECT_EQ(s.HighestModseq, 0);
    EXPECT_TRUE(s.LastSyncedAt.has_value());
    EXPECT_FALSE(s.IsIdling);
}

TEST_F(SyncStateStore, HighestUIDNeverGoesDownButValidityAndTimeAreReplaced) {
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "INBOX", 100, 7).ok());
    // Backdating the row makes the refresh visible without sleeping: the next upsert must move the
    // time past this value.
    setSyncedAt("INBOX", qv::unixSeconds(978307200));  // 2001-01-01
    // The incoming 60 is below the stored 100, so 100 stays, yet the validity still changes from 7
    // to 9. The later 150 is higher and is taken.
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "INBOX", 60, 9).ok());
    SyncState s = get(kAnn, "INBOX");
    EXPECT_EQ(s.HighestUID, 100);
    EXPECT_EQ(s.UIDValidity, 9);
    ASSERT_TRUE(s.LastSyncedAt.has_value());
    EXPECT_GT(*s.LastSyncedAt, qv::unixSeconds(978307200));

    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "INBOX", 150, 9).ok());
    EXPECT_EQ(get(kAnn, "INBOX").HighestUID, 150);
}

TEST_F(SyncStateStore, FullUpsertWritesAndClearsTheLowestUnsyncedUID) {
    ASSERT_TRUE(UpsertSyncStateFull(db(), kAnn, "Archive", 200, int64_t{37}, 5).ok());
    SyncState s = get(kAnn, "Archive");
    EXPECT_EQ(s.HighestUID, 200);
    EXPECT_EQ(s.LowestUnsyncedUID, 37);

    // An empty lowest UID clears the stored 37 instead of meaning "unchanged". The highest UID
    // follows the same rule as in the plain upsert, so 150 does not replace 200.
    ASSERT_TRUE(UpsertSyncStateFull(db(), kAnn, "Archive", 150, std::nullopt, 6).ok());
    s = get(kAnn, "Archive");
    EXPECT_EQ(s.HighestUID, 200);
    EXPECT_FALSE(s.LowestUnsyncedUID.has_value());
    EXPECT_EQ(s.UIDValidity, 6);
}

TEST_F(SyncStateStore, PlainUpsertKeepsPendingLowestUIDAndIdling) {
    // Both values must be in the row before the plain upsert runs, since the test shows that it
    // preserves them.
    ASSERT_TRUE(UpsertSyncStateFull(db(), kAnn, "INBOX", 10, int64_t{3}, 1).ok());
    ASSERT_TRUE(SetIdling(db(), kAnn, "INBOX", true).ok());
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "INBOX", 11, 1).ok());
    SyncState s = get(kAnn, "INBOX");
    EXPECT_EQ(s.LowestUnsyncedUID, 3);
    EXPECT_TRUE(s.IsIdling);
}

TEST_F(SyncStateStore, SetIdlingWithoutRowCreatesNothing) {
    // Switching idling on for an unknown mailbox succeeds but adds no row, so a caller cannot take
    // the ok status as proof that the flag was stored.
    ASSERT_TRUE(SetIdling(db(), kAnn, "INBOX", true).ok());
    auto s = GetSyncStateForMailbox(db(), kAnn, "INBOX");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_FALSE(s->has_value());
}

TEST_F(SyncStateStore, ListAndLookupStayWithinTheAccount) {
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "INBOX", 1, 1).ok());
    ASSERT_TRUE(UpsertSyncState(db(), kAnn, "Sent", 2, 1).ok());
    ASSERT_TRUE(UpsertSyncState(db(), kBob, "INBOX", 3, 1).ok());
    // Both accounts have an INBOX, so a switch that matched on the mailbox name alone would also
    // set the first account's flag.
    ASSERT_TRUE(SetIdling(db(), kBob, "INBOX", true).ok());

    auto all = GetSyncState(db(), kAnn);
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::set<std::string> boxes;
    // Names are gathered in a set because the test does not rely on the order in which the list
    // comes back.
    for (const auto& s : *all) boxes.insert(s.Mailbox);
    EXPECT_EQ(boxes, (std::set<std::string>{"INBOX", "Sent"}));
    EXPECT_EQ(get(kAnn, "INBOX").HighestUID, 1);
    EXPECT_FALSE(get(kAnn, "INBOX").IsIdling);
    auto none = GetSyncStateForMailbox(db(), kAnn, "Drafts");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

TEST_F(SyncStateStore, JSONUsesObjectFormsForNullables) {
    SyncState s;
    s.Email = "a@x";
    s.Mailbox = "INBOX";
    s.HighestUID = 5;
    s.UIDValidity = 9;
    // An unset value is still written as an object, with a zero value and Valid false: the missing
    // lowest UID gives Int64 0 and the missing time gives year 1. Clients must therefore look at
    // Valid. The comparison is on text, so key order counts too.
    EXPECT_EQ(qv::json::encode(qv::web::toJSON(s), {.trailingNewline = false}),
              R"({"email":"a@x","mailbox":"INBOX","highest_uid":5,"lowest_unsynced_uid":{"Int64":0,"Valid":false},)"
              R"("uid_validity":{"Int64":9,"Valid":true},"highest_modseq":0,)"
              R"("last_synced_at":{"Time":"0001-01-01T00:00:00Z","Valid":false},"is_idling":false})");
    s.LastSyncedAt = qv::unixSeconds(1700000000);
    EXPECT_EQ(qv::web::toJSON(s)["last_synced_at"]["Time"], "2023-11-14T22:13:20Z");
}

}  // namespace sync_state_test
