// The chat store's messages on the engine of this run: pages by id and by thread activity,
// thread pages with their root, read marks under concurrent writers, and attachment claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "store/accounts.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::chat_messages_test {
namespace {

constexpr const char* kPoster = "anna@example.test";
constexpr const char* kReader = "ben@example.test";

class ChatMessagesTest : public EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kPoster, "", "x", false).ok());
        ASSERT_TRUE(store::CreateUser(db(), kReader, "", "x", false).ok());
        conv_ = store::CreateChatChannel(db(), "Room", "room", "", false, kPoster).value_or(0);
        ASSERT_GT(conv_, 0);
        ASSERT_TRUE(store::JoinChatChannel(db(), conv_, kReader).ok());
    }
    int64_t post(int64_t root = 0, int64_t conv = 0) {
        store::ChatMessage m;
        m.ConversationID = conv ? conv : conv_;
        m.SenderEmail = kPoster;
        m.BodyMD = "m";
        m.ThreadRootID = root;
        auto id = store::InsertChatMessage(db(), m);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    // Many rows at once: one multi-row insert per call keeps big threads quick on both engines.
    void replies(int64_t root, int n) {
        std::string q = "INSERT INTO chat_messages (conversation_id, sender_email, body_md, thread_root_id) VALUES ";
        for (int i = 0; i < n; ++i)
            q += (i ? ",(" : "(") + std::to_string(conv_) + ",'b@x','r'," + std::to_string(root) + ")";
        ASSERT_TRUE(db().exec(q).ok());
    }
    std::vector<int64_t> ids(const Result<std::vector<store::ChatMessage>>& page) {
        EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message);
        std::vector<int64_t> out;
        for (const auto& m : page.value_or(std::vector<store::ChatMessage>{})) out.push_back(m.ID);
        return out;
    }
    int64_t conv_ = 0;
};

TEST_F(ChatMessagesTest, MessagesReadBackWithTheirNullsConverted) {
    store::ChatMessage m;
    m.ConversationID = conv_;
    m.SenderEmail = kPoster;
    m.BodyMD = "**x**";
    m.BodyHTML = "<p><strong>x</strong></p>";
    m.ThreadRootID = -3;
    m.ReplyToID = 0;
    auto id = store::InsertChatMessage(db(), m);
    ASSERT_TRUE(id.ok());
    auto got = store::GetChatMessage(db(), *id);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->ThreadRootID, 0);
    EXPECT_EQ((*got)->ReplyToID, 0);
    EXPECT_EQ((*got)->SenderKind, "human");
    EXPECT_EQ((*got)->BodyHTML, m.BodyHTML);
    EXPECT_FALSE((*got)->EditedAt);
    EXPECT_FALSE((*got)->DeletedAt);
    EXPECT_FALSE(isZero((*got)->CreatedAt));
    auto missing = store::GetChatMessage(db(), *id + 100);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
}

TEST_F(ChatMessagesTest, PagesByIdThreadAndMixedWithTheirLimits) {
    const int64_t r1 = post();
    const int64_t r2 = post();
    const int64_t a = post(r1);
    const int64_t r3 = post();
    const int64_t b = post(r1);
    struct Case {
        const char* what;
        int64_t thread, before;
        int limit;
        std::vector<int64_t> ids;
    } cases[] = {
        {"roots", 0, 0, 0, {r1, r2, r3}},
        {"roots before", 0, r3, 50, {r1, r2}},
        {"roots limit", 0, 0, 2, {r2, r3}},
        {"roots over the bound fall back", 0, 0, 201, {r1, r2, r3}},
        {"thread", r1, 0, 0, {r1, a, b}},
        {"thread window lost its root", r1, 0, 1, {r1, b}},
        {"thread before never adds the root", r1, b, 1, {a}},
        {"mixed", -1, 0, -5, {r1, r2, a, r3, b}},
        {"thread of another conversation", 999999, 0, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(store::ListChatMessages(db(), conv_, c.thread, c.before, c.limit, false)), c.ids) << c.what;
    auto roots = store::ListChatMessages(db(), conv_, 0, 0, 0, false);
    ASSERT_TRUE(roots.ok());
    EXPECT_EQ((*roots)[0].ReplyCount, 2);
    EXPECT_EQ((*roots)[1].ReplyCount, 0);
    auto mixed = store::ListChatMessages(db(), conv_, -1, 0, 0, false);
    EXPECT_EQ((*mixed)[0].ReplyCount, 0);  // no counts on mixed pages
    EXPECT_EQ(store::CountChatThreadReplies(db(), r1).value_or(-1), 2);

    // A thread id naming a root of another conversation gives nothing here.
    const int64_t elsewhere = store::CreateChatChannel(db(), "Else", "else", "", false, kPoster).value_or(0);
    const int64_t foreign = post(0, elsewhere);
    EXPECT_TRUE(ids(store::ListChatMessages(db(), conv_, foreign, 0, 0, false)).empty());
}

TEST_F(ChatMessagesTest, AThreadOf600RepliesGivesTheRootAndTheNewest500) {
    const int64_t root = post();
    replies(root, 600);
    auto page = store::ListChatMessages(db(), conv_, root, 0, 0, false);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->size(), 501u);
    EXPECT_EQ(page->front().ID, root);
    EXPECT_EQ((*page)[1].ID, root + 101);
    EXPECT_EQ(page->back().ID, root + 600);
    for (size_t i = 2; i < page->size(); ++i) EXPECT_LT((*page)[i - 1].ID, (*page)[i].ID);
}

