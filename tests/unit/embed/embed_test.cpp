/*
 * Looks files up in an embedded tree by exact path, reads their bytes back and lists those under a
 * path prefix.
 */
#include <gtest/gtest.h>

#include "embedded/test_tree.hpp"

namespace embed_test {

TEST(Embed, FindsFilesByPathWithExactBytes) {
    const auto& tree = qv::embedded::test_tree();
    ASSERT_EQ(tree.files().size(), 2u);
    auto* a = tree.find("a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->data, "hello");
    auto* b = tree.find("sub/b.bin");
    ASSERT_NE(b, nullptr);
    // The explicit length keeps the zero byte; a plain literal would end after x.
    EXPECT_EQ(b->data, std::string_view("x\0y", 3));
    EXPECT_EQ(tree.find("missing"), nullptr);
    EXPECT_EQ(tree.find("sub"), nullptr);
    EXPECT_EQ(tree.under("sub/").size(), 1u);
    EXPECT_EQ(tree.under("nothing/").size(), 0u);
}

}  // namespace embed_test
