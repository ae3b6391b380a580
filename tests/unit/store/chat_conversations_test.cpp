// The chat store's conversations, members, roles and direct-message rules on the engine of
// this run: the conversation list and its unread counts, the role rules, the pair rules, the
// one direct conversation of a pair under concurrent first requests, candidates and search.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "sql/chat_counts.hpp"
#include "store/accounts.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::chat_conversations_test {
namespace {

constexpr const char* kAnna = "anna@example.test";
constexpr const char* kBen = "ben@example.test";
constexpr const char* kCara = "cara@example.test";

class ChatStoreTest : public EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kAnna, "Anna Adler", "x", false).ok());
        ASSERT_TRUE(store::CreateUser(db(), kBen, "", "x", false).ok());
        ASSERT_TRUE(store::CreateUser(db(), kCara, "Cara 50% Cole", "x", false).ok());
    }
    int64_t channel(const char* name, const char* slug, bool priv = false, const char* owner = kAnna) {
        auto id = store::CreateChatChannel(db(), name, slug, "", priv, owner);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    int64_t post(int64_t conv, const char* sender, int64_t root = 0, const char* md = "hi") {
        store::ChatMessage m;
        m.ConversationID = conv;
        m.SenderEmail = sender;
        m.BodyMD = md;
        m.BodyHTML = "<p>hi</p>";
        m.ThreadRootID = root;
        auto id = store::InsertChatMessage(db(), m);
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message);
        return id.value_or(0);
    }
    std::optional<store::ChatConversationWithMeta> entry(const char* user, int64_t conv) {
        auto list = store::ListChatConversationsFor(db(), user);
        EXPECT_TRUE(list.ok());
        for (auto& c : list.value_or(std::vector<store::ChatConversationWithMeta>{}))
            if (c.ID == conv) return c;
        return std::nullopt;
    }
    void manyConversationsFollowEachOnesMarks();
    void unreadTotalOverMoreConversationsThanOneStatement();
};

TEST_F(ChatStoreTest, ChannelCreationMakesTheCreatorOwnerAndRefusesATakenSlug) {
    const int64_t id = channel("General", "general");
    auto p = store::IsChatParticipant(db(), id, kAnna);
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->IsMember);
    EXPECT_EQ(p->Role, "owner");
    auto again = store::CreateChatChannel(db(), "GENERAL", "general", "", false, kBen);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, store::kChatSlugTaken);
    // The refused creation left nothing behind.
    auto list = store::ListChatConversationsFor(db(), kBen);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 1u);
}

TEST_F(ChatStoreTest, ConversationListOrdersChannelsFirstAndHidesOthersPrivateOnes) {
    const int64_t pub = channel("Pub", "pub");
    const int64_t priv = channel("Priv", "priv", true);
    ASSERT_TRUE(store::RecordChatDMPair(db(), kBen, kAnna, kBen).ok());
    auto dm = store::EnsureChatDMConversation(db(), kBen, kAnna);
    ASSERT_TRUE(dm.ok());
    const int64_t later = channel("Later", "later");
    post(pub, kAnna);  // activity does not reorder

    auto ids = [&](const char* user) {
        std::vector<int64_t> out;
        for (const auto& c :
             store::ListChatConversationsFor(db(), user).value_or(std::vector<store::ChatConversationWithMeta>{}))
            out.push_back(c.ID);
        return out;
    };
    EXPECT_EQ(ids(kAnna), (std::vector<int64_t>{pub, priv, later, *dm}));
    EXPECT_EQ(ids(kBen), (std::vector<int64_t>{pub, later, *dm}));
    EXPECT_EQ(ids(kCara), (std::vector<int64_t>{pub, later}));
    auto cara = entry(kCara, pub);
    ASSERT_TRUE(cara);
    EXPECT_FALSE(cara->IsMember);
    EXPECT_EQ(cara->Unread, 0);
    EXPECT_EQ(cara->MyRole, "");
    EXPECT_GT(cara->LastMsgID, 0);
    // A private channel the user left is gone from the list.
    ASSERT_TRUE(store::LeaveChatChannel(db(), priv, kAnna).ok());
    EXPECT_EQ(ids(kAnna), (std::vector<int64_t>{pub, later, *dm}));
}

