// The chat API as users meet it, through the real executable: channels, first reads that
// join, messages and replies reaching every participant's event stream, read and typing
// notices reaching only whom they should, the role rules, removals, and direct conversations
// with their rules. The first account to sign in is the site administrator.
#include <set>
#include <thread>

#include "chat_core_fixture.hpp"

namespace qv::desktop::coretest::chat_core_test {
namespace {

// Sends chat requests as the fixture's three accounts and compares the status, body and error text
// of the replies, and in places the events that reach an account's stream. Each test starts its
// own core through the fixture, makes a conversation and carries its id into the later calls.
// nextChatEvent takes chat events off a stream in order, so an expected type also shows that no
// other chat event came before it. Removing or reordering one of these reads therefore shifts the
// checks that follow on the same stream.
TEST_F(ChatCore, MessagesRepliesReadsAndTypingReachTheRightStreams) {
    auto adminEvents = stream(admin);
    auto bobEvents = stream(bob);

    auto [created, channel] = call(admin, "POST", "/api/chat/channels/create", {{"name", "Q3 Planning!"}});
    ASSERT_EQ(created, 200) << channel.dump();
    EXPECT_EQ(channel["slug"], "q3-planning");
    const int64_t conv = channel["id"];

    // Bob's first read joins him as a member.
    auto [read, page] = call(bob, "GET", "/api/chat/messages?conversation_id=" + std::to_string(conv));
    ASSERT_EQ(read, 200) << page.dump();
    // A conversation without messages answers with null, not an empty array.
    EXPECT_TRUE(page["messages"].is_null());
    auto [_, members] = call(bob, "GET", "/api/chat/members?conversation_id=" + std::to_string(conv));
    EXPECT_EQ(members["my_role"], "member") << members.dump();

    // The outer spaces are there to be trimmed: body_md comes back without them but with its
    // asterisks, and body_html carries the rendered form.
    auto [sent, root] = send(admin, conv, "  **Kick-off** at ten  ");
    ASSERT_EQ(sent, 200) << root.dump();
    EXPECT_EQ(root["body_md"], "**Kick-off** at ten");
    EXPECT_EQ(root["body_html"], "<p><strong>Kick-off</strong> at ten</p>\n");
    // Creating the channel and Bob's joining must leave no chat event on his stream, since
    // nextChatEvent would return a chat_conversation just as readily.
    auto [type, ev] = nextChatEvent(*bobEvents);
    ASSERT_EQ(type, "chat_message") << coreLog();
    EXPECT_EQ(ev["conv_name"], "Q3 Planning!");
    EXPECT_EQ(ev["kind"], "channel");
    EXPECT_EQ(ev["preview"], "**Kick-off** at ten");
    EXPECT_EQ(ev["message"]["id"], root["id"]);
    EXPECT_EQ(nextChatEvent(*adminEvents).first, "chat_message");  // the sender's other clients

    auto [replied, reply] = send(bob, conv, "count me in", root["id"].get<int64_t>());
    ASSERT_EQ(replied, 200) << reply.dump();
    // The admin's own copy of the root message was read above, so the next chat event here is
    // Bob's reply.
    auto [rtype, rev] = nextChatEvent(*adminEvents);
    ASSERT_EQ(rtype, "chat_message");
    EXPECT_EQ(rev["reply_count"], 1);  // the reply counts itself
    EXPECT_EQ(rev["thread_root_id"], root["id"]);
    // The count stands beside the message in the event, not inside it.
    EXPECT_FALSE(rev["message"].contains("reply_count"));
    EXPECT_EQ(nextChatEvent(*bobEvents).first, "chat_message");

    // The read reaches only the reader, typing only the others: the admin's next chat event is
    // the message sent after both.
    auto [marked, counts] = call(bob, "POST", "/api/chat/read", {{"conversation_id", conv}, {"msg_id", reply["id"]}});
    ASSERT_EQ(marked, 200) << counts.dump();
    // "ok" is a string and "unread" a number; JSON comparison keeps the two apart, so a numeric 1
    // would not match here.
    EXPECT_EQ(counts["ok"], "1");
    EXPECT_EQ(counts["unread"], 0);
    EXPECT_EQ(nextChatEvent(*bobEvents).first, "chat_read");
    ASSERT_EQ(call(admin, "POST", "/api/chat/typing", {{"conversation_id", conv}}).first, 200);
    EXPECT_EQ(nextChatEvent(*bobEvents).first, "chat_typing");
    ASSERT_EQ(send(admin, conv, "agenda follows").first, 200);
    EXPECT_EQ(nextChatEvent(*adminEvents).first, "chat_message");

    // The badge and the bootstrap agree.
    auto [c, badge] = call(bob, "GET", "/api/counts");
    auto [b, boot] = call(bob, "GET", "/api/chat/bootstrap");
    ASSERT_EQ(b, 200) << boot.dump();
    int64_t sum = 0;
    for (const auto& conversation : boot["conversations"]) sum += conversation["unread"].get<int64_t>();
    // Bob's read mark stands at his own reply, which leaves "agenda follows" as his one unread
    // message. Summing over all his conversations gives the figure that the badge has to equal.
    EXPECT_EQ(sum, 1);
    EXPECT_EQ(badge["chat_unread"], sum) << badge.dump();
    // The admin created the channel and Bob joined by reading; Cara never opened it and is not
    // counted.
    EXPECT_EQ(boot["conversations"][0]["participants"].size(), 2u);
}

TEST_F(ChatCore, RolesDecideWhoPostsAndWhoReplies) {
    // Bob creates the channel and so holds the owner's role, which lets him invite, change roles
    // and remove below.
    const int64_t conv = createChannel(bob, "Roles");
    auto [s, root] = send(bob, conv, "root");
    ASSERT_EQ(s, 200);
    const int64_t rootID = root["id"];
    ASSERT_EQ(call(bob, "POST", "/api/chat/channels/invite",
                   {{"conversation_id", conv}, {"emails", {cara.user.address}}, {"role", "member"}})
                  .first,
              200);
    // The admin gets the weakest role on purpose: the 200s in the table's last row can then come
    // only from being site administrator.
    ASSERT_EQ(call(bob, "POST", "/api/chat/channels/invite",
                   {{"conversation_id", conv}, {"emails", {admin.user.address}}, {"role", "view"}})
                  .first,
              200);
    constexpr const char* kReplyOnly = "reply-only members cannot post new messages in this channel";
    constexpr const char* kViewOnly = "view-only members cannot reply in this channel";
    // The error texts are compared only when the expected status is not 200, so the empty strings
    // are never looked at. A view-only member gets the reply-only text for a new message and a
    // text of its own for a reply.
    struct Case {
        const char* role;  // cara's role; "owner": bob himself; "site admin": the admin with view
        int topStatus;
        const char* topError;
        int replyStatus;
        const char* replyError;
    } cases[] = {
        {"owner", 200, "", 200, ""},
        {"admin", 200, "", 200, ""},
        {"member", 200, "", 200, ""},
        {"reply", 403, kReplyOnly, 200, ""},
        {"view", 403, kReplyOnly, 403, kViewOnly},
        {"site admin", 200, "", 200, ""},
    };
    for (const auto& c : cases) {
        const std::string role = c.role;
        // All three choices are fixture members, so who refers to the member itself and the
        // address comparison below picks out Cara.
        const Account& who = role == "owner" ? bob : role == "site admin" ? admin : cara;
        if (&who == &cara) {
            auto [st, body] = call(bob, "POST", "/api/chat/channels/set-role",
                                   {{"conversation_id", conv}, {"target", cara.user.address}, {"role", role}});
            ASSERT_EQ(st, 200) << body.dump();
        }
        auto [top, topBody] = send(who, conv, "top as " + role);
        EXPECT_EQ(top, c.topStatus) << role << topBody.dump();
        if (c.topStatus != 200) {
            EXPECT_EQ(topBody["error"], c.topError) << role;
        }
        // Replies go to Bob's first message, so this check doesn't depend on whether the top-level
        // post just before was accepted.
        auto [rep, repBody] = send(who, conv, "reply as " + role, rootID);
        EXPECT_EQ(rep, c.replyStatus) << role << repBody.dump();
        if (c.replyStatus != 200) {
            EXPECT_EQ(repBody["error"], c.replyError) << role;
        }
    }

    // A removal tells the removed member.
    auto caraEvents = stream(cara);
    // The upper-case address has to match the member stored under the normal spelling.
    ASSERT_EQ(call(bob, "POST", "/api/chat/channels/remove",
                   {{"conversation_id", conv}, {"target", text::toUpperASCII(cara.user.address)}})
                  .first,
              200);
    auto [type, data] = nextChatEvent(*caraEvents);
    EXPECT_EQ(type, "chat_conversation");
    EXPECT_EQ(data["action"], "members_changed");
    EXPECT_EQ(data["conversation_id"], conv);
    auto [after, body] = send(cara, conv, "still here?");
    EXPECT_EQ(after, 403);
    // Her last role was "view", yet the text is not the view-only one: the membership is gone, not
    // just lowered.
    EXPECT_EQ(body["error"], "not a participant");
}

TEST_F(ChatCore, DirectConversationsFollowTheirRules) {
    // Spaces around the address and upper case must not matter, and the request is approved
    // without a step by the administrator.
    auto [st, dm] =
        call(bob, "POST", "/api/chat/dm/request", {{"target", "  " + text::toUpperASCII(cara.user.address) + " "}});
    ASSERT_EQ(st, 200) << dm.dump();
    EXPECT_EQ(dm["status"], "approved");
    const int64_t conv = dm["conversation_id"];
    // In upper case, so a plain string comparison with Bob's own address would let this request
    // through.
    auto [self, selfBody] =
        call(bob, "POST", "/api/chat/dm/request", {{"target", text::toUpperASCII(bob.user.address)}});
    EXPECT_EQ(self, 400);
    EXPECT_EQ(selfBody["error"], "cannot DM yourself");
    auto [none, noneBody] = call(bob, "POST", "/api/chat/dm/request", {{"target", "nobody@example.invalid"}});
    EXPECT_EQ(none, 404);
    // Asked from the other side, the pair leads to the same conversation.
    EXPECT_EQ(call(cara, "POST", "/api/chat/dm/request", {{"target", bob.user.address}}).second["conversation_id"],
              conv);

    // Revoked by the administrator: refused on request and on send; approved again: the same
    // conversation.
    auto [notAdmin, _] = call(bob, "GET", "/api/chat/dm/rules");
    EXPECT_EQ(notAdmin, 403);
    auto [r, rules] = call(admin, "GET", "/api/chat/dm/rules?status=approved");
    ASSERT_EQ(r, 200) << rules.dump();
    // One rule serves both directions, and neither the refused request to himself nor the one to
    // an unknown address left an approved rule.
    ASSERT_EQ(rules["rules"].size(), 1u);
    const int64_t rule = rules["rules"][0]["id"];
    ASSERT_EQ(call(admin, "POST", "/api/chat/dm/decide", {{"rule_id", rule}, {"action", "revoked"}}).first, 200);
    // Both calls finish before the loop body first runs. Between them they cover both participants
    // and both ways in, a new request and a message to the existing conversation.
    for (const auto& [status, body] :
         {call(bob, "POST", "/api/chat/dm/request", {{"target", cara.user.address}}), send(cara, conv, "hello?")}) {
        EXPECT_EQ(status, 403);
        EXPECT_EQ(body["error"], "an administrator has blocked this DM");
    }
    // Actions are matched with their case, unlike addresses, so the capital letter makes this one
    // invalid.
    EXPECT_EQ(call(admin, "POST", "/api/chat/dm/decide", {{"rule_id", rule}, {"action", "Approved"}}).first, 400);
    ASSERT_EQ(call(admin, "POST", "/api/chat/dm/decide", {{"rule_id", rule}, {"action", "approved"}}).first, 200);
    EXPECT_EQ(call(bob, "POST", "/api/chat/dm/request", {{"target", cara.user.address}}).second["conversation_id"],
              conv);
    EXPECT_EQ(send(cara, conv, "hello again").first, 200);

    // Twenty simultaneous first requests of one pair give one conversation.
    std::vector<int64_t> ids(20);
    {
        // The enclosing block matters: leaving it destroys the jthreads, which joins them, so ids
        // is complete before it is read.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < ids.size(); ++i)
            threads.emplace_back([&, i] {
                // Even threads ask from Bob to the admin and odd ones the other way, ten each, so
                // the two directions race as well.
                const Account& from = i % 2 ? admin : bob;
                const Account& to = i % 2 ? bob : admin;
                auto [status, body] = call(from, "POST", "/api/chat/dm/request", {{"target", to.user.address}});
                // A failure is kept as its negated status, such as -500, which can't be taken for
                // a conversation id.
                ids[i] = status == 200 ? body["conversation_id"].get<int64_t>() : -status;
            });
    }
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
    // Needed beside the set's size: twenty equal failures would also leave just one value.
    EXPECT_GT(ids[0], 0);

    // Search finds only joined conversations' messages, its text taken literally.
    const int64_t open = createChannel(admin, "Open");
    ASSERT_EQ(send(admin, open, "50% off").first, 200);
    ASSERT_EQ(send(cara, conv, "500 off and 50% off").first, 200);
    // "%25" is an encoded percent sign, so the text searched for is "50%". Cara's message in the
    // direct conversation contains it.
    auto [found, results] = call(bob, "GET", "/api/chat/search?q=50%25");
    ASSERT_EQ(found, 200);
    ASSERT_EQ(results["results"].size(), 1u) << results.dump();
    EXPECT_EQ(results["results"][0]["conversation_id"], conv);
    // No match gives null, as with the messages of an empty channel.
    EXPECT_TRUE(call(bob, "GET", "/api/chat/search?q=zzz").second["results"].is_null());
}

TEST_F(ChatCore, OversizedMarkdownAndBodiesAreRefused) {
    const int64_t conv = createChannel(admin, "Big");
    // The limit itself is allowed: 32 * 1024 = 32768 characters pass below, one more is refused
    // here.
    auto [st, body] = send(admin, conv, std::string(32 * 1024 + 1, 'a'));
    EXPECT_EQ(st, 413);
    EXPECT_EQ(body["error"], "message too long (max 32KB)");
    EXPECT_EQ(send(admin, conv, std::string(32 * 1024, 'a')).first, 200);
    // Far above the message limit; only the status is compared, not which limit gave the answer.
    EXPECT_EQ(send(admin, conv, std::string(300 * 1024, 'a')).first, 413);
    // Dumped with its quotes, this is valid JSON but a string, so it is the type that gets refused
    // and not the syntax.
    auto [bad, badBody] = call(admin, "POST", "/api/chat/messages/send", "not an object");
    EXPECT_EQ(bad, 400);
    EXPECT_EQ(call(admin, "GET", "/api/chat/messages/send").first, 405);
    EXPECT_EQ(call(admin, "GET", "/api/chat/invite-users?conversation_id=" + std::to_string(conv)).first, 200);
}

}  // namespace
}  // namespace qv::desktop::coretest::chat_core_test
