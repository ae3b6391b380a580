/*
 * Drives the store of half-written bot messages through its whole life: chunks arrive with
 * sequence numbers, a commit takes the draft out, a refused commit restores it, and a reaper drops
 * what was abandoned. Time comes from a fake clock that the tests advance by hand, so silence and
 * age are exact. Drafts are keyed by bot and draft id together, and the limit on open drafts is
 * counted per bot.
 */
#include "chat/bots/drafts.hpp"

#include <gtest/gtest.h>

namespace qv::chat::bots::drafts_test {
namespace {

using namespace std::chrono_literals;

const std::string kWriter = "writer@bots.quorvane.invalid";

struct DraftsTest : ::testing::Test {
    // Must be declared before the drafts, which are built from it.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time(std::chrono::seconds(1700000000)));
    BotDrafts drafts{clock};

    // Sends one chunk and returns only the verdict; the buffer copy that the call fills is
    // dropped. A refused chunk's text "t" must not show up in a later take.
    BotDrafts::ChunkResult chunk(const std::string& id, int64_t seq, const std::string& text = "t",
                                 const std::string& bot = kWriter, int64_t conv = 7) {
        BotStreamReq r;
        r.draftID = id;
        r.conversationID = conv;
        r.seq = seq;
        r.text = text;
        BotStreamBuf copy;
        return drafts.chunk(bot, r, copy);
    }
};

TEST_F(DraftsTest, SequenceNumbersRefuseLateChunks) {
    using R = BotDrafts::ChunkResult;
    EXPECT_EQ(chunk("d", 5), R::Accepted);  // a first chunk may start anywhere
    EXPECT_EQ(chunk("d", 5), R::Stale);
    EXPECT_EQ(chunk("d", 3), R::Stale);
    EXPECT_EQ(chunk("d", 0, "no seq"), R::Accepted);  // without a number: always, Seq kept
    EXPECT_EQ(chunk("d", 5), R::Stale);
    EXPECT_EQ(chunk("d", 6, "last"), R::Accepted);
    // Taking removes the draft. Its sequence number is 6, since the unnumbered chunk left 5 in
    // place and 6 is above it.
    auto d = drafts.take(kWriter, "d");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Text, "last");
    EXPECT_EQ(d->Seq, 6);
}

// A refused commit puts its draft back as it was; a draft opened under the id meanwhile stays.
TEST_F(DraftsTest, ARestoredDraftComesBackUnlessANewOneTookItsPlace) {
    using R = BotDrafts::ChunkResult;
    ASSERT_EQ(chunk("d", 4, "kept"), R::Accepted);
    auto taken = drafts.take(kWriter, "d");
    ASSERT_TRUE(taken);
    drafts.restore(*taken);
    // 4 is not above the restored 4, so the chunk is refused and the text stays "kept".
    EXPECT_EQ(chunk("d", 4), R::Stale);  // the sequence number came back with it
    auto again = drafts.take(kWriter, "d");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Text, "kept");
    EXPECT_EQ(again->CreatedAt, taken->CreatedAt);

    // The take freed the id, so numbering starts afresh and 1 is accepted although the earlier
    // draft had reached 4.
    ASSERT_EQ(chunk("d", 1, "newer"), R::Accepted);
    drafts.restore(*again);
    auto now = drafts.take(kWriter, "d");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Text, "newer");
    // The take of the newer draft emptied the store, which shows that the refused restore left
    // nothing behind.
    EXPECT_EQ(drafts.open(), 0u);
}

TEST_F(DraftsTest, ThirtyTwoDraftsPerBotAndOthersUnaffected) {
    using R = BotDrafts::ChunkResult;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(chunk("d" + std::to_string(i), 1), R::Accepted);
    EXPECT_EQ(chunk("d32", 1), R::TooMany);
    // The limit applies to opening a draft; one that is already open still accepts chunks when the
    // bot has all 32.
    EXPECT_EQ(chunk("d7", 2), R::Accepted);
    EXPECT_EQ(chunk("d0", 1, "t", "other@bots.quorvane.invalid"), R::Accepted);
    // A draft id is private to its bot.
    EXPECT_TRUE(drafts.take("other@bots.quorvane.invalid", "d0"));
    EXPECT_TRUE(drafts.take(kWriter, "d0"));
}

// Two limits are tested apart: "quiet" falls to silence, while "busy" keeps chunking and falls
// only to its total age.
TEST_F(DraftsTest, ReaperDropsSilentDraftsAndOldOnes) {
    chunk("quiet", 1);
    chunk("busy", 1);
    clock->advance(100s);
    chunk("busy", 2);
    EXPECT_TRUE(drafts.touch(kWriter, "quiet", "thinking"));  // typing keeps it alive
    clock->advance(100s);
    chunk("busy", 3);
    // At 200 s the typing notice is 100 s old, still within the limit, although the last chunk of
    // "quiet" is 200 s old.
    EXPECT_TRUE(drafts.reap().empty());
    clock->advance(21s);  // quiet: 121 s since the typing notice
    auto gone = drafts.reap();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].DraftID, "quiet");
    EXPECT_EQ(gone[0].Status, "thinking");
    // One that keeps chunking still goes after ten minutes.
    for (int i = 4; i < 40; ++i) {
        // The age of "busy" is 221 s here and grows by 20 s a turn, so it first exceeds ten
        // minutes on the nineteenth turn, at 601 s.
        clock->advance(20s);
        chunk("busy", i);
        auto reaped = drafts.reap();
        if (!reaped.empty()) {
            EXPECT_EQ(reaped[0].DraftID, "busy");
            EXPECT_GT(clock->now() - reaped[0].CreatedAt, std::chrono::microseconds(kDraftTTL));
            return;
        }
    }
    ADD_FAILURE() << "the old draft was never reaped";
}

TEST_F(DraftsTest, ReaperStartsOnceAndTurnsEveryThirtySeconds) {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    auto after = [&](std::chrono::milliseconds d, std::function<void()> fn) { timers.emplace_back(d, std::move(fn)); };
    int turns = 0;
    // The second start must be ignored; if its callback ever ran, the turn count would jump by
    // 100.
    drafts.startReaper(after, [&] { ++turns; });
    drafts.startReaper(after, [&] { turns += 100; });
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, std::chrono::milliseconds(kReaperInterval));
    for (int i = 0; i < 3; ++i) {
        // Moved out and popped before the call, because each turn arms the next timer by appending
        // to this same vector.
        auto next = std::move(timers.back().second);
        timers.pop_back();
        next();
        ASSERT_EQ(timers.size(), 1u);
    }
    EXPECT_EQ(turns, 3);
    // A silent draft is gone within 150 s: 120 s of silence and at most one interval.
    chunk("silent", 1);
    int reaped = 0;
    for (int t = 0; t < 5 && reaped == 0; ++t) {
        clock->advance(kReaperInterval);
        reaped = static_cast<int>(drafts.reap().size());
    }
    EXPECT_EQ(reaped, 1);
}

}  // namespace
}  // namespace qv::chat::bots::drafts_test
