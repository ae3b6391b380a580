/*
 * Checks how live events reach a connected bot: the registry keeps one stream per bot, pushes
 * events into it up to a bound, and reports a refusal when there is no stream or no room. A stream
 * may be registered as held, so that replayed messages are written before live ones, and is then
 * released with the last replayed id. Heartbeats ping the streams and end those whose key check
 * fails.
 */
#include "chat/bots/registry.hpp"

#include <gtest/gtest.h>

#include "chat/bots/payload.hpp"
#include "http/stream.hpp"

namespace qv::chat::bots::registry_test {
namespace {

const std::string kBot = "deploy@bots.quorvane.invalid";

// The stream's own queue is 8 places larger than the event bound, so a refusal at 64 events comes
// from the registry and not from a full stream.
std::shared_ptr<http::Stream> openStream(BotStreamRegistry& reg, KeyCheck check = {}) {
    auto s = std::make_shared<http::Stream>(kBotStreamQueue + 8);
    reg.registerBotStream(kBot, s, std::move(check));
    return s;
}

TEST(BotStreamRegistry, SixtyFourUnreadEventsFitAndTheNextIsRefused) {
    BotStreamRegistry reg;
    BotWebhookPayload p;
    EXPECT_FALSE(reg.pushBotEvent(kBot, p));  // no stream
    auto s = openStream(reg);
    for (size_t i = 0; i < kBotStreamQueue; ++i) ASSERT_TRUE(reg.pushBotEvent(kBot, p)) << i;
    EXPECT_FALSE(reg.pushBotEvent(kBot, p));
    bool closing = false;
    // Taking the frames frees their places, so the next push is accepted again.
    EXPECT_EQ(s->takeFrames(closing).size(), kBotStreamQueue);  // the reader caught up
    EXPECT_TRUE(reg.pushBotEvent(kBot, p));
}

TEST(BotStreamRegistry, ANewerStreamClosesTheOlderWhichCannotUnregisterIt) {
    BotStreamRegistry reg;
    auto first = openStream(reg);
    auto second = openStream(reg);
    EXPECT_FALSE(first->isOpen());
    EXPECT_TRUE(second->isOpen());
    // The handler of the replaced stream may unregister late. Unregistering compares the stream as
    // well as the bot, or this call would cut off the newer connection.
    reg.unregisterBotStream(kBot, first);
    EXPECT_TRUE(reg.HasBotStream(kBot));
    EXPECT_TRUE(reg.pushBotEvent(kBot, BotWebhookPayload{}));
    reg.unregisterBotStream(kBot, second);
    EXPECT_FALSE(reg.HasBotStream(kBot));
}

TEST(BotStreamRegistry, ClosingForADeletedBotEndsTheStreamAndRefusesEvents) {
    BotStreamRegistry reg;
    auto s = openStream(reg);
    reg.closeBotStream(kBot);
    EXPECT_FALSE(s->isOpen());
    EXPECT_FALSE(reg.HasBotStream(kBot));
    EXPECT_FALSE(reg.pushBotEvent(kBot, BotWebhookPayload{}));
}

TEST(BotStreamRegistry, AHeldStreamKeepsLiveEventsBehindWhatIsWrittenFirst) {
    BotStreamRegistry reg;
    auto s = std::make_shared<http::Stream>(kBotStreamQueue + 8);
    // While held, pushed events are accepted but kept aside from the stream's queue.
    reg.registerBotStream(kBot, s, {}, /*held=*/true);
    BotWebhookPayload live;
    live.MessageID = 9;
    EXPECT_TRUE(reg.pushBotEvent(kBot, live));
    // Written straight to the stream, past the registry, so it takes its place ahead of the held
    // event that was pushed earlier.
    ASSERT_EQ(s->push("replayed\n\n"), http::Stream::Push::Queued);
    // Moves the held events into the queue, behind the replayed frame.
    reg.release(kBot, s);
    bool closing = false;
    auto frames = s->takeFrames(closing);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "replayed\n\n");
    EXPECT_NE(frames[1].find("\"message_id\":9"), std::string::npos);
}

// A message sent just before the stream opened reaches it twice otherwise: once by the replay and
// once by its own notification, held or late.
TEST(BotStreamRegistry, EventsTheReplayCoveredAreNotSentAgain) {
    BotStreamRegistry reg;
    auto s = std::make_shared<http::Stream>(kBotStreamQueue + 8);
    reg.registerBotStream(kBot, s, {}, /*held=*/true);
    BotWebhookPayload replayed, newer;
    replayed.MessageID = 3;
    newer.MessageID = 4;
    EXPECT_TRUE(reg.pushBotEvent(kBot, replayed));  // held
    EXPECT_TRUE(reg.pushBotEvent(kBot, newer));
    ASSERT_EQ(s->push("replay of 3\n\n"), http::Stream::Push::Queued);
    // Held events with ids up to 3 are dropped on release and 4 goes out. The mark stays in force
    // afterwards for events that arrive late.
    reg.release(kBot, s, /*replayedUpTo=*/3);
    // Reports success although nothing is queued: the bot has this message already, and a refusal
    // would tell the caller that it was not delivered.
    EXPECT_TRUE(reg.pushBotEvent(kBot, replayed));  // late, and already delivered
    bool closing = false;
    auto frames = s->takeFrames(closing);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "replay of 3\n\n");
    EXPECT_NE(frames[1].find("\"message_id\":4"), std::string::npos);
}

TEST(BotStreamRegistry, HeartbeatPingsAndEndsStreamsWhoseKeyNoLongerStands) {
    BotStreamRegistry reg;
    bool keyValid = true;
    // The check reads the flag by reference, so changing the flag later acts like revoking the key
    // of an open stream.
    auto s = openStream(reg, [&] { return keyValid; });
    reg.heartbeat(1700000000);
    bool closing = false;
    EXPECT_EQ(s->takeFrames(closing), std::vector<std::string>{":ping 1700000000\n\n"});
    // A ping is not an event: it never takes one of the 64 places.
    for (size_t i = 0; i < kBotStreamQueue; ++i) ASSERT_TRUE(reg.pushBotEvent(kBot, BotWebhookPayload{}));
    reg.heartbeat(1700000015);
    // 64 events and the second ping; the first ping was already taken.
    EXPECT_EQ(s->queued(), kBotStreamQueue + 1);
    keyValid = false;
    // The check runs at the heartbeat, so a stream whose key has lapsed lives on until the next
    // one.
    reg.heartbeat(1700000030);
    EXPECT_FALSE(s->isOpen());
    EXPECT_FALSE(reg.HasBotStream(kBot));
}

}  // namespace
}  // namespace qv::chat::bots::registry_test
