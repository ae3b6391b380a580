/*
 * Checks how spam scores and spam learning entries are stored per account and message. The tests
 * write through the store's upsert, mark, reset and learning calls, then read back through the
 * score getters or plain SQL. The fixture gives one account two messages and a second account
 * none, so the same message id can be asked for under the wrong account. The last test closes the
 * pool, so nothing that needs the database may follow that point.
 */
#include <gtest/gtest.h>

#include "sql/pool.hpp"
#include "store/mail/spam_verdicts.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/search_fixtures.hpp"

namespace spam_verdicts_test {

using namespace qv::store;
namespace fx = qv::testing::searchfx;

constexpr const char* kAnn = "ann@example.org";
constexpr const char* kBob = "bob@example.org";

class SpamVerdictStore : public qv::storetest::EngineStoreTest {
protected:
    void SetUp() override {
        fx::addUser(db(), kAnn);
        fx::addUser(db(), kBob);
        msg_ = fx::addMessage(db(), kAnn, {.subject = "one"});
        other_ = fx::addMessage(db(), kAnn, {.subject = "two"});
    }
    // Unwraps both layers, the call's result and then the optional row. A failure is recorded
    // without stopping the test and a default score is returned, so the caller's own checks still
    // run.
    SpamScore get(int64_t id) {
        auto s = GetSpamScore(db(), kAnn, id);
        EXPECT_TRUE(s.ok()) << s.error().message;
        EXPECT_TRUE(s.ok() && s->has_value());
        return s.ok() && s->has_value() ? **s : SpamScore{};
    }
    int64_t msg_ = 0, other_ = 0;
};

TEST_F(SpamVerdictStore, UpsertStoresReasonsAsJSONAndNullForNone) {
    ASSERT_TRUE(UpsertSpamScore(db(), kAnn, msg_, 85, true, {"SPF: fail", "In Junk/Spam IMAP folder"}, true).ok());
    SpamScore s = get(msg_);
    EXPECT_EQ(s.Score, 85);
    EXPECT_TRUE(s.IsSpam);
    EXPECT_TRUE(s.InJunkFolder);
    EXPECT_EQ(s.Reasons, "[\"SPF: fail\",\"In Junk/Spam IMAP folder\"]");

    // A second upsert replaces the whole verdict, score and flags included. An empty reason list
    // is stored as the JSON text null, not as [].
    ASSERT_TRUE(UpsertSpamScore(db(), kAnn, msg_, 0, false, {}, false).ok());
    s = get(msg_);
    EXPECT_EQ(s.Score, 0);
    EXPECT_FALSE(s.IsSpam);
    EXPECT_FALSE(s.InJunkFolder);
    EXPECT_EQ(s.Reasons, "null");
}

TEST_F(SpamVerdictStore, SpamReportNeverLowersAScore) {
    struct Case {
        int stored;
        int want;
    };
    // A report raises the score to at least 100: 130 stays 130, while 20 becomes 100. The plain
    // upsert at the start of each round does lower scores, so the second case really starts from
    // 20 and not from 130.
    for (const Case& c : {Case{130, 130}, Case{20, 100}}) {
        ASSERT_TRUE(UpsertSpamScore(db(), kAnn, msg_, c.stored, false, {"x"}, false).ok());
        ASSERT_TRUE(MarkSpamScore(db(), kAnn, msg_).ok());
        const SpamScore s = get(msg_);
        EXPECT_EQ(s.Score, c.want) << c.stored;
        EXPECT_TRUE(s.IsSpam);
        EXPECT_EQ(s.Reasons, "[\"User reported as spam\"]");
        EXPECT_FALSE(s.InJunkFolder);  // an existing row keeps its flag
    }
    // A message without a row gets the full report, marked as in the junk folder.
    ASSERT_TRUE(MarkSpamScore(db(), kAnn, other_).ok());
    const SpamScore s = get(other_);
    EXPECT_EQ(s.Score, 100);
    EXPECT_TRUE(s.InJunkFolder);
}

TEST_F(SpamVerdictStore, NotSpamReportClearsAndALaterUpsertOverwritesIt) {
    ASSERT_TRUE(UpsertSpamScore(db(), kAnn, msg_, 120, true, {"a"}, true).ok());
    // A reset leaves the row in place with zero score and cleared flags. Its reasons become [],
    // unlike the null that an upsert with no reasons writes.
    ASSERT_TRUE(ResetSpamScore(db(), kAnn, msg_).ok());
    SpamScore s = get(msg_);
    EXPECT_EQ(s.Score, 0);
    EXPECT_FALSE(s.IsSpam);
    EXPECT_FALSE(s.InJunkFolder);
    EXPECT_EQ(s.Reasons, "[]");

    ASSERT_TRUE(UpsertSpamScore(db(), kAnn, msg_, 90, true, {"b"}, false).ok());
    EXPECT_EQ(get(msg_).Score, 90);
}

TEST_F(SpamVerdictStore, LearningKeepsOneRowPerMessage) {
    auto [before, st0] = HasUserClassification(db(), kAnn, msg_);
    EXPECT_TRUE(st0.ok());
    EXPECT_FALSE(before);

    ASSERT_TRUE(AddSpamLearning(db(), kAnn, msg_, "spam", "user").ok());
    // The second verdict for the same message replaces the first. MAX alone would expose a
    // leftover row, since "spam" sorts after "ham", and the count confirms that one row remains.
    ASSERT_TRUE(AddSpamLearning(db(), kAnn, msg_, "ham", "user").ok());
    auto row = db().queryRow("SELECT COUNT(*), MAX(classification) FROM spam_learning WHERE email = ?", kAnn);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(*row->int64(0), 1);
    EXPECT_EQ(*row->text(1), "ham");
    EXPECT_TRUE(HasUserClassification(db(), kAnn, msg_).first);
    EXPECT_FALSE(HasUserClassification(db(), kBob, msg_).first);

    // Only entries whose source is the user count as a user classification, so one learned from
    // the filter still answers false.
    ASSERT_TRUE(AddSpamLearning(db(), kAnn, other_, "spam", "filter").ok());
    EXPECT_FALSE(HasUserClassification(db(), kAnn, other_).first);
}

TEST_F(SpamVerdictStore, ReadsAreConfinedToTheAccount) {
    auto none = GetSpamScoreRow(db(), kAnn, msg_);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(UpsertSpamScore(db(), kAnn, msg_, 40, false, {"x"}, false).ok());
    auto bobs = GetSpamScore(db(), kBob, msg_);
    ASSERT_TRUE(bobs.ok());
    EXPECT_FALSE(bobs->has_value());

    // Just one of the three ids has a score: the second message was never scored and 999999
    // matches no message. Ids without a score are left out of the map rather than given a zero.
    const std::vector<int64_t> ids = {msg_, other_, 999999};
    auto batch = BatchGetSpamScores(db(), kAnn, ids);
    ASSERT_TRUE(batch.ok()) << batch.error().message;
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ(batch->at(msg_).Score, 40);
    EXPECT_TRUE(BatchGetSpamScores(db(), kBob, ids)->empty());

    // An empty list answers without a statement: it works even on a closed pool.
    db().close();
    auto empty = BatchGetSpamScores(db(), kAnn, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // A failed read also yields false, so the status must be checked to tell it from a message
    // that was never classified.
    auto failed = HasUserClassification(db(), kAnn, msg_);
    EXPECT_FALSE(failed.first);
    EXPECT_FALSE(failed.second.ok());
}

}  // namespace spam_verdicts_test
