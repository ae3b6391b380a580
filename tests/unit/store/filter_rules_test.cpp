/*
 * Checks that the store keeps an account's mail filter rules exactly as given, lists them in a
 * fixed order and changes them only for their owner. Each test creates rules through CreateFilter
 * and reads them back with GetFilters, so a write is judged by what a later listing shows.
 * Conditions and actions are JSON documents that the store handles as plain text; they become JSON
 * values only when web::toJSON builds the answer. The tests share no rules, only the two accounts
 * that SetUp adds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "store/mail/filter_rules.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"
#include "util/json.hpp"
#include "web/mail/mail_records_json.hpp"

namespace filter_rules_test {

using namespace qv::store;
namespace fx = qv::testing::searchfx;

constexpr const char* kAnn = "ann@example.org";
constexpr const char* kBob = "bob@example.org";

class FilterRuleStore : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override {
        fx::addUser(db(), kAnn);
        fx::addUser(db(), kBob);
    }
};

TEST_F(FilterRuleStore, DocumentsComeBackByteForByteAndEncodeAsJSONValues) {
    // The uneven spaces and the line break are the point: a store that parsed the document and
    // wrote it out again would lose them, and the equality checks below would fail.
    const std::string conditions = "[ {\"field\" : \"from\",\n  \"op\": \"contains\", \"value\": \"<b&c>\"} ]";
    // The member order tells stored from sorted output: by byte value "Z" would come first, then
    // "a", then "type", while the encoded text below must keep type, a, Z.
    const std::string actions = "{\"type\":\"label\",  \"a\":1, \"Z\": [true, null]}";
    auto id = CreateFilter(db(), kAnn, "Rule", true, conditions, actions, 0);
    ASSERT_TRUE(id.ok()) << id.error().message;

    auto list = GetFilters(db(), kAnn);
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    const Filter& f = list->front();
    EXPECT_EQ(f.ID, *id);
    EXPECT_EQ(f.Conditions, conditions);
    EXPECT_EQ(f.Actions, actions);

    // Compacted, members in their stored order (not sorted), embedded as values.
    EXPECT_EQ(qv::json::encode(qv::web::toJSON(f), {.trailingNewline = false}),
              "{\"id\":" + std::to_string(*id) +
                  ",\"email\":\"ann@example.org\",\"name\":\"Rule\",\"is_active\":true,"
                  "\"conditions\":[{\"field\":\"from\",\"op\":\"contains\",\"value\":\"\\u003cb\\u0026c\\u003e\"}],"
                  "\"actions\":{\"type\":\"label\",\"a\":1,\"Z\":[true,null]},\"sort_order\":0}");
}

TEST_F(FilterRuleStore, ListsInactiveRulesBySortOrderThenID) {
    // The rule with sort order 5 is created first, so creation order alone cannot give the
    // expected list. The two rules with sort order 0 tie and fall back to their ids, which gives
    // b, c, a.
    auto a = CreateFilter(db(), kAnn, "late", false, "[]", "[]", 5);
    auto b = CreateFilter(db(), kAnn, "first", true, "[]", "[]", 0);
    auto c = CreateFilter(db(), kAnn, "second", true, "[]", "[]", 0);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    // Bob's rule also has sort order 0; it would make the list four long if the account were
    // ignored.
    ASSERT_TRUE(CreateFilter(db(), kBob, "other", true, "[]", "[]", 0).ok());
    auto list = GetFilters(db(), kAnn);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ID, *b);
    EXPECT_EQ((*list)[1].ID, *c);
    EXPECT_EQ((*list)[2].ID, *a);
    EXPECT_FALSE((*list)[2].IsActive);
}

TEST_F(FilterRuleStore, ChangesTouchOnlyTheOwnersRule) {
    auto bobs = CreateFilter(db(), kBob, "Bob's", true, "[1]", "[2]", 0);
    ASSERT_TRUE(bobs.ok());

    // All four calls run before the first check, as the list is built first. A rule of another
    // account and an id that does not exist get the same NotFound, so the answer does not tell
    // which it was.
    for (qv::Status st : {UpdateFilterActiveForUser(db(), kAnn, *bobs, false),
                          UpdateFilterForUser(db(), kAnn, *bobs, "taken", false, "[]", "[]", 9),
                          DeleteFilterForUser(db(), kAnn, *bobs), DeleteFilterForUser(db(), kAnn, 987654)})
        EXPECT_TRUE(!st.ok() && st.error().is(qv::ErrorKind::NotFound));
    auto list = GetFilters(db(), kBob);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    // The refused calls would have changed the name, the flag and the conditions, or removed the
    // row.
    EXPECT_EQ((*list)[0].Name, "Bob's");
    EXPECT_TRUE((*list)[0].IsActive);
    EXPECT_EQ((*list)[0].Conditions, "[1]");

    EXPECT_TRUE(UpdateFilterForUser(db(), kBob, *bobs, "renamed", false, "[3]", "{}", 2).ok());
    // The same values again change no row (MariaDB then counts none): still the owner's rule.
    EXPECT_TRUE(UpdateFilterForUser(db(), kBob, *bobs, "renamed", false, "[3]", "{}", 2).ok());
    EXPECT_TRUE(UpdateFilterActiveForUser(db(), kBob, *bobs, false).ok());
    list = GetFilters(db(), kBob);
    EXPECT_EQ((*list)[0].Name, "renamed");
    EXPECT_FALSE((*list)[0].IsActive);
    EXPECT_EQ((*list)[0].Conditions, "[3]");
    EXPECT_EQ((*list)[0].Actions, "{}");
    EXPECT_EQ((*list)[0].SortOrder, 2);

    EXPECT_TRUE(DeleteFilterForUser(db(), kBob, *bobs).ok());
    EXPECT_TRUE(GetFilters(db(), kBob)->empty());
}

}  // namespace filter_rules_test
