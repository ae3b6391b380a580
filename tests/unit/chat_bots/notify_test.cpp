// Which bots hear of a message (on a real store): the mention rule, the thread test, direct
// conversations, bots' own posts, and the stream's bound sending the surplus to the webhook.
#include "chat/bots/notify.hpp"

#include <gtest/gtest.h>

#include "chat/bots/registry.hpp"
#include "chat/bots/webhook.hpp"
#include "chat/bots/webhook_guard.hpp"
#include "http/stream.hpp"
#include "net/client.hpp"
#include "store/accounts.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/dm_rules.hpp"
#include "store/chat/messages.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "unit/store/engine_store.hpp"

using qv::testing::waitUntil;

namespace qv::chat::bots::notify_test {
namespace {

constexpr const char* kAnna = "anna@example.test";
constexpr const char* kBen = "ben@example.test";

// Each test starts with one channel and one bot that is a member of it, subscribed for mentions
// only and connected through a stream. Messages are stored first and announced separately, so a
// test can put a message in the store without any bot hearing of it.
class NotifyBotsTest : public storetest::EngineStoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kAnna, "Anna", "x", true).ok());
        ASSERT_TRUE(store::CreateUser(db(), kBen, "Ben", "x", false).ok());
        auto c = store::CreateChatChannel(db(), "general", "general", "", false, kAnna);
        ASSERT_TRUE(c.ok());
        channel = *c;
        auto b = store::CreateChatBot(db(), "Deploy", "", "s", kAnna);
        ASSERT_TRUE(b.ok());
        botEmail = b->Email;
        // Membership and subscription are separate records, and the tests change them
        // independently. The final true limits the subscription to mentions.
        ASSERT_TRUE(store::InviteToChatConversation(db(), channel, botEmail, "bot", "member").ok());
        ASSERT_TRUE(store::SetChatBotSubscription(db(), botEmail, channel, true).ok());
        deps.streams = std::make_shared<BotStreamRegistry>();
        // Nothing reads this stream in the background, so frames stay queued until frames() takes
        // them.
        stream = std::make_shared<http::Stream>(kBotStreamQueue);
        deps.streams->registerBotStream(botEmail, stream);
    }
    // Stores a message and returns it with its new id, without notifying anyone. Zero for the
    // conversation means the test channel, and a root of zero means the message starts its own
    // thread.
    store::ChatMessage post(const char* md, int64_t root = 0, const char* sender = kBen, const char* kind = "human",
                            int64_t conv = 0) {
        store::ChatMessage m;
        m.ConversationID = conv ? conv : channel;
        m.SenderEmail = sender;
        m.SenderKind = kind;
        m.BodyMD = md;
        m.BodyHTML = "<p>x</p>";
        m.ThreadRootID = root;
        auto id = store::InsertChatMessage(db(), m);
        EXPECT_TRUE(id.ok());
        // A failed insert fails the test but still returns, with id 0, so the helper stays usable
        // inside expressions.
        m.ID = id.value_or(0);
        return m;
    }
    // A failed or empty lookup gives a blank conversation rather than dereferencing nothing.
    store::ChatConversation conv(int64_t id = 0) {
        auto c = store::GetChatConversation(db(), id ? id : channel);
        return c && *c ? **c : store::ChatConversation{};
    }
    // Frames queued for the bot since the last call.
    std::vector<std::string> frames() {
        bool closing = false;
        return stream->takeFrames(closing);
    }
    // Announces the message and reports whether exactly one frame for it arrived. The queue must
    // be empty beforehand, as a leftover frame makes the count wrong. The comma after the id keeps
    // message 1 from matching 12.
    bool heard(const store::ChatMessage& m, int64_t convID = 0) {
        NotifyBots(db(), deps, m, conv(convID));
        auto f = frames();
        return f.size() == 1 && f[0].find("\"message_id\":" + std::to_string(m.ID) + ",") != std::string::npos;
    }

    int64_t channel = 0;
    std::string botEmail;
    NotifyDeps deps;
    std::shared_ptr<http::Stream> stream;
};

TEST_F(NotifyBotsTest, MentionOnlyBotsHearMentionsAndTheirThreads) {
    EXPECT_TRUE(heard(post("@Deploy! now")));
    EXPECT_TRUE(heard(post("please (@deploy)")));
    EXPECT_FALSE(heard(post("nothing for bots")));
    // Bold is no extracted mention, yet the thread test finds "@deploy".
    EXPECT_TRUE(heard(post("**@deploy** bold")));
    // The root is stored but not announced. The reply has no mention of its own, so the bot can
    // hear it only because the stored thread contains its name.
    const auto root = post("@deploy start a thread");
    frames();
    EXPECT_TRUE(heard(post("a reply without the name", root.ID)));
}

