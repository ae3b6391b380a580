// The kept list pages: served only at the generation they were read at, never replaced by an
// older read, bounded, and rid of pages that can no longer serve.
#include "web/mail/list_cache.hpp"

#include <gtest/gtest.h>

namespace qv::web::list_cache_test {
namespace {

// The rows are the same for each page, so a test tells one put from another by the total. The
// third field is true only for a total of 0.
ListPage pageOf(int64_t total) { return ListPage{tmpl::Value(std::string("rows")), total, total == 0}; }

TEST(ListCacheTest, ServesOnlyAtTheGenerationItWasReadAt) {
    ListCache cache;
    const std::string key = ListCache::keyOf("a@x", "inbox", 1, "desc");
    EXPECT_FALSE(cache.find(key, 7));
    cache.put(key, 7, pageOf(3));
    ASSERT_TRUE(cache.find(key, 7));
    EXPECT_EQ(cache.find(key, 7)->total, 3);
    // The match is exact in both directions: a page put at 7 is refused at 8, when data has moved
    // on, and at 6 as well.
    EXPECT_FALSE(cache.find(key, 8));
    EXPECT_FALSE(cache.find(key, 6));
}

TEST(ListCacheTest, AnOlderReadNeverReplacesANewerOne) {
    ListCache cache;
    const std::string key = ListCache::keyOf("a@x", "inbox", 1, "desc");
    cache.put(key, 9, pageOf(5));
    // This put must be dropped without a trace: the total stays 5 at generation 9, and generation
    // 8 finds nothing.
    cache.put(key, 8, pageOf(4));
    ASSERT_TRUE(cache.find(key, 9));
    EXPECT_EQ(cache.find(key, 9)->total, 5);
    EXPECT_FALSE(cache.find(key, 8));
}

TEST(ListCacheTest, PagesOfEarlierGenerationsGoWhenALaterOneIsPut) {
    ListCache cache;
    cache.put(ListCache::keyOf("a@x", "inbox", 1, "desc"), 1, pageOf(1));
    cache.put(ListCache::keyOf("a@x", "inbox", 2, "desc"), 1, pageOf(1));
    EXPECT_EQ(cache.size(), 2u);
    // The generation is shared by all accounts: a put for b@x at 2 removes both pages of a@x read
    // at 1, so the size goes from 2 to 1, not to 3.
    cache.put(ListCache::keyOf("b@x", "inbox", 1, "desc"), 2, pageOf(1));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ListCacheTest, BoundedLeastRecentlyUsedFirst) {
    ListCache cache(2);
    const std::string a = ListCache::keyOf("a@x", "inbox", 1, "desc");
    const std::string b = ListCache::keyOf("a@x", "inbox", 2, "desc");
    const std::string c = ListCache::keyOf("a@x", "inbox", 3, "desc");
    cache.put(a, 1, pageOf(1));
    cache.put(b, 1, pageOf(2));
    // This find counts as a use. It makes a more recent than b, so putting c into a cache of two
    // evicts b, although a was put first.
    EXPECT_TRUE(cache.find(a, 1));
    cache.put(c, 1, pageOf(3));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.find(a, 1));
    EXPECT_FALSE(cache.find(b, 1));
    EXPECT_TRUE(cache.find(c, 1));
}

TEST(ListCacheTest, KeysKeepAccountsLabelsPagesAndOrdersApart) {
    // The last key carries a newline and "5:inbox" inside the account and has an empty label.
    // Parts merely joined with separators could make such an account read like another account and
    // label pair.
    const std::string keys[] = {
        ListCache::keyOf("a@x", "inbox", 1, "desc"), ListCache::keyOf("b@x", "inbox", 1, "desc"),
        ListCache::keyOf("a@x", "spam", 1, "desc"),  ListCache::keyOf("a@x", "inbox", 2, "desc"),
        ListCache::keyOf("a@x", "inbox", 1, "asc"),  ListCache::keyOf("a@x\n5:inbox", "", 1, "desc"),
    };
    for (size_t i = 0; i < std::size(keys); ++i)
        for (size_t j = i + 1; j < std::size(keys); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

}  // namespace
}  // namespace qv::web::list_cache_test