TEST_F(ChatStoreTest, UnreadCountsFollowBothMarksAndMatchTheTotal) {
    const int64_t c = channel("Team", "team");
    ASSERT_TRUE(store::JoinChatChannel(db(), c, kBen).ok());
    const int64_t root = post(c, kAnna);
    post(c, kBen);  // own: never unread
    const int64_t r1 = post(c, kAnna, root);
    const int64_t r2 = post(c, kAnna, root);
    struct Step {
        const char* what;
        int64_t convMark, threadMark;
        int64_t unread;
        int64_t threadUnread;
    } steps[] = {
        {"nothing read", 0, 0, 3, 2},
        {"thread read to the first reply", 0, r1, 2, 1},
        {"conversation read to the root", root, r1, 1, 1},
        {"marks never move back", 0, 0, 1, 1},
        {"thread read to the end", root, r2, 0, 0},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(store::MarkChatRead(db(), c, kBen, s.convMark).ok());
        if (s.threadMark > 0) {
            ASSERT_TRUE(store::SetChatThreadRead(db(), root, kBen, s.threadMark).ok());
        }
        auto e = entry(kBen, c);
        ASSERT_TRUE(e) << s.what;
        EXPECT_EQ(e->Unread, s.unread) << s.what;
        EXPECT_EQ(store::ChatUnreadTotal(db(), kBen), s.unread) << s.what;
        auto threads = store::ChatThreadUnreadCounts(db(), c, kBen);
        EXPECT_EQ(threads.contains(root) ? threads[root] : 0, s.threadUnread) << s.what;
    }
    // Leaving and joining again starts from mark 0; thread marks are kept.
    ASSERT_TRUE(store::LeaveChatChannel(db(), c, kBen).ok());
    EXPECT_EQ(store::ChatUnreadTotal(db(), kBen), 0);
    ASSERT_TRUE(store::JoinChatChannel(db(), c, kBen).ok());
    EXPECT_EQ(entry(kBen, c)->Unread, 1);  // the root; both replies lie under the thread mark
}

// Each conversation is counted above its own mark, however many the user is in: from the kept
// counts, and counted by queries when the store keeps none (in batches of conversations on
// some engines).
void ChatStoreTest::manyConversationsFollowEachOnesMarks() {
    struct Conv {
        int64_t id = 0;
        int64_t unread = 0;
    };
    std::vector<Conv> convs(40);
    for (size_t i = 0; i < convs.size(); ++i) {
        const std::string slug = "c" + std::to_string(i);
        Conv& c = convs[i];
        c.id = channel(slug.c_str(), slug.c_str());
        ASSERT_TRUE(store::JoinChatChannel(db(), c.id, kBen).ok());
        const int64_t first = post(c.id, kAnna);
        post(c.id, kBen);  // own
        for (size_t k = 0; k < i % 4; ++k) post(c.id, kCara);
        const int64_t reply = i % 3 == 0 ? post(c.id, kAnna, first) : 0;
        // Marks: a third read past the first message, a sixth with the thread read too.
        const bool convRead = i % 3 == 1 || i % 6 == 0;
        if (convRead) {
            ASSERT_TRUE(store::MarkChatRead(db(), c.id, kBen, first).ok());
        }
        if (i % 6 == 0) {
            ASSERT_TRUE(store::SetChatThreadRead(db(), first, kBen, reply).ok());
        }
        c.unread = (convRead ? 0 : 1) + static_cast<int64_t>(i % 4) + (reply > 0 && i % 6 != 0 ? 1 : 0);
    }
    const int64_t untouched = channel("Quiet", "quiet");  // Ben is no member: never counted
    post(untouched, kAnna);

    auto list = store::ListChatConversationsFor(db(), kBen);
    ASSERT_TRUE(list.ok());
    int64_t total = 0;
    for (const auto& c : convs) {
        auto it = std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.ID == c.id; });
        ASSERT_NE(it, list->end());
        EXPECT_EQ(it->Unread, c.unread) << "conversation " << c.id;
        total += c.unread;
    }
    EXPECT_EQ(store::ChatUnreadTotal(db(), kBen), total);
}