TEST_F(ChatMessagesTest, ActivityOrderPutsTheLivelyThreadFirst) {
    const int64_t old = post();
    const int64_t mid = post();
    const int64_t quiet = post();
    post(old);
    const int64_t last = post(old);
    auto page = store::ListChatMessages(db(), conv_, 0, 0, 0, true);
    EXPECT_EQ(ids(page), (std::vector<int64_t>{old, quiet, mid}));
    EXPECT_EQ((*page)[0].ReplyCount, 2);
    EXPECT_EQ((*page)[0].LastActivityID, last);
    EXPECT_EQ((*page)[1].LastActivityID, quiet);
    EXPECT_EQ((*page)[1].ReplyCount, 0);
    // The before id compares root ids, not activity.
    EXPECT_EQ(ids(store::ListChatMessages(db(), conv_, 0, quiet, 0, true)), (std::vector<int64_t>{old, mid}));
    EXPECT_EQ(ids(store::ListChatMessages(db(), conv_, 0, 0, 1, true)), (std::vector<int64_t>{old}));
}

// Activity pages against the order computed here from every message: replies spread over old
// and new roots (more than a thousand, so the newest-replies scan turns pages), another
// conversation's thread in between, and limits and before ids across the range.
TEST_F(ChatMessagesTest, ActivityPagesMatchTheFullOrder) {
    const int64_t other = store::CreateChatChannel(db(), "Other", "other", "", false, kPoster).value_or(0);
    std::vector<int64_t> roots;
    std::map<int64_t, int64_t> last, count;
    uint64_t seed = 7;
    auto next = [&seed](uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    for (int i = 0; i < 2000; ++i) {
        if (roots.empty() || next(4) == 0) {
            roots.push_back(post());
            continue;
        }
        if (next(10) == 0) {
            (void)post(post(0, other), other);
            continue;
        }
        // Mostly recent roots, now and then an old one brought back to life.
        const size_t span = next(3) == 0 ? roots.size() : std::min<size_t>(roots.size(), 5);
        const int64_t root = roots[roots.size() - 1 - next(span)];
        last[root] = post(root);
        ++count[root];
    }
    auto activity = [&](int64_t root) { return last.contains(root) ? std::max(root, last[root]) : root; };
    auto expected = [&](int64_t before, size_t limit) {
        std::vector<int64_t> v;
        for (int64_t r : roots)
            if (before == 0 || r < before) v.push_back(r);
        std::sort(v.begin(), v.end(), [&](int64_t a, int64_t b) { return activity(a) > activity(b); });
        if (v.size() > limit) v.resize(limit);
        return v;
    };
    struct Case {
        int64_t before;
        int limit;
    };
    const Case cases[] = {
        {0, 0}, {0, 1}, {0, 7}, {0, 200}, {roots[roots.size() / 2], 0}, {roots[3], 50}, {roots.back(), 20}};
    for (const auto& c : cases) {
        auto page = store::ListChatMessages(db(), conv_, 0, c.before, c.limit, true);
        EXPECT_EQ(ids(page), expected(c.before, c.limit > 0 ? static_cast<size_t>(c.limit) : 50))
            << "before " << c.before << " limit " << c.limit;
        for (const auto& m : page.value_or(std::vector<store::ChatMessage>{})) {
            EXPECT_EQ(m.ReplyCount, count[m.ID]) << m.ID;
            EXPECT_EQ(m.LastActivityID, activity(m.ID)) << m.ID;
        }
    }
}

TEST_F(ChatMessagesTest, MarksNeverMoveBackUnderConcurrentWriters) {
    const int64_t root = post();
    constexpr int kWriters = 8, kEach = 25;
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < kEach; ++i) {
                    // Interleaved ids: every writer goes up and comes back down again.
                    const int64_t id = (i % 2 ? 1000 : 10) + w * kEach + i;
                    EXPECT_TRUE(store::MarkChatRead(db(), conv_, kReader, id).ok());
                    EXPECT_TRUE(store::SetChatThreadRead(db(), root, kReader, id).ok());
                }
            });
    }
    const int64_t top = 1000 + (kWriters - 1) * kEach + (kEach - 2);
    auto p = store::ListChatParticipants(db(), conv_);
    ASSERT_TRUE(p.ok());
    for (const auto& row : *p) {
        if (row.Email == kReader) {
            EXPECT_EQ(row.LastReadMsgID, top);
        }
    }
    auto mark = db().queryRow("SELECT last_read_msg_id FROM chat_thread_reads WHERE root_id = ? AND email = ?", root,
                              std::string(kReader));
    ASSERT_TRUE(mark.ok());
    EXPECT_EQ(mark->int64(0).value_or(-1), top);
    // Lower ids leave both marks; a mark without a participant row is no error.
    ASSERT_TRUE(store::MarkChatRead(db(), conv_, kReader, 1).ok());
    ASSERT_TRUE(store::MarkChatRead(db(), conv_, "stranger@example.test", 5).ok());
}

