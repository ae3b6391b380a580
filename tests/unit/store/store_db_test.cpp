#include <gtest/gtest.h>

#include "sql/pool.hpp"
#include "support/store_db.hpp"

namespace store_db_test {

TEST(StoreDB, HasTheWholeSchema) {
    qv::testing::StoreDB db;
    auto row =
        db.pool()->queryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    ASSERT_TRUE(row.ok()) << row.error().message;
    // The 68 tables of the schema text, the search index (messages_fts and its four tables of
    // its own, the list of messages waiting for it and the list of those it always looks at), the
    // kept label counts and the kept chat unread counts.
    EXPECT_EQ(*row->int64(0), 77);
}

}  // namespace store_db_test