void ChatStoreTest::unreadTotalOverMoreConversationsThanOneStatement() {
    // 1,100 conversations with one unread message each, written 100 rows a statement.
    constexpr int kConvs = 1100;
    auto insertRows = [&](const std::string& head, int n, auto row) {
        for (int i = 0; i < n; i += 100) {
            std::string q = head;
            for (int j = i; j < std::min(n, i + 100); ++j) q += (j == i ? "" : ",") + row(j);
            ASSERT_TRUE(db().exec(q).ok()) << q.substr(0, 80);
        }
    };
    insertRows("INSERT INTO chat_conversations (kind, name, slug, created_by) VALUES ", kConvs, [](int i) {
        return "('channel', 'n" + std::to_string(i) + "', 'n" + std::to_string(i) + "', 'anna@example.test')";
    });
    std::vector<int64_t> ids;
    auto rows = db().query("SELECT id FROM chat_conversations ORDER BY id");
    ASSERT_TRUE(rows.ok());
    while (rows->next()) ids.push_back(rows->int64(0).value_or(0));
    ASSERT_EQ(ids.size(), static_cast<size_t>(kConvs));
    insertRows("INSERT INTO chat_participants (conversation_id, email) VALUES ", kConvs,
               [&](int i) { return "(" + std::to_string(ids[i]) + ", 'ben@example.test')"; });
    insertRows("INSERT INTO chat_messages (conversation_id, sender_email, body_md) VALUES ", kConvs,
               [&](int i) { return "(" + std::to_string(ids[i]) + ", 'anna@example.test', 'hi')"; });

    EXPECT_EQ(store::ChatUnreadTotal(db(), kBen), kConvs);
    ASSERT_TRUE(store::MarkChatRead(db(), ids.back(), kBen, 1 << 30).ok());
    EXPECT_EQ(store::ChatUnreadTotal(db(), kBen), kConvs - 1);
}

TEST_F(ChatStoreTest, UnreadCountsOfManyConversationsFollowEachOnesMarks) { manyConversationsFollowEachOnesMarks(); }

TEST_F(ChatStoreTest, UnreadCountsOfManyConversationsFollowEachOnesMarksWhenCounted) {
    ASSERT_TRUE(sql::dropChatCounts(db()).ok());
    manyConversationsFollowEachOnesMarks();
}

TEST_F(ChatStoreTest, UnreadTotalOverMoreConversationsThanOneStatementCounts) {
    unreadTotalOverMoreConversationsThanOneStatement();
}

TEST_F(ChatStoreTest, UnreadTotalOverMoreConversationsThanOneStatementCountsWhenCounted) {
    ASSERT_TRUE(sql::dropChatCounts(db()).ok());
    unreadTotalOverMoreConversationsThanOneStatement();
}

TEST_F(ChatStoreTest, MembershipOperationsAndTheirErrors) {
    const int64_t c = channel("Ops", "ops");
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAnna, kBen, kAnna).ok());
    const int64_t dm = *store::EnsureChatDMConversation(db(), kAnna, kBen);
    ASSERT_TRUE(store::InviteToChatConversation(db(), c, kBen, "", "reply").ok());
    struct Case {
        const char* what;
        Status got;
        std::string want;  // empty: success
    } cases[] = {
        {"join twice", store::JoinChatChannel(db(), c, kBen), ""},
        {"invite again keeps the role", store::InviteToChatConversation(db(), c, kBen, "", "admin"), ""},
        {"join a dm", store::JoinChatChannel(db(), dm, kCara), "not a channel"},
        {"join unknown", store::JoinChatChannel(db(), 9999, kCara), "channel not found"},
        {"role owner", store::SetChatMemberRole(db(), c, kBen, "owner"), "invalid role"},
        {"role with capital", store::SetChatMemberRole(db(), c, kBen, "Admin"), "invalid role"},
        {"empty role", store::SetChatMemberRole(db(), c, kAnna, ""), "invalid role"},
        {"creator's role", store::SetChatMemberRole(db(), c, kAnna, "view"),
         "the channel owner's access level is fixed"},
        {"non-member's role", store::SetChatMemberRole(db(), c, kCara, "view"), "not a member of this channel"},
        {"same role again", store::SetChatMemberRole(db(), c, kBen, "reply"), ""},
        {"remove the creator", store::RemoveChatMember(db(), c, kAnna), "the channel owner cannot be removed"},
        {"remove a non-member", store::RemoveChatMember(db(), c, kCara), ""},
    };
    for (const auto& k : cases) {
        if (k.want.empty()) {
            EXPECT_TRUE(k.got.ok()) << k.what << ": " << (k.got.ok() ? "" : k.got.error().message);
        } else {
            ASSERT_FALSE(k.got.ok()) << k.what;
            EXPECT_EQ(k.got.error().message, k.want) << k.what;
        }
    }
    EXPECT_EQ(store::GetChatMemberRole(db(), c, kBen), "reply");
    // The creator left and came back: still fixed, listed after the owner rank.
    ASSERT_TRUE(store::LeaveChatChannel(db(), c, kAnna).ok());
    auto fixed = store::SetChatMemberRole(db(), c, kAnna, "admin");
    ASSERT_FALSE(fixed.ok());
    EXPECT_EQ(fixed.error().message, "the channel owner's access level is fixed");
    ASSERT_TRUE(store::JoinChatChannel(db(), c, kAnna).ok());
    ASSERT_TRUE(store::SetChatMemberRole(db(), c, kBen, "admin").ok());
    ASSERT_TRUE(store::InviteToChatConversation(db(), c, "bot-x@bots.local", "bot", "").ok());
    auto members = store::ListChatMembers(db(), c);
    ASSERT_TRUE(members.ok());
    std::vector<std::string> order;
    for (const auto& m : *members) order.push_back(m.Email + "/" + m.Role + "/" + m.DisplayName);
    EXPECT_EQ(order, (std::vector<std::string>{"ben@example.test/admin/ben@example.test",
                                               "anna@example.test/member/Anna Adler",
                                               "bot-x@bots.local/member/bot-x@bots.local"}));
    auto candidates = store::ListChatInviteCandidates(db(), c);
    ASSERT_TRUE(candidates.ok());
    ASSERT_EQ(candidates->size(), 1u);
    EXPECT_EQ((*candidates)[0].Email, kCara);
}

