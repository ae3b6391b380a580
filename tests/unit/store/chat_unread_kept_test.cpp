// The chat unread counts the store keeps, on the engine of this run: after every step of random
// sequences through the store's own operations (roots and replies by any member or bot, read
// marks forward, backward and past the end, thread marks, joins, leaves, removals, invitations,
// direct conversations) and of raw writes no operation makes (a message moved or deleted), every
// kept row equals a full recount; the conversation list and the total read them. A store that
// had messages before the counts were kept is counted once; writers racing on one channel leave
// the counts exact and fail no call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sql/chat_counts.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/store/sorted_rows.hpp"

namespace qv::storetest::chat_unread_kept_test {
namespace {

using Row = std::tuple<std::string, int64_t, int64_t>;  // email, conversation, unread

std::vector<Row> readRows(sql::Pool& db, const std::string& query) {
    return sortedRows<std::string, int64_t, int64_t>(db, query);
}

std::vector<Row> keptRows(sql::Pool& db) {
    return readRows(db, "SELECT email, conversation_id, unread FROM chat_unread_counts");
}

std::vector<Row> recountRows(sql::Pool& db) { return readRows(db, sql::chatCountsRecount()); }

const std::vector<std::string> kPeople = {"ann@example.test", "ben@example.test", "cy@example.test",
                                          "dee@example.test"};
constexpr const char* kBot = "helper-bot@example.test";

class ChatUnreadKept : public EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(sql::chatCountsKept(db())) << "the store keeps no chat counts";
        for (const auto& p : kPeople) ASSERT_TRUE(store::CreateUser(db(), p, "", "x", false).ok());
    }

    int64_t post(int64_t conv, const std::string& sender, int64_t root = 0, const char* kind = "human") {
        store::ChatMessage m;
        m.ConversationID = conv;
        m.SenderEmail = sender;
        m.SenderKind = kind;
        m.BodyMD = "hi";
        m.BodyHTML = "<p>hi</p>";
        m.ThreadRootID = root;
        auto id = store::InsertChatMessage(db(), m);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }

    // The kept rows against the recount, and every user's list and total against the rows.
    void expectExact(const std::string& step) {
        const auto kept = keptRows(db());
        ASSERT_EQ(kept, recountRows(db())) << "after " << step;
        for (const auto& who : kPeople) {
            int64_t total = 0;
            std::map<int64_t, int64_t> byConv;
            for (const auto& [email, conv, unread] : kept)
                if (email == who) {
                    total += unread;
                    byConv[conv] = unread;
                }
            EXPECT_EQ(store::ChatUnreadTotal(db(), who), total) << who << " after " << step;
            auto list = store::ListChatConversationsFor(db(), who);
            ASSERT_TRUE(list.ok());
            for (const auto& c : *list)
                if (c.IsMember) {
                    EXPECT_EQ(c.Unread, byConv[c.ID]) << who << " in " << c.ID << " after " << step;
                }
        }
    }
};

