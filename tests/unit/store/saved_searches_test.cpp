/*
 * Checks that saved searches are kept per account, in creation order and with their query text
 * untouched, and that deletion is limited to the caller's own rows. Two accounts are created
 * first, and the ids returned on creation are then used to verify listing, JSON output and
 * deletion.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sql/pool.hpp"
#include "store/mail/saved_searches.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"
#include "util/json.hpp"
#include "web/mail/mail_records_json.hpp"

namespace saved_searches_test {

using namespace qv::store;
namespace fx = qv::testing::searchfx;

class SavedSearchStore : public qv::storetest::EngineStoreTest {};

TEST_F(SavedSearchStore, KeepsDuplicatesInCreationOrderAndDeletesOnlyOwnRows) {
    // The local reference hides the fixture method of the same name, so the initializer needs
    // this-> to reach the method and not the variable being declared.
    auto& db = this->db();
    fx::addUser(db, "ann@example.org");
    fx::addUser(db, "bob@example.org");

    auto first = CreateSavedSearch(db, "ann@example.org", "Bills", "from:billing  is:unread");
    auto second = CreateSavedSearch(db, "ann@example.org", "Bills", "subject:\"invoice\"");
    auto bobs = CreateSavedSearch(db, "bob@example.org", "Mine", "x");
    ASSERT_TRUE(first.ok() && second.ok() && bobs.ok());

    auto list = GetSavedSearches(db, "ann@example.org");
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, *first);
    EXPECT_EQ((*list)[0].Query, "from:billing  is:unread");  // exactly as saved
    EXPECT_EQ((*list)[1].ID, *second);
    // Comparing the whole string pins the key order and the escaping of the quotes inside the
    // query, which a parsed comparison would not notice.
    EXPECT_EQ(qv::json::encode(qv::web::toJSON((*list)[1]), {.trailingNewline = false}),
              "{\"id\":" + std::to_string(*second) +
                  ",\"email\":\"ann@example.org\",\"name\":\"Bills\",\"query\":\"subject:\\\"invoice\\\"\"}");

    // Success does not mean a row was removed: Bob's id and an unknown id both return ok for Ann,
    // and the count for Bob afterwards shows his row survived.
    EXPECT_TRUE(DeleteSavedSearch(db, "ann@example.org", *bobs).ok());
    EXPECT_TRUE(DeleteSavedSearch(db, "ann@example.org", 424242).ok());
    EXPECT_EQ(GetSavedSearches(db, "bob@example.org")->size(), 1u);
    EXPECT_TRUE(DeleteSavedSearch(db, "ann@example.org", *first).ok());
    EXPECT_EQ(GetSavedSearches(db, "ann@example.org")->size(), 1u);
}

}  // namespace saved_searches_test