TEST_F(ChatStoreTest, ParticipantsOfManyConversationsComeInJoiningOrder) {
    const int64_t a = channel("A", "a");
    const int64_t b = channel("B", "b", false, kBen);
    ASSERT_TRUE(store::JoinChatChannel(db(), a, kCara).ok());
    ASSERT_TRUE(store::JoinChatChannel(db(), a, kBen).ok());
    const int64_t ids[] = {a, b, 4242};
    auto all = store::ListChatParticipantsOf(db(), ids);
    ASSERT_TRUE(all.ok());
    auto one = store::ListChatParticipants(db(), a);
    ASSERT_TRUE(one.ok());
    ASSERT_EQ((*all)[a].size(), 3u);
    for (size_t i = 0; i < one->size(); ++i) EXPECT_EQ((*all)[a][i].Email, (*one)[i].Email);
    EXPECT_EQ((*one)[1].Email, kCara);
    EXPECT_EQ((*all)[a][0].Role, "owner");
    EXPECT_EQ((*all)[a][1].ParticipantKind, "human");
    EXPECT_EQ((*all)[b].size(), 1u);
    EXPECT_FALSE(all->contains(4242));
}

TEST_F(ChatStoreTest, AccountLookupIgnoresCaseAndReturnsTheStoredSpelling) {
    ASSERT_TRUE(store::CreateUser(db(), "Dora.Mixed@Example.test", "", "x", false).ok());
    struct Case {
        const char* asked;
        std::optional<std::string> found;
    } cases[] = {
        {"ben@example.test", "ben@example.test"},
        {"BEN@EXAMPLE.TEST", "ben@example.test"},
        {"dora.mixed@example.test", "Dora.Mixed@Example.test"},
        {"nobody@example.test", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = store::FindChatAccount(db(), c.asked);
        ASSERT_TRUE(got.ok()) << c.asked;
        EXPECT_EQ(*got, c.found) << c.asked;
    }
}

TEST_F(ChatStoreTest, PairRulesKeepTheirFirstRequesterAndRevocations) {
    ASSERT_TRUE(store::RecordChatDMPair(db(), kBen, kAnna, kBen).ok());
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAnna, kBen, kAnna).ok());
    auto rules = store::ListChatDMRules(db(), "");
    ASSERT_TRUE(rules.ok());
    ASSERT_EQ(rules->size(), 1u);
    const auto rule = (*rules)[0];
    EXPECT_EQ(rule.UserA, kAnna);
    EXPECT_EQ(rule.UserB, kBen);
    EXPECT_EQ(rule.RequestedBy, kBen);
    EXPECT_EQ(rule.Status, "approved");
    EXPECT_EQ(rule.DecidedBy, "auto");
    EXPECT_TRUE(store::ChatDMAllowed(db(), kBen, kAnna).first);
    EXPECT_TRUE(store::ChatDMAllowed(db(), kBen, kCara).first);  // no rule at all

    ASSERT_TRUE(store::DecideChatDMRule(db(), rule.ID, "revoked", "root@example.test").ok());
    EXPECT_FALSE(store::ChatDMAllowed(db(), kAnna, kBen).first);
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAnna, kBen, kAnna).ok());  // stays revoked
    EXPECT_FALSE(store::ChatDMAllowed(db(), kBen, kAnna).first);

    ASSERT_TRUE(db().exec("INSERT INTO chat_dm_rules (user_a, user_b, requested_by) VALUES (?, ?, ?)",
                          std::string(kBen), std::string(kCara), std::string(kCara))
                    .ok());
    EXPECT_EQ(store::ListChatDMRules(db(), "requested")->size(), 1u);
    EXPECT_TRUE(store::ListChatDMRules(db(), "unknown")->empty());
    ASSERT_TRUE(store::RecordChatDMPair(db(), kCara, kBen, kCara).ok());  // requested turns approved
    EXPECT_TRUE(store::ListChatDMRules(db(), "requested")->empty());
    ASSERT_TRUE(store::DecideChatDMRule(db(), 99999, "approved", kAnna).ok());
}

