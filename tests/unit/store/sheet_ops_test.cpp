// The sheets' co-editing log on the engine of this run: numbering per file without gaps, posts
// stored whole or not at all, pages of the backlog, the widest parameters a post may carry and
// the log position of saved bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/pool.hpp"
#include "store/files/sheet_ops.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::sheet_ops_test {
namespace {

constexpr const char* kA = "anna@example.test";

// The prefix is used unchanged as the name of each command. Only the parameters differ, from
// {"i":0} up to n - 1.
std::vector<store::SheetCommand> commands(int n, const std::string& prefix = "cell.set") {
    std::vector<store::SheetCommand> out;
    for (int i = 0; i < n; ++i) out.push_back({prefix, "{\"i\":" + std::to_string(i) + "}"});
    return out;
}

std::vector<int64_t> seqs(const std::vector<store::SheetOp>& ops) {
    std::vector<int64_t> out;
    for (const auto& op : ops) out.push_back(op.Seq);
    return out;
}

class SheetOpsTest : public EngineStoreTest {
protected:
    // Runs before a test's first append, so posts meet the params column already widened.
    void SetUp() override { ASSERT_TRUE(store::WidenSheetOpsParams(db()).ok()); }
    // A failed read is reported and returns -1, which no expected position equals, since an empty
    // log reads as 0. EXPECT is used because a gtest ASSERT cannot stand in a function that
    // returns a value.
    int64_t maxSeq(int64_t file) {
        auto m = store::SheetOpsMaxSeq(db(), file);
        EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
        return m.value_or(-1);
    }
};

TEST_F(SheetOpsTest, NumbersRunFromOnePerFileAndSkipUnnamedCommands) {
    EXPECT_EQ(maxSeq(1), 0);
    // The command with the empty name is dropped before numbering and leaves no gap: "a" gets 1
    // and "b" gets 2, so index 1 of the result is "b".
    auto first = store::AppendSheetOps(db(), 1, kA, {{"a", "{}"}, {"", "{\"skipped\":1}"}, {"b", "[1]"}});
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(seqs(*first), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ((*first)[1].Command, "b");
    EXPECT_EQ((*first)[1].Author, kA);
    EXPECT_EQ((*first)[1].Params, "[1]");

    ASSERT_TRUE(store::AppendSheetOps(db(), 2, kA, commands(1)).ok());  // another file starts at 1 too
    // Another author continues the same file's numbering; the post to file 2 in between has not
    // moved it.
    auto next = store::AppendSheetOps(db(), 1, "bert@example.test", commands(2));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(seqs(*next), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(maxSeq(1), 4);
    EXPECT_EQ(maxSeq(2), 1);

    // A post without commands succeeds, returns nothing and uses up no number.
    auto none = store::AppendSheetOps(db(), 1, kA, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(maxSeq(1), 4);
}

TEST_F(SheetOpsTest, APostIsStoredWholeOrNotAtAll) {
    // Gives the file a known state, numbers 1 and 2, to which the log must return after the
    // refused post.
    ASSERT_TRUE(store::AppendSheetOps(db(), 5, kA, commands(2)).ok());
    // The store refuses the post's second command: MariaDB a name wider than its column, SQLite
    // through a trigger that stands in for any failing insert.
    std::string refusedName = "boom";
    if (onMariaDB()) {
        refusedName = std::string(store::kSheetCommandNameMax + 2, 'n');
    } else {
        // RAISE(ABORT) undoes the failing statement but keeps earlier ones of the same
        // transaction. A row for "a" written by a statement of its own would therefore stay unless
        // the append itself rolls back.
        ASSERT_TRUE(db().exec("CREATE TRIGGER sheet_ops_boom BEFORE INSERT ON sheet_ops WHEN NEW.command = 'boom' "
                              "BEGIN SELECT RAISE(ABORT, 'boom'); END")
                        .ok());
    }
    // The refused command sits between two acceptable ones, so the check below catches both a
    // leftover "a" and a "c" stored after the failure.
    auto refused = store::AppendSheetOps(db(), 5, kA, {{"a", "{}"}, {refusedName, "{}"}, {"c", "{}"}});
    ASSERT_FALSE(refused.ok());
    auto all = store::SheetOpsSince(db(), 5, 0, 0);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(seqs(*all), (std::vector<int64_t>{1, 2}));
    // The next post goes on from the last number that was stored.
    auto next = store::AppendSheetOps(db(), 5, kA, commands(1));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(seqs(*next), (std::vector<int64_t>{3}));
}

TEST_F(SheetOpsTest, TheBacklogComesInAscendingPagesOfAtMostTheLimit) {
    // 250 is more than the fallback page of 200 and less than the largest limit of 1000, so the
    // cases can tell a cut page from a complete one.
    ASSERT_TRUE(store::AppendSheetOps(db(), 9, kA, commands(250)).ok());
    struct Case {
        int64_t after, limit;
        size_t count;
        int64_t first, last;
    };
    // The start is exclusive: after 200, the page runs from 201 to 250, which is 50 rows. A limit
    // out of range is replaced and not clamped, so 1001 gives 200 rows, not 1000. Asking after the
    // last number is no error and gives an empty page.
    for (const Case& c : std::vector<Case>{{0, 200, 200, 1, 200},
                                           {200, 200, 50, 201, 250},
                                           {0, 0, 200, 1, 200},  // outside 1..1000: 200
                                           {0, 1001, 200, 1, 200},
                                           {0, 1000, 250, 1, 250},
                                           {10, 5, 5, 11, 15},
                                           {250, 200, 0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.after) + "/" + std::to_string(c.limit));
        auto page = store::SheetOpsSince(db(), 9, c.after, c.limit);
        ASSERT_TRUE(page.ok()) << page.error().message;
        ASSERT_EQ(page->size(), c.count);
        // front() and back() must not be called on an empty page.
        if (c.count == 0) continue;
        EXPECT_EQ(page->front().Seq, c.first);
        EXPECT_EQ(page->back().Seq, c.last);
        // Compares each number with the one before it, so a gap or a swap inside the page is found
        // even when both ends are right.
        for (size_t i = 1; i < page->size(); ++i) EXPECT_EQ((*page)[i].Seq, (*page)[i - 1].Seq + 1);
    }
}

TEST_F(SheetOpsTest, TheWidestParametersAPostMayCarryAreKeptByteForByte) {
    // Two quotes around kSheetParamsMax - 2 letters make a JSON string of exactly the allowed
    // size. The two bytes written over it form one UTF-8 character, so the size in bytes stays the
    // same while the text is one character shorter.
    std::string params = "\"" + std::string(store::kSheetParamsMax - 2, 'x') + "\"";
    params[10] = '\xc3';  // multi-byte text counts in bytes
    params[11] = '\xa9';
    ASSERT_EQ(params.size(), store::kSheetParamsMax);
    auto stored = store::AppendSheetOps(db(), 3, kA, {{"paste", params}});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // A limit of 1 is enough, as the post held a single command.
    auto back = store::SheetOpsSince(db(), 3, 0, 1);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().Params, params);
    EXPECT_TRUE(store::WidenSheetOpsParams(db()).ok());  // again: still fine
    if (onMariaDB()) {
        // Reads the column's type from the server's catalogue. DATABASE() restricts the lookup to
        // the current schema, so a table of the same name in another one cannot answer.
        auto type = db().queryRow(
            "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
            "AND TABLE_NAME = 'sheet_ops' AND COLUMN_NAME = 'params'");
        ASSERT_TRUE(type.ok());
        EXPECT_EQ(type->text(0).value_or(""), "mediumtext");
    }
}

TEST_F(SheetOpsTest, TheSavedBodysLogPositionIsZeroUntilASaveRecordsIt) {
    // A file with no recorded position reads as a successful 0, not as an error.
    auto none = store::GetSheetSnapshotSeq(db(), 4);
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_EQ(*none, 0);
    ASSERT_TRUE(store::SetSheetSnapshotSeq(db(), 4, 17).ok());
    // A second save replaces the first, so 21 is read back and not 17; file 6 keeps its own value.
    // No ops are appended in this test, so a position is accepted without a matching log entry.
    ASSERT_TRUE(store::SetSheetSnapshotSeq(db(), 4, 21).ok());
    ASSERT_TRUE(store::SetSheetSnapshotSeq(db(), 6, 2).ok());
    // The -1 fallback sets a failed read apart from a position that was never recorded.
    EXPECT_EQ(store::GetSheetSnapshotSeq(db(), 4).value_or(-1), 21);
    EXPECT_EQ(store::GetSheetSnapshotSeq(db(), 6).value_or(-1), 2);
}

}  // namespace
}  // namespace qv::storetest::sheet_ops_test