TEST_F(ChatUnreadKept, EveryStepOfRandomSequencesKeepsEachRowEqualToARecount) {
    std::vector<int64_t> convs;
    for (int i = 0; i < 3; ++i) {
        auto id = store::CreateChatChannel(db(), "Room " + std::to_string(i), "room-" + std::to_string(i), "", i == 2,
                                           kPeople[0]);
        ASSERT_TRUE(id.ok()) << id.error().message;
        convs.push_back(*id);
    }
    auto dm = store::EnsureChatDMConversation(db(), kPeople[1], kPeople[2]);
    ASSERT_TRUE(dm.ok()) << dm.error().message;
    convs.push_back(*dm);
    ASSERT_TRUE(store::InviteToChatConversation(db(), convs[0], kBot, "bot", "member").ok());

    std::mt19937 rng(7);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::map<int64_t, std::vector<int64_t>> roots;  // per conversation
    std::vector<int64_t> messages;
    for (int step = 0; step < 400; ++step) {
        const int64_t conv = convs[pick(convs.size())];
        const std::string& who = kPeople[pick(kPeople.size())];
        std::string what;
        switch (pick(10)) {
            case 0:
            case 1:
            case 2: {
                const bool reply = !roots[conv].empty() && pick(3) == 0;
                const bool byBot = conv == convs[0] && pick(5) == 0;
                const int64_t root = reply ? roots[conv][pick(roots[conv].size())] : 0;
                const int64_t id = post(conv, byBot ? std::string(kBot) : who, root, byBot ? "bot" : "human");
                if (!reply) roots[conv].push_back(id);
                messages.push_back(id);
                what = reply ? "a reply" : "a root";
                break;
            }
            case 3:
            case 4: {
                // Forward, backward (never moves back) or past every message.
                const int64_t mark = messages.empty() ? 0 : pick(4) == 0 ? 1 << 30 : messages[pick(messages.size())];
                ASSERT_TRUE(store::MarkChatRead(db(), conv, who, mark).ok());
                what = "a conversation mark";
                break;
            }
            case 5: {
                if (roots[conv].empty()) continue;
                const int64_t root = roots[conv][pick(roots[conv].size())];
                const int64_t mark = messages[pick(messages.size())];
                ASSERT_TRUE(store::SetChatThreadRead(db(), root, who, mark).ok());
                what = "a thread mark";
                break;
            }
            case 6:
                if (conv == convs.back()) continue;
                ASSERT_TRUE(store::JoinChatChannel(db(), conv, who).ok());
                what = "a join";
                break;
            case 7:
                if (conv == convs.back() || who == kPeople[0]) continue;
                ASSERT_TRUE(pick(2) ? store::LeaveChatChannel(db(), conv, who).ok()
                                    : store::RemoveChatMember(db(), conv, who).ok());
                what = "a leave";
                break;
            case 8:
                if (conv == convs.back()) continue;
                ASSERT_TRUE(store::InviteToChatConversation(db(), conv, who, "human", "reply").ok());
                what = "an invitation";
                break;
            case 9: {
                // Writes no operation makes, which the counts follow all the same.
                if (messages.empty()) continue;
                const int64_t id = messages[pick(messages.size())];
                if (pick(2) == 0) {
                    ASSERT_TRUE(db().exec("UPDATE chat_messages SET sender_email = ? WHERE id = ?", who, id).ok());
                    what = "a message given another sender";
                } else {
                    ASSERT_TRUE(db().exec("DELETE FROM chat_messages WHERE id = ?", id).ok());
                    std::erase(messages, id);
                    for (auto& [c, list] : roots) std::erase(list, id);
                    what = "a message deleted";
                }
                break;
            }
        }
        expectExact("step " + std::to_string(step) + ", " + what);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The fill, run on what the sequence left, counts the same.
    ASSERT_TRUE(sql::dropChatCounts(db()).ok());
    ASSERT_TRUE(db().exec("UPDATE chat_unread_counts SET unread = 99").ok());
    ASSERT_TRUE(sql::ensureChatCounts(db()).ok());
    expectExact("a fill");
}

// A store whose messages and marks were written before it kept counts, or while the triggers
// were off (a table copy, a bulk load), is counted once by the fill; until then the readers count.
TEST_F(ChatUnreadKept, TheFillCountsWhatWasWrittenWithoutTheTriggers) {
    auto c = store::CreateChatChannel(db(), "Old", "old", "", false, kPeople[0]);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(store::JoinChatChannel(db(), *c, kPeople[1]).ok());
    ASSERT_TRUE(sql::dropChatCounts(db()).ok());
    ASSERT_FALSE(sql::chatCountsKept(db()));

    const int64_t root = post(*c, kPeople[0]);
    const int64_t reply = post(*c, kPeople[0], root);
    post(*c, kPeople[1]);
    ASSERT_TRUE(store::JoinChatChannel(db(), *c, kPeople[2]).ok());
    ASSERT_TRUE(store::SetChatThreadRead(db(), root, kPeople[2], reply).ok());
    // A sender and a thread mark spelled otherwise than the member: the engine's own comparison
    // decides whether they are the member's, in the fill as in the rule.
    ASSERT_TRUE(db().exec("INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES (?, ?, 'x')", *c,
                          "BEN@example.test")
                    .ok());
    ASSERT_TRUE(db().exec("INSERT INTO chat_thread_reads (root_id, email, last_read_msg_id) VALUES (?, ?, ?)", root,
                          "BEN@EXAMPLE.TEST", reply)
                    .ok());
    // The rows went stale without the triggers; the readers do not trust them. Ben's counts
    // depend on the engine's comparison of addresses; the recount states them.
    const auto expected = recountRows(db());
    auto totalOf = [&](const std::string& who) {
        int64_t n = 0;
        for (const auto& [email, conv, unread] : expected)
            if (email == who) n += unread;
        return n;
    };
    EXPECT_EQ(store::ChatUnreadTotal(db(), kPeople[1]), totalOf(kPeople[1]));
    EXPECT_EQ(store::ChatUnreadTotal(db(), kPeople[2]), 3);  // the root and both messages of Ben

    ASSERT_TRUE(sql::ensureChatCounts(db()).ok());
    EXPECT_TRUE(sql::chatCountsKept(db()));
    expectExact("the fill");
    EXPECT_EQ(store::ChatUnreadTotal(db(), kPeople[2]), 3);
    post(*c, kPeople[0]);
    expectExact("a message after the fill");
}

// Senders and readers at once on one channel: on MariaDB their triggers lock the same rows in
// opposite orders, and a deadlock victim is run again. No call fails; the counts stay exact.
TEST_F(ChatUnreadKept, ConcurrentSendersAndReadersLeaveExactCounts) {
    auto c = store::CreateChatChannel(db(), "Busy", "busy", "", false, kPeople[0]);
    ASSERT_TRUE(c.ok());
    for (size_t i = 1; i < kPeople.size(); ++i) ASSERT_TRUE(store::JoinChatChannel(db(), *c, kPeople[i]).ok());
    const int64_t root = post(*c, kPeople[0]);

    std::atomic<int> failures{0};
    std::atomic<int64_t> newest{root};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string& who = kPeople[t % kPeople.size()];
            for (int i = 0; i < 40; ++i) {
                if (t < 4) {
                    store::ChatMessage m;
                    m.ConversationID = *c;
                    m.SenderEmail = who;
                    m.BodyMD = "busy";
                    m.ThreadRootID = i % 3 == 0 ? root : 0;
                    auto id = store::InsertChatMessage(db(), m);
                    if (!id) ++failures;
                    else newest = std::max(newest.load(), *id);
                } else if (i % 2 == 0) {
                    if (!store::MarkChatRead(db(), *c, who, newest.load())) ++failures;
                } else if (!store::SetChatThreadRead(db(), root, who, newest.load())) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    expectExact("the race");
}

}  // namespace
}  // namespace qv::storetest::chat_unread_kept_test
