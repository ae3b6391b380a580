// Bots through the real executable: administration (addresses, names, the secret shown once),
// the bot API with its keys (a person's key, a deleted bot's key), uploads, the bot event
// stream (replay, replacement, deletion) and streaming drafts seen on a person's stream.
#include <algorithm>
#include <functional>
#include <set>

#include "chat_core_fixture.hpp"

namespace qv::desktop::coretest::chat_bots_test {
namespace {

// Drives the bot routes of the core over HTTP from both sides: an administrator's cookie creates,
// renames and deletes bots, and the API key from the creation reply then acts for the bot.
// Messages and drafts sent with the key are followed on a person's event stream, and messages sent
// by people on the bot's own stream. A stream has to be open before the event it should show, and
// events are read in order, so a test that leaves one unread shifts every later comparison on that
// stream.
class ChatBots : public ChatCore {
protected:
    // Filled from the creation reply, the one place where the tests get the webhook secret; the
    // later bot list must not contain it.
    struct Bot {
        std::string email, key, secret;
        int64_t id = 0;
    };
    // With `invite` 0 the bot starts in no conversation, so a test that lets it post passes the
    // conversation here. A failed creation is recorded and gives empty fields, since a helper with
    // a return value cannot use ASSERT.
    Bot createBot(const std::string& name, int64_t invite = 0, bool mentionOnly = false) {
        auto [status, body] = call(admin, "POST", "/api/chat/admin/bots/create",
                                   {{"name", name}, {"invite_conversation_id", invite}, {"mention_only", mentionOnly}});
        EXPECT_EQ(status, 200) << body.dump();
        return Bot{body.value("bot_email", ""), body.value("api_key", ""), body.value("webhook_secret", ""),
                   body.value("id", int64_t{0})};
    }
    // No cookie is sent, so the key alone says who is calling.
    Headers keyHeaders(const std::string& key) const {
        return {{"X-Core-Token", token_}, {"X-API-Key", key}, {"Content-Type", "application/json"}};
    }
    // A null body is sent as an empty one, not as the text "null". A reply that is not JSON comes
    // back as a discarded value instead of throwing.
    std::pair<int, json> botCall(const std::string& key, std::string_view method, const std::string& target,
                                 const json& body = nullptr) {
        auto r = qv::testing::fetch(port_, method, target, keyHeaders(key), body.is_null() ? "" : body.dump());
        return {r.status, json::parse(r.body, nullptr, false)};
    }
    // The query is appended unchanged and must start with a question mark.
    std::unique_ptr<eventstest::SseClient> botStream(const std::string& key, const std::string& query = "") {
        return std::make_unique<eventstest::SseClient>(port_, "/api/chat/bot/events" + query, keyHeaders(key));
    }
    // The message ids of the next chat_event frames until `n` arrived or the stream went quiet.
    static std::vector<int64_t> eventIds(eventstest::SseClient& s, size_t n) {
        std::vector<int64_t> ids;
        // When the stream goes quiet, the list stays shorter than `n`, so a missing event fails
        // the caller's comparison instead of hanging the test.
        while (ids.size() < n) {
            auto f = s.next();
            if (!f) break;
            // Other frames, such as the greeting, are skipped and do not count towards `n`.
            if (f->rfind("event: chat_event\ndata: ", 0) != 0) continue;
            // 24 is the length of the prefix tested above: 17 for the event line, 1 for the line
            // break and 6 for "data: ". What follows is the JSON.
            auto j = json::parse(f->substr(24), nullptr, false);
            ids.push_back(j.value("message_id", int64_t{0}));
        }
        return ids;
    }
};

TEST_F(ChatBots, CreationNamesAddressesAndShowsTheSecretOnce) {
    const auto build = createBot("Build Bot");
    EXPECT_EQ(build.email, "build@bots.quorvane.invalid");
    EXPECT_EQ(build.key.rfind("qvl_", 0), 0u);
    EXPECT_EQ(build.secret.size(), 48u);
    // The address comes from the first word of the name in lower case. "Build Bot" already holds
    // `build`, so the second bot gets `build2`.
    EXPECT_EQ(createBot("build watcher").email, "build2@bots.quorvane.invalid");

    auto [status, list] = call(admin, "GET", "/api/chat/admin/bots");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(list["bots"].size(), 2u);
    EXPECT_EQ(list["bots"][0]["email"], build.email);
    EXPECT_EQ(list["bots"][0]["webhook_url"], "");
    EXPECT_TRUE(list["bots"][0]["channels"].empty());
    // Searching the whole reply as text finds the secret under any member name, which the check
    // for a `secret` member alone would not.
    EXPECT_EQ(list.dump().find(build.secret), std::string::npos);
    EXPECT_FALSE(list["bots"][0].contains("secret"));

    // Only administrators.
    EXPECT_EQ(call(bob, "GET", "/api/chat/admin/bots").first, 403);
    EXPECT_EQ(call(bob, "POST", "/api/chat/admin/bots/create", {{"name", "x"}}).second["error"], "admin only");
}

TEST_F(ChatBots, TheBootstrapNamesBotsAndKeepsItsMemberOrder) {
    // The markup characters in this name and the bot's must come back unchanged after parsing,
    // though the raw reply has no `<` in it.
    const int64_t conv = createChannel(admin, "Ops <room> & co");
    const auto deploy = createBot("Deploy <bot>", conv);
    // Fetched raw because parsing would hide both the escapes and the final line break.
    auto raw = qv::testing::fetch(port_, "GET", "/api/chat/bootstrap", headers(admin));
    ASSERT_EQ(raw.status, 200) << raw.body;
    EXPECT_EQ(raw.body.back(), '\n');
    EXPECT_EQ(raw.body.find('<'), std::string::npos);  // written as \u003c, as every reply
    // The ordered type keeps members as they were written; the usual nlohmann::json sorts them by
    // name, and the order checks would then say nothing.
    const auto boot = nlohmann::ordered_json::parse(raw.body);
    EXPECT_EQ(boot.begin().key(), "email");
    // Points into `boot`, so it is valid only while `boot` lives unchanged.
    const nlohmann::ordered_json* entry = nullptr;
    for (const auto& c : boot["conversations"])
        if (c["id"] == conv) entry = &c;
    ASSERT_NE(entry, nullptr) << raw.body.substr(0, 500);
    std::vector<std::string> keys;
    for (const auto& field : entry->items()) keys.push_back(field.key());
    // The list is exact: a member that is added, dropped or moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "slug", "topic", "is_private", "created_by",
                                              "created_at", "is_member", "unread", "last_msg_id", "my_role",
                                              "can_manage_members", "participants"}));
    EXPECT_EQ((*entry)["name"], "Ops <room> & co");
    EXPECT_EQ((*entry)["can_manage_members"], true);
    ASSERT_EQ((*entry)["participants"].size(), 2u) << entry->dump();
    // Comparing the dumped text checks names, values and order at once, and also that a person has
    // no `display_name` member here.
    EXPECT_EQ((*entry)["participants"][0].dump(),
              nlohmann::ordered_json({{"email", admin.user.address}, {"kind", "human"}, {"role", "owner"}}).dump());
    const auto& bot = (*entry)["participants"][1];
    EXPECT_EQ(bot["email"], deploy.email);
    EXPECT_EQ(bot["kind"], "bot");
    EXPECT_EQ(bot["display_name"], "Deploy <bot>");
    // The last member is the list of allowed upload types, as it stands before any setting changes
    // it.
    EXPECT_EQ(boot.back(), "png,jpg,jpeg,gif,webp,pdf,txt,md,csv,xls,xlsx,doc,docx,ppt,pptx,zip,rar,7z,json,xml");
}

