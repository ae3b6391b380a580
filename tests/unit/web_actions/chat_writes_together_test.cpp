// Chat requests with more than one write store all of them or none, on the store of this run:
// with a table one of the later writes needs taken away, each answers 500 with its text and
// leaves the store as it was (no read mark moved alone, no bot without its key, no membership
// without its subscription, no bot whose keys are gone); with the table back, the same request
// succeeds and stores everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/api_keys.hpp"
#include "auth/context.hpp"
#include "chat/bots/registry.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/accounts.hpp"
#include "store/chat/bots.hpp"
#include "store/chat/conversations.hpp"
#include "store/chat/messages.hpp"
#include "unit/store/engine_store.hpp"
#include "unit/web_actions/table_rows.hpp"
#include "web/chat/chat_handler.hpp"
#include "web/reply.hpp"

namespace qv::web::actiontest::chat_writes_together_test {
namespace {

// Sends four chat requests through ChatHandler, each first with one table taken away and then
// again with the table back. SetUp stores a conversation, a thread and a bot with its key and
// subscription, and run() builds the request for a case from those ids. The test compares
// snapshots of the tables concerned: equal after the refusal, different after the retry. The row
// counts at the end depend on what SetUp stored, so a change there changes them too.
constexpr const char* kAdmin = "ada@example.test";

// A new value needs a branch in run(), one in the checks at the end of the test and a row in
// kCases.
enum class Action { ReadWithThread, CreateBot, InviteBot, DeleteBot };

struct Case {
    const char* name;
    Action action;
    const char* missing;   // the table a later write needs
    const char* failText;  // the answer's error
    // On MariaDB, when an earlier write of the request already reads the missing table.
    const char* failTextMariaDB = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ChatWritesTogetherTest : public storetest::EngineStoreTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(store::CreateUser(db(), kAdmin, "", "x", true).ok());
        ChatDeps deps;
        deps.store = handle();
        auto bots = std::make_shared<ChatBotDeps>();
        bots->streams = std::make_shared<chat::bots::BotStreamRegistry>();
        deps.bots = bots;
        chat = std::make_unique<ChatHandler>(std::move(deps));

        auto channel = store::CreateChatChannel(db(), "general", "general", "", false, kAdmin);
        ASSERT_TRUE(channel.ok()) << channel.error().message;
        conv = *channel;
        store::ChatMessage root;
        root.ConversationID = conv;
        root.SenderEmail = kAdmin;
        root.SenderKind = "human";
        root.BodyMD = root.BodyHTML = "root";
        auto rootID = store::InsertChatMessage(db(), root);
        ASSERT_TRUE(rootID.ok()) << rootID.error().message;
        // Copied from the root, so sender and conversation match; setting ThreadRootID is what
        // makes it a thread reply.
        store::ChatMessage reply = root;
        reply.ThreadRootID = *rootID;
        auto replyID = store::InsertChatMessage(db(), reply);
        ASSERT_TRUE(replyID.ok()) << replyID.error().message;
        rootMsg = *rootID;
        replyMsg = *replyID;
        // A bot that is there before the case, with its key, for the invitation and the deletion.
        auto bot = store::CreateChatBot(db(), "Helper", "", "secret", kAdmin);
        ASSERT_TRUE(bot.ok()) << bot.error().message;
        botEmail = bot->Email;
        ASSERT_TRUE(auth::CreateAPIKey(db(), botEmail, "chat-bot Helper").ok());
        // After this line Helper accounts for one row each in chat_bots, api_keys and
        // chat_bot_subscriptions, the base for the counts in the test.
        ASSERT_TRUE(store::SetChatBotSubscription(db(), botEmail, conv, true).ok());
    }