TEST_F(ChatStoreTest, OneDirectConversationPerPairUnderSimultaneousFirstRequests) {
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAnna, kBen, kAnna).ok());
    constexpr int kRequests = 20;
    std::vector<int64_t> got(kRequests);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kRequests; ++i)
            threads.emplace_back([&, i] {
                auto id = i % 2 ? store::EnsureChatDMConversation(db(), kAnna, kBen)
                                : store::EnsureChatDMConversation(db(), kBen, kAnna);
                got[i] = id.ok() ? *id : -1;
            });
    }
    EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 1u);
    EXPECT_GT(got[0], 0);
    // A bot added: no longer the pair's conversation, the next request makes a fresh one.
    ASSERT_TRUE(store::InviteToChatConversation(db(), got[0], "bot@bots.local", "bot", "").ok());
    auto fresh = store::EnsureChatDMConversation(db(), kBen, kAnna);
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(*fresh, got[0]);
    auto conv = store::GetChatConversation(db(), *fresh);
    ASSERT_TRUE(conv.ok() && *conv);
    EXPECT_EQ((*conv)->Kind, "dm");
    EXPECT_EQ((*conv)->CreatedBy, kBen);
}

TEST_F(ChatStoreTest, CandidatesAndSearch) {
    struct Candidates {
        const char* text;
        int limit;
        std::vector<std::string> emails;
    } cands[] = {
        {"", 10, {kBen, kCara}},        {"", 1, {kBen}}, {"cole", 10, {kCara}},  // display name, any case
        {"EXAMPLE", 10, {kBen, kCara}},                                          // address
        {"50%", 10, {kCara}},           {"zzz", 10, {}},
    };
    for (const auto& c : cands) {
        auto got = store::ListChatDMCandidates(db(), kAnna, c.text, c.limit);
        ASSERT_TRUE(got.ok()) << c.text;
        std::vector<std::string> emails;
        for (const auto& u : *got) emails.push_back(u.Email);
        EXPECT_EQ(emails, c.emails) << c.text;
    }

    const int64_t joined = channel("Joined", "joined");
    const int64_t other = channel("Other", "other", false, kBen);
    const int64_t pct = post(joined, kAnna, 0, "price is 50% off");
    post(joined, kAnna, 0, "price is 500 off");
    const int64_t reply = post(joined, kAnna, pct, "under_score here");
    post(other, kBen, 0, "price is 50% off in other");
    ASSERT_TRUE(db().exec("INSERT INTO chat_messages (conversation_id, sender_email, body_md, deleted_at) "
                          "VALUES (?, ?, 'price is 50% off, deleted', ?)",
                          joined, std::string(kAnna), Time(unixSeconds(1700000000)))
                    .ok());
    struct Search {
        const char* text;
        int limit;
        std::vector<int64_t> ids;
    } searches[] = {
        {"50%", 50, {pct}},  // literal percent; unjoined channel and deleted message absent
        {"PRICE", 0, {pct + 1, pct}}, {"under_score", 500, {reply}},
        {"under%score", 50, {}},      {"nothing like this", 50, {}},
    };
    for (const auto& s : searches) {
        auto got = store::SearchChatMessages(db(), kAnna, s.text, s.limit);
        ASSERT_TRUE(got.ok()) << s.text;
        std::vector<int64_t> ids;
        for (const auto& m : *got) ids.push_back(m.ID);
        EXPECT_EQ(ids, s.ids) << s.text;
    }
}

}  // namespace
}  // namespace qv::storetest::chat_conversations_test
