/*
 * Checks how a list of message UIDs becomes the text of IMAP UID sets. uidSetChunks sorts the
 * list, drops repeats and zeros, joins neighbours into ranges and cuts the result by text length;
 * uidSetText then writes one chunk out. The tests compare that text, or expand the ranges back
 * into UIDs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/session.hpp"

namespace qv::mail::imap::uid_set_test {
namespace {

std::vector<std::string> texts(const std::vector<uint32_t>& uids, size_t max) {
    std::vector<std::string> out;
    for (const auto& chunk : uidSetChunks(uids, max)) out.push_back(uidSetText(chunk));
    return out;
}

TEST(UIDSetChunks, SortsDeduplicatesAndJoinsRuns) {
    struct Case {
        std::vector<uint32_t> uids;
        std::string set;
    };
    // Zero is no valid UID, so {0, 2, 0} leaves "2". The last case ends at the largest 32-bit
    // value, where adding one would wrap to 0.
    const Case cases[] = {
        {{5, 3, 4, 9, 1}, "1,3:5,9"},
        {{7, 7, 7}, "7"},
        {{0, 2, 0}, "2"},
        {{4294967295u, 4294967294u}, "4294967294:4294967295"},
    };
    for (const Case& c : cases) {
        const auto got = texts(c.uids, kMaxUIDSetText);
        ASSERT_EQ(got.size(), 1u) << c.set;
        EXPECT_EQ(got[0], c.set);
    }
    EXPECT_TRUE(uidSetChunks({}).empty());
    EXPECT_TRUE(uidSetChunks({0}).empty());
}

// Every other UID of 40,000: no runs to join, so the set must be cut into several commands,
// none longer than the limit and together naming each UID once.
TEST(UIDSetChunks, LongScatteredListIsCutUnderTheLimit) {
    std::vector<uint32_t> uids;
    for (uint32_t u = 40000; u >= 2; u -= 2) uids.push_back(u);
    const auto chunks = uidSetChunks(uids, 4000);
    // The 20,000 numbers and their commas take about 114,000 characters, so chunks of 4,000 must
    // number at least 29.
    ASSERT_GT(chunks.size(), 20u);
    std::vector<uint32_t> named;
    for (const auto& chunk : chunks) {
        EXPECT_LE(uidSetText(chunk).size(), 4000u);
        for (const Range& r : chunk)
            for (uint32_t u = r.first; u <= r.last; ++u) named.push_back(u);
    }
    std::vector<uint32_t> want(uids.rbegin(), uids.rend());
    EXPECT_EQ(named, want);
}

TEST(UIDSetChunks, TinyLimitStillMakesProgress) {
    EXPECT_EQ(texts({1, 3, 5}, 1), (std::vector<std::string>{"1", "3", "5"}));
}

}  // namespace
}  // namespace qv::mail::imap::uid_set_test