TEST_F(ChatBots, NameLimitsCountBytesAndRenamesRefuseATakenName) {
    // The limit is 64 bytes of UTF-8. The euro sign takes 3 bytes, so 22 of them come to 66 and
    // are refused although they are only 22 characters. A name of spaces alone counts as missing.
    struct Case {
        std::string name;
        int status;
    } cases[] = {
        {std::string(64, 'a'), 200},
        {std::string(65, 'b'), 400},
        {[] {
             std::string s;
             for (int i = 0; i < 22; ++i) s += "\xe2\x82\xac";
             return s;
         }(),
         400},  // 66 bytes
        {"   ", 400},
    };
    for (const auto& c : cases) {
        auto [status, body] = call(admin, "POST", "/api/chat/admin/bots/create", {{"name", c.name}});
        EXPECT_EQ(status, c.status) << c.name.size();
        // A name that is too long and one that is blank get the same error text, so one comparison
        // serves all the refusals.
        if (c.status == 400) {
            EXPECT_EQ(body["error"], "name required (max 64 chars)");
        }
    }
    // The name is fine here, so the refusal can only come from the address not using https.
    auto [http, refused] = call(admin, "POST", "/api/chat/admin/bots/create",
                                {{"name", "Hook"}, {"webhook_url", "http://hooks.example.test/x"}});
    EXPECT_EQ(http, 400);
    EXPECT_EQ(refused["error"], "webhook_url must use https (got \"http\")");

    const auto deploy = createBot("Deploy");
    const auto ops = createBot("Ops");
    auto [taken, body] =
        call(admin, "POST", "/api/chat/admin/bots/rename", {{"bot_email", ops.email}, {"name", "Deploy"}});
    EXPECT_EQ(taken, 409);
    EXPECT_EQ(body["error"], "a bot with that name already exists");
    // A bot may be given the name it already has: the check for a taken name leaves out the bot
    // itself.
    auto [same, ok] =
        call(admin, "POST", "/api/chat/admin/bots/rename", {{"bot_email", deploy.email}, {"name", "Deploy"}});
    EXPECT_EQ(same, 200) << ok.dump();
    auto [renamed, r] =
        call(admin, "POST", "/api/chat/admin/bots/rename", {{"bot_email", ops.email}, {"name", " Release "}});
    EXPECT_EQ(renamed, 200);
    // Spaces around the name are dropped before it is stored, and the reply gives the stored form.
    EXPECT_EQ(r["name"], "Release");
}

