// The bot store on the engine of this run: addresses from the first word with numbered
// suffixes up to 49, renames that keep the address, subscriptions and their upsert, deletion
// of every trace, the channel list and the thread mention test.
#include <gtest/gtest.h>

#include <set>

#include "store/accounts.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "unit/store/engine_store.hpp"

namespace qv::storetest::chat_bots_test {
namespace {

constexpr const char* kAdmin = "admin@example.test";
constexpr const char* kBen = "ben@example.test";

class ChatBotStoreTest : public EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kAdmin, "Admin", "x", true).ok());
        ASSERT_TRUE(store::CreateUser(db(), kBen, "Ben", "x", false).ok());
    }
    store::CreatedChatBot bot(const std::string& name) {
        auto b = store::CreateChatBot(db(), name, "", "secret", kAdmin);
        EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
        return b.value_or(store::CreatedChatBot{});
    }
    int64_t channel(const char* name, bool priv = false) {
        auto id = store::CreateChatChannel(db(), name, name, "", priv, kAdmin);
        EXPECT_TRUE(id.ok());
        return id.value_or(0);
    }
    int64_t post(int64_t conv, const char* md, int64_t root = 0) {
        store::ChatMessage m;
        m.ConversationID = conv;
        m.SenderEmail = kBen;
        m.BodyMD = md;
        m.BodyHTML = "<p>x</p>";
        m.ThreadRootID = root;
        auto id = store::InsertChatMessage(db(), m);
        EXPECT_TRUE(id.ok());
        return id.value_or(0);
    }
};

TEST_F(ChatBotStoreTest, AddressesComeFromTheFirstWordAndSurviveARename) {
    auto first = bot("Build Bot");
    auto second = bot("build watcher");
    EXPECT_EQ(first.Email, "build@bots.quorvane.invalid");
    EXPECT_EQ(second.Email, "build2@bots.quorvane.invalid");
    EXPECT_NE(first.ID, second.ID);

    ASSERT_TRUE(store::RenameChatBot(db(), first.Email, "Release Helper").ok());
    auto got = store::GetChatBotByEmail(db(), first.Email);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->Name, "Release Helper");
    EXPECT_EQ((*got)->ChatUserEmail, first.Email);
    auto display = store::GetChatUserDisplayName(db(), first.Email);
    ASSERT_TRUE(display.ok());
    EXPECT_EQ(*display, "Release Helper");
}

TEST_F(ChatBotStoreTest, AddressKeepsPunctuationAndLowerCasesUnicode) {
    EXPECT_EQ(bot("Ops-Bot! v2").Email, "ops-bot!@bots.quorvane.invalid");
    EXPECT_EQ(bot("ÄRGER\u00a0bot").Email, "ärger@bots.quorvane.invalid");
}

TEST_F(ChatBotStoreTest, FortyNineBotsOfOneWordFitAndTheFiftiethFails) {
    std::set<std::string> seen;
    for (int i = 1; i <= 49; ++i) seen.insert(bot("deploy " + std::to_string(i)).Email);
    EXPECT_EQ(seen.size(), 49u);
    EXPECT_TRUE(seen.count("deploy@bots.quorvane.invalid"));
    EXPECT_TRUE(seen.count("deploy49@bots.quorvane.invalid"));
    auto fiftieth = store::CreateChatBot(db(), "deploy again", "", "s", kAdmin);
    ASSERT_FALSE(fiftieth.ok());
    auto all = store::ListChatBots(db());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 49u);
    for (size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].ID, (*all)[i].ID);
}

TEST_F(ChatBotStoreTest, LookupsAnswerAbsentWithoutError) {
    auto byEmail = store::GetChatBotByEmail(db(), "nobody@bots.quorvane.invalid");
    ASSERT_TRUE(byEmail.ok());
    EXPECT_FALSE(byEmail->has_value());
    auto b = bot("Deploy");
    auto byName = store::GetChatBotByName(db(), "Deploy");
    ASSERT_TRUE(byName.ok() && byName->has_value());
    EXPECT_EQ((*byName)->ChatUserEmail, b.Email);
    auto mention = store::GetChatBotSubscriptionMentionOnly(db(), b.Email, 12345);
    ASSERT_TRUE(mention.ok());
    EXPECT_FALSE(*mention);
}

