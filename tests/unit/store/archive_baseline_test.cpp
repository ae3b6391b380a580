/*
 * Checks how the archive enforcement baseline of an account, a list of exempt UIDs and the time it
 * was recorded, is kept as JSON in app_meta. Tests of the writer look at the raw text in the
 * table, and tests of the reader put raw text there first, so each side is checked without relying
 * on the other. An absent row is a normal answer, while a row that cannot be decoded is an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/mail/archive_baseline.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/mail_seed.hpp"

namespace archive_baseline_test {

using namespace qv::store;
using namespace qv::storetest;
using qv::Status;

const std::string kAnn = "ann@example.org";

class ArchiveBaselineStore : public EngineStoreTest {
protected:
    void SetUp() override { addUser(db(), kAnn); }
    // Writes the value past the encoder, so a test can store text that
    // SetArchiveEnforcementBaseline would not produce. It is a plain insert, so callers clear the
    // old row first.
    void storeRaw(const std::string& v) {
        auto r = db().exec("INSERT INTO app_meta (k, v) VALUES (?, ?)", "archive_enforcement_baseline:" + kAnn, v);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }
    std::string raw() {
        auto row = db().queryRow("SELECT v FROM app_meta WHERE k = ?", "archive_enforcement_baseline:" + kAnn);
        EXPECT_TRUE(row.ok());
        return row.ok() ? row->text(0).value_or("") : "";
    }
};

TEST_F(ArchiveBaselineStore, AbsentBaselineIsNoneWithoutError) {
    auto b = GetArchiveEnforcementBaseline(db(), kAnn);
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_FALSE(b->has_value());
}

TEST_F(ArchiveBaselineStore, SetStoresJSONAndReplacesTheValue) {
    ASSERT_TRUE(SetArchiveEnforcementBaseline(db(), kAnn, {{3, 1, 9}, "2024-05-01T10:00:00Z"}).ok());
    // Compares the exact text: the UIDs stay in the order given (3, 1, 9) and are not sorted.
    EXPECT_EQ(raw(), R"({"exempt_uids":[3,1,9],"recorded_at":"2024-05-01T10:00:00Z"})");
    ASSERT_TRUE(SetArchiveEnforcementBaseline(db(), kAnn, {{}, "2024-06-01T00:00:00Z"}).ok());
    auto b = GetArchiveEnforcementBaseline(db(), kAnn);
    ASSERT_TRUE(b.ok() && b->has_value());
    EXPECT_TRUE((*b)->ExemptUIDs.empty());
    EXPECT_EQ((*b)->RecordedAt, "2024-06-01T00:00:00Z");
    // The second call must replace the row under the account's key, not add one beside it.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM app_meta WHERE k LIKE 'archive_enforcement_baseline:%'"), 1);
    // Another account has its own key.
    EXPECT_FALSE(GetArchiveEnforcementBaseline(db(), "bob@example.org")->has_value());
}

TEST_F(ArchiveBaselineStore, DecodesWhatOtherWritersStored) {
    struct Case {
        std::string stored;
        std::vector<int64_t> uids;
        std::string at;
    };
    // Lenient on purpose about absent parts: a null or absent list reads as empty, an absent time
    // as an empty string, and unknown keys are ignored. Even an empty object gives a baseline,
    // which is not the same as having none.
    for (const Case& c : {Case{R"({"exempt_uids":[5,6],"recorded_at":"t"})", {5, 6}, "t"},
                          Case{R"({"exempt_uids":null,"recorded_at":"t"})", {}, "t"},
                          Case{R"({"recorded_at":"t","extra":1})", {}, "t"}, Case{"{}", {}, ""}}) {
        ASSERT_TRUE(db().exec("DELETE FROM app_meta WHERE k LIKE 'archive_enforcement_baseline:%'").ok());
        storeRaw(c.stored);
        auto b = GetArchiveEnforcementBaseline(db(), kAnn);
        ASSERT_TRUE(b.ok()) << c.stored << ": " << b.error().message;
        ASSERT_TRUE(b->has_value());
        EXPECT_EQ((*b)->ExemptUIDs, c.uids) << c.stored;
        EXPECT_EQ((*b)->RecordedAt, c.at) << c.stored;
    }
}

TEST_F(ArchiveBaselineStore, UndecodableValueIsAnUnmarshalError) {
    // Not JSON at all, a string in place of the list, a UID that is not whole, and an array in
    // place of the object.
    for (const std::string bad : {"not json", R"({"exempt_uids":"x"})", R"({"exempt_uids":[1.5]})", "[1,2]"}) {
        ASSERT_TRUE(db().exec("DELETE FROM app_meta WHERE k LIKE 'archive_enforcement_baseline:%'").ok());
        storeRaw(bad);
        auto b = GetArchiveEnforcementBaseline(db(), kAnn);
        ASSERT_FALSE(b.ok()) << bad;
        // rfind with position 0 can match only at the start, so this tests for the prefix. The
        // next line requires the cause to follow it.
        EXPECT_EQ(b.error().message.rfind("unmarshal baseline: ", 0), 0u) << b.error().message;
        EXPECT_GT(b.error().message.size(), std::string("unmarshal baseline: ").size());
    }
}

}  // namespace archive_baseline_test