TEST_F(ChatBots, FortyNineBotsOfOneWordAndTheFiftiethFails) {
    std::set<std::string> addresses;
    // All the names share the first word, so each bot after the first needs a number in its
    // address.
    for (int i = 1; i <= 49; ++i) addresses.insert(createBot("worker " + std::to_string(i)).email);
    // The set drops repeats, so a size of 49 shows that no two bots got the same address.
    EXPECT_EQ(addresses.size(), 49u);
    auto [status, body] = call(admin, "POST", "/api/chat/admin/bots/create", {{"name", "worker fifty"}});
    // Running out of numbers is answered as a failure of the server, with a general text, and not
    // as a bad name.
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body["error"], "failed");
}

TEST_F(ChatBots, BotKeysActAsTheBotAndPeoplesKeysDoNot) {
    const int64_t conv = createChannel(admin, "releases");
    const auto bot = createBot("Deploy", conv);
    // Opened before the bot sends, so that the message arrives as a live event.
    auto people = stream(admin);

    auto [sent, msg] =
        botCall(bot.key, "POST", "/api/chat/bot/send", {{"conversation_id", conv}, {"body_md", "**shipped**"}});
    ASSERT_EQ(sent, 200) << msg.dump();
    // The sender is the bot and not the administrator who created it.
    EXPECT_EQ(msg["sender_email"], bot.email);
    EXPECT_EQ(msg["sender_kind"], "bot");
    EXPECT_NE(msg["body_html"].get<std::string>().find("<strong>shipped</strong>"), std::string::npos);
    auto ev = nextChatEvent(*people);
    EXPECT_EQ(ev.first, "chat_message");
    // The reply and the event have to speak of the same stored message.
    EXPECT_EQ(ev.second["message"]["id"], msg["id"]);

    auto [read, page] = botCall(bot.key, "GET", "/api/chat/bot/messages?conversation_id=" + std::to_string(conv));
    ASSERT_EQ(read, 200);
    ASSERT_EQ(page["messages"].size(), 1u);

    // Another conversation, a thread of another conversation, a person's key.
    const int64_t other = createChannel(admin, "elsewhere");
    EXPECT_EQ(
        botCall(bot.key, "POST", "/api/chat/bot/send", {{"conversation_id", other}, {"body_md", "x"}}).second["error"],
        "bot not invited to this conversation");
    // 999999 is no message in this conversation, and the send is refused rather than stored
    // outside a thread.
    auto [badRoot, rootErr] = botCall(bot.key, "POST", "/api/chat/bot/send",
                                      {{"conversation_id", conv}, {"body_md", "x"}, {"thread_root_id", 999999}});
    EXPECT_EQ(badRoot, 400);
    EXPECT_EQ(rootErr["error"], "invalid thread_root_id");
    // A key made by a person, to set against the bot's key on the same routes.
    auto personal = qv::testing::fetch(port_, "POST", "/api/api-keys/generate", headers(admin), R"({"name":"script"})");
    const std::string personKey = json::parse(personal.body).value("key", "");
    auto [forbidden, err] =
        botCall(personKey, "POST", "/api/chat/bot/send", {{"conversation_id", conv}, {"body_md", "hi"}});
    EXPECT_EQ(forbidden, 403);
    EXPECT_EQ(err["error"], "not a bot identity");
    // Sending needs a bot, but reading does not: the administrator's key may read the messages of
    // a channel that the administrator created.
    EXPECT_EQ(botCall(personKey, "GET", "/api/chat/bot/messages?conversation_id=" + std::to_string(conv)).first, 200);
    EXPECT_EQ(botCall(personKey, "GET", "/api/chat/bot/events").second["error"], "no bot account for this API key");
}