TEST_F(ChatBotStoreTest, SubscriptionUpsertChangesOnlyTheFlag) {
    auto b = bot("Deploy");
    const int64_t conv = channel("general");
    ASSERT_TRUE(store::SetChatBotSubscription(db(), b.Email, conv, true).ok());
    auto before = store::ListChatBotSubscriptionsForBot(db(), b.Email);
    ASSERT_TRUE(before.ok() && before->size() == 1);
    ASSERT_TRUE(store::SetChatBotSubscription(db(), b.Email, conv, false).ok());
    auto after = store::ListChatBotSubscriptionsForConversation(db(), conv);
    ASSERT_TRUE(after.ok() && after->size() == 1);
    EXPECT_EQ(after->front().ID, before->front().ID);
    EXPECT_FALSE(after->front().MentionOnly);
    auto subscribed = store::IsChatBotSubscribed(db(), b.Email, conv);
    ASSERT_TRUE(subscribed.ok());
    EXPECT_TRUE(*subscribed);
}

TEST_F(ChatBotStoreTest, RemovingASubscriptionDropsTheBotsMembershipOnly) {
    auto b = bot("Deploy");
    const int64_t conv = channel("general");
    ASSERT_TRUE(store::InviteToChatConversation(db(), conv, b.Email, "bot", "member").ok());
    ASSERT_TRUE(store::SetChatBotSubscription(db(), b.Email, conv, true).ok());
    ASSERT_TRUE(store::RemoveChatBotSubscription(db(), b.Email, conv).ok());
    auto member = store::IsChatParticipant(db(), conv, b.Email);
    ASSERT_TRUE(member.ok());
    EXPECT_FALSE(member->IsMember);
    auto owner = store::IsChatParticipant(db(), conv, kAdmin);
    ASSERT_TRUE(owner.ok());
    EXPECT_TRUE(owner->IsMember);
}

TEST_F(ChatBotStoreTest, DeletionRemovesEveryTraceIncludingDirectMemberships) {
    auto b = bot("Deploy");
    const int64_t conv = channel("general");
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAdmin, kBen, kAdmin).ok());
    auto dm = store::EnsureChatDMConversation(db(), kAdmin, kBen);
    ASSERT_TRUE(dm.ok());
    for (int64_t c : {conv, *dm}) {
        ASSERT_TRUE(store::InviteToChatConversation(db(), c, b.Email, "bot", "member").ok());
        ASSERT_TRUE(store::SetChatBotSubscription(db(), b.Email, c, false).ok());
    }
    ASSERT_TRUE(store::DeleteChatBot(db(), b.Email).ok());
    for (int64_t c : {conv, *dm}) {
        auto member = store::IsChatParticipant(db(), c, b.Email);
        ASSERT_TRUE(member.ok());
        EXPECT_FALSE(member->IsMember);
    }
    auto subs = store::ListChatBotSubscriptionsForBot(db(), b.Email);
    ASSERT_TRUE(subs.ok());
    EXPECT_TRUE(subs->empty());
    auto gone = store::GetChatBotByEmail(db(), b.Email);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    auto display = store::GetChatUserDisplayName(db(), b.Email);
    ASSERT_TRUE(display.ok());
    EXPECT_EQ(*display, "");
    // The address is free again.
    EXPECT_EQ(bot("deploy later").Email, b.Email);
}

TEST_F(ChatBotStoreTest, ChannelListHoldsPrivateChannelsAndNoDirectConversations) {
    channel("zeta");
    channel("alpha", true);
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAdmin, kBen, kAdmin).ok());
    ASSERT_TRUE(store::EnsureChatDMConversation(db(), kAdmin, kBen).ok());
    auto list = store::ListAllChatChannels(db());
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, "alpha");
    EXPECT_TRUE((*list)[0].IsPrivate);
    EXPECT_EQ((*list)[1].Name, "zeta");
}

TEST_F(ChatBotStoreTest, ThreadMentionTestLooksAtTheRootAndEveryReply) {
    const int64_t conv = channel("general");
    const int64_t root = post(conv, "hey **@deploy** look");
    const int64_t reply = post(conv, "no names here", root);
    const int64_t other = post(conv, "write to a@depot.example");
    struct Case {
        int64_t root;
        const char* name;
        bool want;
    } cases[] = {
        {root, "deploy", true},    // bold still holds "@deploy"
        {root, "DEPLOY", true},    // the engines' LIKE ignores ASCII case
        {root, "dep", true},       // a prefix of a longer word
        {reply, "deploy", false},  // a reply passed as its own root sees only itself
        {other, "dep", true},      // inside a mail address
        {other, "deploy", false},
    };
    for (const auto& c : cases) {
        auto got = store::ChatThreadHasBotMention(db(), c.root, c.name);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, c.want) << c.root << " " << c.name;
    }
}

}  // namespace
}  // namespace qv::storetest::chat_bots_test
