/*
 * Pins the exact JSON that bots receive and the event-stream frame that wraps it. One message is
 * first encoded as a thread root, then changed into a reply with a mention and a fractional
 * timestamp and framed. The text is compared byte for byte, so member order and escaping are part
 * of the contract.
 */
#include "chat/bots/payload.hpp"

#include <gtest/gtest.h>

#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"

namespace qv::chat::bots::payload_test {
namespace {

TEST(BotPayload, MembersInOrderWithNullMentionsAndTheContextAddress) {
    store::ChatMessage m;
    m.ID = 42;
    m.ConversationID = 7;
    m.SenderEmail = "anna@example.test";
    m.BodyMD = "hi <b>&";
    m.CreatedAt = Time(std::chrono::seconds(1700000000));
    store::ChatConversation c;
    c.ID = 7;
    c.Name = "general";
    // With no thread root set, the message's own id 42 stands as root, both in thread_root_id and
    // in the context address. An empty mention list is written as null, not as [].
    const auto p = makePayload(m, c, {});
    EXPECT_EQ(encodePayload(p),
              R"({"event":"chat.message","message_id":42,"conversation_id":7,"conversation_name":"general",)"
              R"("thread_root_id":42,"sender":{"email":"anna@example.test","kind":"human"},)"
              R"("body_md":"hi \u003cb\u003e\u0026","mentions":null,"reply_count":0,)"
              R"("created_at":"2023-11-14T22:13:20Z",)"
              R"("context_api":"/api/chat/messages?conversation_id=7\u0026thread_id=42"})");
    m.ThreadRootID = 40;
    // 250000 microseconds come out as .25, with trailing zeros dropped; a whole second has no
    // fraction at all.
    m.CreatedAt += std::chrono::microseconds(250000);
    const auto reply = makePayload(m, c, {"deploy"});
    const std::string frame = eventFrame(reply);
    // A reverse search from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(frame.rfind("event: chat_event\ndata: {", 0), 0u);
    EXPECT_NE(frame.find(R"("thread_root_id":40)"), std::string::npos);
    EXPECT_NE(frame.find(R"("mentions":["deploy"])"), std::string::npos);
    EXPECT_NE(frame.find(R"("created_at":"2023-11-14T22:13:20.25Z")"), std::string::npos);
    EXPECT_EQ(frame.substr(frame.size() - 2), "\n\n");
    EXPECT_EQ(frame.find('\n'), std::string("event: chat_event").size());
}

}  // namespace
}  // namespace qv::chat::bots::payload_test