TEST_F(ChatBots, ADeletedBotsKeyIsRefusedEverywhereAlsoAfterItsNameReturns) {
    const int64_t conv = createChannel(admin, "ops");
    const auto old = createBot("Deploy", conv);
    auto live = botStream(old.key);
    // Waiting for a first frame makes sure that the stream is open before the bot is deleted.
    ASSERT_TRUE(live->next().has_value());  // the greeting
    auto [status, body] = call(admin, "POST", "/api/chat/admin/bots/delete", {{"bot_email", old.email}});
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_TRUE(live->waitClosed(5000));  // its stream ends at once
    const auto fresh = createBot("Deploy", conv);
    // The new bot takes over the freed address, so the checks below show that a key belongs to one
    // bot and not to whoever holds its address.
    EXPECT_EQ(fresh.email, old.email);
    // The other tests read `events` and `messages` with GET. The 401 to a POST shows that the key
    // is judged before anything else about the request.
    for (const char* route : {"/api/chat/bot/send", "/api/chat/bot/upload", "/api/chat/bot/register",
                              "/api/chat/bot/stream", "/api/chat/bot/events", "/api/chat/bot/messages"})
        EXPECT_EQ(botCall(old.key, "POST", route, {{"conversation_id", conv}, {"body_md", "x"}}).first, 401) << route;
    // The new key works in the same conversation, so the refusals above are due to the old key
    // alone.
    EXPECT_EQ(botCall(fresh.key, "POST", "/api/chat/bot/send", {{"conversation_id", conv}, {"body_md", "x"}}).first,
              200);
}