    // Builds the request afresh from the fixture's ids on each call, so the refused request and
    // the retry carry the same body. The handler method is called directly, so the path in the
    // request chooses nothing.
    http::ResponseWriter run(Action a) {
        std::function<Result<Reply>(http::Request&)> handler;
        nlohmann::json body;
        switch (a) {
            case Action::ReadWithThread:
                body = {{"conversation_id", conv},
                        {"msg_id", rootMsg},
                        {"thread_root_id", rootMsg},
                        {"thread_msg_id", replyMsg}};
                handler = [this](http::Request& r) { return chat->Read(r); };
                break;
            case Action::CreateBot:
                body = {{"name", "Deploy"}, {"invite_conversation_id", conv}};
                handler = [this](http::Request& r) { return chat->ChatBotsCreate(r); };
                break;
            case Action::InviteBot:
                body = {{"bot_email", botEmail}, {"conversation_id", conv}, {"mention_only", false}};
                handler = [this](http::Request& r) { return chat->ChatBotInvite(r); };
                break;
            case Action::DeleteBot:
                body = {{"bot_email", botEmail}};
                handler = [this](http::Request& r) { return chat->ChatBotDelete(r); };
                break;
        }
        http::Request r = http::Request::make("POST", "/api/chat/x");
        r.headers.set("Content-Type", "application/json");
        r.body = http::Body::fromString(body.dump());
        auth::setCaller(r, kAdmin, kAdmin, true);
        http::ResponseWriter w;
        // Turns the handler's Result into a written response, so a failure can be checked by its
        // status and body as a client would see it.
        adaptReplyHandler(handler)(r, w);
        return w;
    }

    // Must list each table a case takes away or counts; a partial write to a table left out here
    // would go unnoticed.
    std::vector<std::string> snapshot() {
        return tableRows(db(), {"chat_participants", "chat_thread_reads", "chat_bots", "chat_users", "api_keys",
                                "chat_bot_subscriptions"});
    }

    std::unique_ptr<ChatHandler> chat;
    int64_t conv = 0, rootMsg = 0, replyMsg = 0;
    std::string botEmail;
};

TEST_P(ChatWritesTogetherTest, AFailedLaterWriteStoresNothingAndTheRetryStoresAll) {
    const Case& c = GetParam();
    const std::vector<std::string> before = snapshot();
    // Optional so that the response can be filled inside the block and still be read after the
    // table is back.
    std::optional<http::ResponseWriter> refused;
    {
        // The table is gone only while this object lives. The block has to end before snapshot()
        // runs again, since snapshot() reads the missing table too.
        TableTakenAway away(db(), c.missing);
        refused = run(c.action);
    }
    EXPECT_EQ(refused->status(), 500);
    // A case without its own MariaDB text has null there and falls back to failText.
    // ThreadMarkRefused, for example, expects "failed" on MariaDB and "thread read failed"
    // elsewhere, while BotKeyRefused expects "key mint failed" on both.
    const char* failText = onMariaDB() && c.failTextMariaDB ? c.failTextMariaDB : c.failText;
    // Parsing with exceptions off turns a malformed body into a discarded value, which fails the
    // comparison instead of throwing out of the test.
    EXPECT_EQ(nlohmann::json::parse(refused->body(), nullptr, false), nlohmann::json({{"error", failText}}));
    EXPECT_EQ(snapshot(), before) << "a failure answer left part of the request stored";

    auto done = run(c.action);
    EXPECT_EQ(done.status(), 200) << done.body();
    const std::vector<std::string> after = snapshot();
    EXPECT_NE(after, before);
    // Counts the rows of one table by the table name that starts each row's text; the colon in the
    // prefix marks where the name ends.
    auto count = [&](std::string_view prefix) {
        return std::count_if(after.begin(), after.end(),
                             [&](const std::string& row) { return row.starts_with(prefix); });
    };
    switch (c.action) {
        case Action::ReadWithThread:
            EXPECT_EQ(count("chat_thread_reads:"), 1);
            break;
        case Action::CreateBot:
            // Helper from SetUp plus the new Deploy bot make 2, and likewise 2 keys and 2
            // subscriptions.
            EXPECT_EQ(count("chat_bots:"), 2);
            EXPECT_EQ(count("api_keys:"), 2);
            EXPECT_EQ(count("chat_bot_subscriptions:"), 2);
            break;
        case Action::InviteBot:
            // Helper was subscribed to this conversation in SetUp, so the invitation must alter
            // that row and not add a second. The inequality check above is what demands a change.
            EXPECT_EQ(count("chat_bot_subscriptions:"), 1);
            break;
        case Action::DeleteBot:
            // Helper was the only bot, so none is left.
            EXPECT_EQ(count("chat_bots:"), 0);
            break;
    }
}

const Case kCases[] = {
    {"ThreadMarkRefused", Action::ReadWithThread, "chat_thread_reads", "thread read failed", "failed"},
    {"BotKeyRefused", Action::CreateBot, "api_keys", "key mint failed"},
    {"BotSubscriptionRefused", Action::InviteBot, "chat_bot_subscriptions", "subscription failed"},
    {"BotRemovalRefused", Action::DeleteBot, "chat_bot_subscriptions", "failed"},
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Requests, ChatWritesTogetherTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::web::actiontest::chat_writes_together_test