TEST_F(ChatMessagesTest, AfterIdListsPeopleOnlyWithItsLimits) {
    const int64_t first = post();
    ASSERT_TRUE(db().exec("INSERT INTO chat_messages (conversation_id, sender_email, sender_kind, body_md) "
                          "VALUES (?, 'bot@bots.local', 'bot', 'beep')",
                          conv_)
                    .ok());
    const int64_t third = post();
    EXPECT_EQ(ids(store::ListChatMessagesAfterID(db(), 0, 0)), (std::vector<int64_t>{first, third}));
    EXPECT_EQ(ids(store::ListChatMessagesAfterID(db(), first, 501)), (std::vector<int64_t>{third}));
    EXPECT_EQ(ids(store::ListChatMessagesAfterID(db(), 0, 1)), (std::vector<int64_t>{first}));
}

TEST_F(ChatMessagesTest, AttachmentsAreClaimedOnceInListOrder) {
    auto a = store::CreateChatAttachment(db(), "a.png", "image/png", 10, "/x/a", std::string(64, 'a'), 640, 480);
    auto b = store::CreateChatAttachment(db(), "b.pdf", "application/pdf", 20, "/x/b", std::string(64, 'b'), 0, -1);
    ASSERT_TRUE(a.ok() && b.ok());
    auto got = store::GetChatAttachment(db(), *b);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->Width, 0);
    EXPECT_EQ((*got)->MessageID, 0);
    const int64_t m1 = post();
    const int64_t m2 = post();
    const int64_t first[] = {*b, 424242, *a};
    ASSERT_TRUE(store::ClaimChatAttachments(db(), m1, first).ok());
    const int64_t second[] = {*a};
    ASSERT_TRUE(store::ClaimChatAttachments(db(), m2, second).ok());
    auto list = store::ListChatAttachmentsForMessage(db(), m1);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, *a);
    EXPECT_EQ((*list)[0].Width, 640);
    EXPECT_TRUE(store::ListChatAttachmentsForMessage(db(), m2)->empty());
    EXPECT_FALSE(*store::GetChatAttachment(db(), 99999));
}

TEST_F(ChatMessagesTest, AnUploadIsClaimedOnlyByItsUploaderAndKnowsItsConversation) {
    auto mine =
        store::CreateChatAttachment(db(), "m.pdf", "application/pdf", 1, "/x/m", std::string(64, 'm'), 0, 0, kPoster);
    auto legacy = store::CreateChatAttachment(db(), "l.pdf", "application/pdf", 1, "/x/l", std::string(64, 'l'), 0, 0);
    ASSERT_TRUE(mine.ok() && legacy.ok());
    const int64_t readers = post();
    const int64_t both[] = {*mine, *legacy};
    // Someone else's claim binds the row without an uploader only.
    ASSERT_TRUE(store::ClaimChatAttachments(db(), readers, both, kReader).ok());
    auto m = store::GetChatAttachment(db(), *mine);
    ASSERT_TRUE(m.ok() && *m);
    EXPECT_EQ((*m)->MessageID, 0);
    EXPECT_EQ((*m)->UploadedBy, kPoster);
    EXPECT_EQ((*m)->ConversationID, 0);
    auto l = store::GetChatAttachment(db(), *legacy);
    ASSERT_TRUE(l.ok() && *l);
    EXPECT_EQ((*l)->MessageID, readers);
    EXPECT_EQ((*l)->UploadedBy, "");
    EXPECT_EQ((*l)->ConversationID, conv_);

    const int64_t posters = post();
    const int64_t one[] = {*mine};
    ASSERT_TRUE(store::ClaimChatAttachments(db(), posters, one, kPoster).ok());
    m = store::GetChatAttachment(db(), *mine);
    EXPECT_EQ((*m)->MessageID, posters);
    EXPECT_EQ((*m)->ConversationID, conv_);
}

}  // namespace
}  // namespace qv::storetest::chat_messages_test