TEST_F(ChatBots, UploadsOnlyIntoTheBotsConversations) {
    const int64_t conv = createChannel(admin, "files");
    const int64_t other = createChannel(admin, "private-files", true);
    const auto bot = createBot("Filer", conv);
    // The conversation goes in the query and not in the form. The lambda is called once for a
    // channel without the bot and once for its own.
    auto upload = [&](int64_t c) {
        const std::string boundary = "qvbound";
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nhello\r\n--" +
                           boundary + "--\r\n";
        auto r = qv::testing::fetch(port_, "POST", "/api/chat/bot/upload?conversation_id=" + std::to_string(c),
                                    {{"X-Core-Token", token_},
                                     {"X-API-Key", bot.key},
                                     {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                    body);
        return std::pair<int, json>(r.status, json::parse(r.body, nullptr, false));
    };
    auto [refused, err] = upload(other);
    EXPECT_EQ(refused, 403);
    EXPECT_EQ(err["error"], "bot not invited to this conversation");
    auto [ok, file] = upload(conv);
    ASSERT_EQ(ok, 200) << file.dump();
    // The reply gives the reference ready to paste into a message, which is how the next send
    // claims the file.
    const std::string ref = file["ref"];
    EXPECT_EQ(ref, "[attachment:" + std::to_string(file["id"].get<int64_t>()) + "]");
    auto [sent, msg] =
        botCall(bot.key, "POST", "/api/chat/bot/send", {{"conversation_id", conv}, {"body_md", "see " + ref}});
    ASSERT_EQ(sent, 200) << msg.dump();
    ASSERT_EQ(msg["attachments"].size(), 1u);
    EXPECT_NE(msg["body_html"].get<std::string>().find("chat-attachment-link"), std::string::npos);
}

TEST_F(ChatBots, TheEventStreamReplaysThenCarriesLiveEventsAndIsReplacedByANewerOne) {
    const int64_t conv = createChannel(admin, "events");
    const auto bot = createBot("Watcher", conv, /*mentionOnly=*/false);
    auto [s0, m0] = send(admin, conv, "already seen");
    auto [s1, m1] = send(admin, conv, "first");
    auto [s2, m2] = send(bob, conv, "not a member yet");  // refused: bob is no participant
    (void)s2;
    (void)m2;
    auto [s3, m3] = send(admin, conv, "second");
    const int64_t first = m1.value("id", int64_t{0});
    const int64_t second = m3.value("id", int64_t{0});
    // Replay goes by message id, so ids have to grow with each message.
    ASSERT_GT(second, first);

    // `since` names the last message already seen and is itself left out: the replay starts at the
    // one after it.
    auto replayed = botStream(bot.key, "?since=" + std::to_string(m0.value("id", int64_t{0})));
    auto greeting = replayed->next();
    ASSERT_TRUE(greeting);
    // A line that starts with a colon is a comment in an event stream, so clients do not take the
    // greeting for an event.
    EXPECT_EQ(*greeting, ": connected bot=Watcher\n\n");
    // Oldest first, and the message refused to Bob leaves no event between the two.
    EXPECT_EQ(eventIds(*replayed, 2), (std::vector<int64_t>{first, second}));
    auto [s4, m4] = send(admin, conv, "live one");
    EXPECT_EQ(eventIds(*replayed, 1), (std::vector<int64_t>{m4.value("id", int64_t{0})}));

    // Opened without `since`, so it replays nothing: the first event it shows below is the one
    // sent after the switch.
    auto newer = botStream(bot.key);
    // The greeting shows that the new stream is in place before the test waits for the old one to
    // close.
    ASSERT_TRUE(newer->next());
    EXPECT_TRUE(replayed->waitClosed(15000));  // at once when idle; a loaded machine can take seconds
    auto [s5, m5] = send(admin, conv, "after the switch");
    EXPECT_EQ(eventIds(*newer, 1), (std::vector<int64_t>{m5.value("id", int64_t{0})}));
}

TEST_F(ChatBots, DraftsGrowOnPeoplesStreamsAndCommitAsAMessage) {
    const int64_t conv = createChannel(admin, "drafts");
    const auto bot = createBot("Writer", conv);
    auto people = stream(admin);
    // The text is the whole draft so far and not a piece to append, which is why each call below
    // sends a longer string.
    auto chunk = [&](int64_t seq, const std::string& text, const std::string& draft = "d1") {
        return botCall(
            bot.key, "POST", "/api/chat/bot/stream",
            {{"event", "chunk"}, {"draft_id", draft}, {"conversation_id", conv}, {"seq", seq}, {"text", text}});
    };
    for (int64_t seq = 1; seq <= 3; ++seq) {
        auto [status, body] = chunk(seq, std::string(static_cast<size_t>(seq), 'x'));
        ASSERT_EQ(status, 200);
        // `ok` is a string in these replies: "1" when the update is taken, "stale" when it came
        // too late.
        EXPECT_EQ(body["ok"], "1");
        auto ev = nextChatEvent(*people);
        EXPECT_EQ(ev.first, "chat_stream_chunk");
        EXPECT_EQ(ev.second["text"], std::string(static_cast<size_t>(seq), 'x'));
        EXPECT_EQ(ev.second["email"], bot.email);
    }
    // The draft has already reached 3, so an update numbered 2 is dropped. The answer is not an
    // error, because late arrival is normal.
    EXPECT_EQ(chunk(2, "late").second["ok"], "stale");
    // 262145 is 256 * 1024 + 1. The refused update does not end the draft, which takes number 6
    // further down.
    auto [tooBig, bigErr] = chunk(4, std::string(262145, 'y'));
    EXPECT_EQ(tooBig, 413);
    EXPECT_EQ(bigErr["error"], "draft text too large");
    // Opens a second draft. Numbers need not start at 1, nor follow without gaps.
    EXPECT_EQ(chunk(5, std::string(32 * 1024, 'y'), "exact").first, 200);  // a whole message's worth
    (void)nextChatEvent(*people);
    // Together with "d1" and "exact" these 30 make 32 open drafts, the most a bot may have.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(chunk(1, "z", "many" + std::to_string(i)).first, 200);  // 32 open now
    // Each draft sent one event. Reading them all here keeps the later reads in step.
    for (int i = 0; i < 30; ++i) (void)nextChatEvent(*people);
    auto [busy, busyErr] = chunk(1, "z", "one-too-many");
    EXPECT_EQ(busy, 429);
    EXPECT_EQ(busyErr["error"], "too many concurrent streams");
    // Being at the limit blocks only new drafts; one that is open still takes updates.
    EXPECT_EQ(chunk(6, "still open", "d1").first, 200);
    (void)nextChatEvent(*people);

    auto [committed, msg] = botCall(bot.key, "POST", "/api/chat/bot/stream",
                                    {{"event", "commit"}, {"draft_id", "d1"}, {"conversation_id", 999}});
    // The conversation 999 sent with the commit has no effect: the message goes where the draft
    // was opened.
    ASSERT_EQ(committed, 200) << msg.dump();
    // The last accepted text alone becomes the message; the earlier ones were replaced and not
    // joined.
    EXPECT_EQ(msg["body_md"], "still open");
    EXPECT_EQ(msg["conversation_id"], conv);
    // The draft ends on people's streams before the finished message arrives.
    EXPECT_EQ(nextChatEvent(*people).first, "chat_stream_end");
    EXPECT_EQ(nextChatEvent(*people).first, "chat_message");
    // Aborting a draft that does not exist succeeds, so a bot may repeat an abort without harm.
    EXPECT_EQ(
        botCall(bot.key, "POST", "/api/chat/bot/stream", {{"event", "abort"}, {"draft_id", "never"}}).second["ok"],
        "1");
    EXPECT_EQ(botCall(bot.key, "POST", "/api/chat/bot/stream", {{"event", "shout"}}).second["error"],
              "event must be chunk|typing|commit|abort");
}

// A message holds at most 32 KB of Markdown wherever it comes from. A draft update past that is
// refused while the bot can still act, and a refused commit leaves the draft as it was.
TEST_F(ChatBots, TheMessageCapBitesWhereTheBotCanStillActAndKeepsItsDraft) {
    const int64_t conv = createChannel(admin, "long-answers");
    const auto bot = createBot("Essayist", conv);
    auto people = stream(admin);
    // 32768 bytes fit and 32769 do not. The same two strings serve both sides of the limit through
    // the whole test.
    const std::string fits(32 * 1024, 'a'), over(32 * 1024 + 1, 'b');
    const std::string tooLong = "message too long (max 32KB)";
    auto streamCall = [&](json body) { return botCall(bot.key, "POST", "/api/chat/bot/stream", body); };
    auto chunk = [&](int64_t seq, const std::string& text) {
        return streamCall(
            {{"event", "chunk"}, {"draft_id", "essay"}, {"conversation_id", conv}, {"seq", seq}, {"text", text}});
    };

    ASSERT_EQ(chunk(1, "The short start").first, 200);
    EXPECT_EQ(nextChatEvent(*people).second["text"], "The short start");

    // The calls are kept as functions so that each runs in its turn in the loop, and not while the
    // table is being built.
    struct Refusal {
        const char* what;
        std::function<std::pair<int, json>()> run;
        int status;
        std::string error;
    };
    // Two limits apply to a draft update: 32769 bytes are too long for a message, and 262145 pass
    // the larger limit on draft text and get its error instead. The numbers 2 and 3 are new to the
    // draft, so neither call can be turned away as stale.
    const std::vector<Refusal> refusals = {
        {"an update one byte over the cap", [&] { return chunk(2, over); }, 413, tooLong},
        {"an update past the draft limit", [&] { return chunk(3, std::string(262145, 'c')); }, 413,
         "draft text too large"},
        {"a commit of a text over the cap",
         [&] {
             // `final_md` offers a text to commit in place of the draft's own. When it is refused,
             // the draft must keep what it had.
             return streamCall({{"event", "commit"}, {"draft_id", "essay"}, {"final_md", over}});
         },
         413, tooLong},
        {"a person's send over the cap", [&] { return send(admin, conv, over); }, 413, tooLong},
        {"a bot's send over the cap",
         [&] {
             return botCall(bot.key, "POST", "/api/chat/bot/send", {{"conversation_id", conv}, {"body_md", over}});
         },
         413, tooLong},
    };
    for (const auto& r : refusals) {
        auto [status, body] = r.run();
        EXPECT_EQ(status, r.status) << r.what << ": " << body.dump();
        EXPECT_EQ(body.value("error", ""), r.error) << r.what;
    }

    // Nothing above reached the people (the next event is a typing notice), and the draft kept
    // its text and sequence number.
    ASSERT_EQ(streamCall({{"event", "typing"}, {"conversation_id", conv}, {"draft_id", "essay"}}).first, 200);
    // Events arrive in order, so one leaked by a refused call would be read here in place of the
    // typing notice.
    EXPECT_EQ(nextChatEvent(*people).first, "chat_typing");
    // The number 1 is the one the draft already has, so an equal number is stale too. Had a
    // refused call moved the number on, this alone would not show it; the text committed next
    // shows that the draft itself is unchanged.
    EXPECT_EQ(chunk(1, "late").second["ok"], "stale");
    auto [committed, msg] = streamCall({{"event", "commit"}, {"draft_id", "essay"}});
    ASSERT_EQ(committed, 200) << msg.dump();
    EXPECT_EQ(msg["body_md"], "The short start");
    // The stale update sent no event either, or it would be read here first.
    EXPECT_EQ(nextChatEvent(*people).first, "chat_stream_end");
    auto stored = nextChatEvent(*people);
    EXPECT_EQ(stored.first, "chat_message");
    EXPECT_EQ(stored.second["message"]["id"], msg["id"]);

    // A draft of exactly the cap streams and commits whole.
    auto [opened, ack] =
        streamCall({{"event", "chunk"}, {"draft_id", "full"}, {"conversation_id", conv}, {"text", fits}});
    // No `seq` was sent: a draft can be opened without one.
    ASSERT_EQ(opened, 200) << ack.dump();
    EXPECT_EQ(nextChatEvent(*people).second["text"], fits);
    auto [full, fullMsg] = streamCall({{"event", "commit"}, {"draft_id", "full"}});
    ASSERT_EQ(full, 200) << fullMsg.dump();
    EXPECT_EQ(fullMsg["body_md"], fits);
    auto [listed, page] = call(admin, "GET", "/api/chat/messages?conversation_id=" + std::to_string(conv));
    ASSERT_EQ(listed, 200);
    std::vector<std::string> bodies;
    for (const auto& m : page["messages"]) bodies.push_back(m.value("body_md", ""));
    // Sorted so that the order of the page does not matter. The capital T comes before the
    // lower-case a, which puts the short text first.
    std::sort(bodies.begin(), bodies.end());
    // Exactly two messages exist, so none of the five refused calls left one behind.
    EXPECT_EQ(bodies, (std::vector<std::string>{"The short start", fits}));
}

}  // namespace
}  // namespace qv::desktop::coretest::chat_bots_test