TEST_F(NotifyBotsTest, AllMessagesSubscriptionHearsEverythingButBots) {
    // Storing the subscription again with false replaces the mention rule with every message.
    ASSERT_TRUE(store::SetChatBotSubscription(db(), botEmail, channel, false).ok());
    EXPECT_TRUE(heard(post("plain words")));
    // The sender's kind decides here: neither the mention nor the subscription to all messages
    // lets one bot's post reach another.
    EXPECT_FALSE(heard(post("@deploy from a bot", 0, "ops@bots.quorvane.invalid", "bot")));
}

TEST_F(NotifyBotsTest, ReplayedMessagesFollowTheSameRuleWithReplyCountZero) {
    auto bot = store::GetChatBotByEmail(db(), botEmail);
    ASSERT_TRUE(bot.ok() && bot->has_value());
    auto yes = post("hi @deploy");
    // A count of 4 is set so that the zero below must come from the payload being built, not from
    // a default in the message.
    yes.ReplyCount = 4;
    auto p = botShouldReceive(db(), yes, **bot);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ReplyCount, 0);
    EXPECT_FALSE(botShouldReceive(db(), post("no name"), **bot).has_value());
    EXPECT_FALSE(botShouldReceive(db(), post("@deploy", 0, "x@bots.quorvane.invalid", "bot"), **bot).has_value());
}

TEST_F(NotifyBotsTest, DirectConversationsNeedMembershipNotMentions) {
    ASSERT_TRUE(store::RecordChatDMPair(db(), kAnna, kBen, kAnna).ok());
    auto dm = store::EnsureChatDMConversation(db(), kAnna, kBen);
    ASSERT_TRUE(dm.ok());
    // Subscribing without joining is not enough, as the next check shows: in a direct conversation
    // the bot must be a participant.
    ASSERT_TRUE(store::SetChatBotSubscription(db(), botEmail, *dm, true).ok());
    EXPECT_FALSE(heard(post("not a participant yet", 0, kBen, "human", *dm), *dm));
    ASSERT_TRUE(store::InviteToChatConversation(db(), *dm, botEmail, "bot", "member").ok());
    // The subscription still asks for mentions only, yet this text has none: membership replaces
    // the mention rule in direct conversations.
    EXPECT_TRUE(heard(post("no mention needed", 0, kBen, "human", *dm), *dm));
    auto bot = store::GetChatBotByEmail(db(), botEmail);
    ASSERT_TRUE(bot.ok() && bot->has_value());
    ASSERT_TRUE(store::RemoveChatBotSubscription(db(), botEmail, *dm).ok());
    // Invited again after the subscription is removed, so that membership alone is what the replay
    // check rests on.
    ASSERT_TRUE(store::InviteToChatConversation(db(), *dm, botEmail, "bot", "member").ok());
    // Replay needs no subscription in a direct conversation.
    EXPECT_TRUE(botShouldReceive(db(), post("replayed", 0, kBen, "human", *dm), **bot).has_value());
}

// Fills the stream to its bound without reading it, then checks that one more event takes the
// webhook path. The webhook's host resolves to a private address, so the delivery ends in a log
// line and no connection is needed.
TEST_F(NotifyBotsTest, TheSixtyFifthUnreadEventGoesToTheWebhook) {
    ASSERT_TRUE(store::SetChatBotSubscription(db(), botEmail, channel, false).ok());
    ASSERT_TRUE(store::SetChatBotWebhookURL(db(), botEmail, "https://hooks.example.test/in").ok());
    // Counts webhook deliveries indirectly, as each one that gets as far as its host asks the
    // resolver. It is atomic because a lookup may run on another thread.
    std::atomic<int> lookups{0};
    net::ClientOptions o;
    o.resolver = guardedResolver(net::newFunctionResolver([&](const std::string&) -> Result<net::Addresses> {
        ++lookups;
        return net::Addresses{"10.9.9.9"};
    }));
    o.check = judgeWebhookAddresses;
    WebhookDeps wd;
    wd.client = std::make_shared<net::Client>(std::move(o));
    // Runs a delayed step at once, so no real waiting can enter the test.
    wd.after = [](std::chrono::milliseconds, std::function<void()> fn) { fn(); };
    deps.webhooks = std::make_shared<WebhookDelivery>(std::move(wd));
    testing::LogCapture log;
    const auto m = post("busy");
    // The same message is announced 64 times; the stream takes each one, so the resolver has not
    // been asked yet.
    for (size_t i = 0; i < kBotStreamQueue; ++i) NotifyBots(db(), deps, m, conv());
    EXPECT_EQ(lookups.load(), 0);
    NotifyBots(db(), deps, m, conv());
    (void)waitUntil([&] { return deps.webhooks->inFlight(botEmail) == 0; }, std::chrono::seconds(5));
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(log.count("[chat] bot Deploy webhook blocked: webhook_url host \"hooks.example.test\" resolves to "
                        "non-public address 10.9.9.9"),
              1u)
        << log.text();
    // The surplus event went to the webhook instead of the stream, and it pushed out none of the
    // 64 queued before it.
    EXPECT_EQ(frames().size(), kBotStreamQueue);
}

}  // namespace
}  // namespace qv::chat::bots::notify_test
