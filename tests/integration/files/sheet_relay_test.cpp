// The sheets' co-editing relay over HTTP against the real executable in its core mode, on SQLite
// and on the MariaDB test server. A owns the sheet, B may edit it, C may read it, D has nothing.
#include <gtest/gtest.h>
#include <algorithm>

#include <fstream>

#include <nlohmann/json.hpp>

#include "integration/app/core_mail.hpp"
#include "integration/http/test_client.hpp"

namespace qv::desktop::coretest::sheet_relay {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    int status = 0;
    std::string body;
    // A body that is not JSON gives a discarded value here instead of an exception, so check the
    // status or print the body when a test fails on it.
    json doc() const { return json::parse(body, nullptr, false); }
};

// One open relay stream: its frames in order, keep-alive comments left out.
class RelayStream {
public:
    // The request is sent and the head read at once, so a refused stream can be judged by
    // head.status alone, without asking for an event.
    RelayStream(uint16_t port, const Headers& h, int64_t id, int64_t after) : client_(port, 10000) {
        // The after number is exclusive: with after=240 the first command sent back is 241, and
        // with 0 the backlog starts at 1.
        client_.request("GET", "/api/files/relay/stream?id=" + std::to_string(id) + "&after=" + std::to_string(after),
                        h);
        head = client_.readHead();
    }
    // The next event's payload; null at the end of the stream or after the time-out.
    json next() {
        // Chunks and frames need not line up. The buffer is searched before reading more, because
        // one chunk may hold several frames, and a part of a frame stays in buf_ until its blank
        // line arrives.
        for (;;) {
            if (auto at = buf_.find("\n\n"); at != std::string::npos) {
                std::string frame = buf_.substr(0, at + 2);
                buf_.erase(0, at + 2);
                if (frame.starts_with(":")) continue;
                EXPECT_TRUE(frame.starts_with("event: relay\ndata: ")) << frame;
                return json::parse(frame.substr(19, frame.size() - 21), nullptr, false);
            }
            auto chunk = client_.readChunk();
            // An unfinished frame left in the buffer is not handed out.
            if (!chunk) return nullptr;
            buf_ += *chunk;
        }
    }
    // The next event of that kind, skipping others.
    json nextOf(const std::string& kind) {
        // Skipped events are consumed, not kept for later. The order of calls matters: asking for
        // "presence" first drops any "ops" that came before it.
        for (json e = next(); !e.is_null(); e = next())
            if (e.value("kind", "") == kind) return e;
        return nullptr;
    }
    void close() { client_.close(); }

    qv::testing::RawResponse head;

private:
    qv::testing::TestClient client_;
    std::string buf_;
};

std::vector<int64_t> seqsOf(const json& ops) {
    std::vector<int64_t> out;
    for (const auto& op : ops) out.push_back(op["seq"].get<int64_t>());
    return out;
}

// Makes n commands whose v counts up from the given start, so commandsOf(50, 100) carries 100 to
// 149. The seq of 0 is only a filler: the relay gives out the numbers, as the tests see 1, 2 and
// so on come back.
json commandsOf(int n, int from = 0) {
    json out = json::array();
    for (int i = 0; i < n; ++i) out.push_back({{"seq", 0}, {"id", "cell.set"}, {"params", {{"v", from + i}}}});
    return out;
}

// Runs each test once per database engine, against a started core with four signed-in users and
// two files. The inherited user is A, who creates both files.
class SheetRelay : public CoreWithAccounts, public ::testing::WithParamInterface<std::string> {
protected:
    SheetRelay()
        : CoreWithAccounts("relaya"),
          b(qv::testing::freshMailUser("relayb")),
          c(qv::testing::freshMailUser("relayc")),
          d(qv::testing::freshMailUser("relayd")) {}

    void SetUp() override {
        auto env = imapEnv();
        if (GetParam() == "mariadb") useFreshMariaDB(env, "relay");
        startSignedIn(env, {&user, &b, &c, &d});
        // A fatal failure inside startSignedIn only leaves that function. Without this check the
        // set-up would go on to post to a core that did not start.
        if (HasFatalFailure()) return;
        sheet = create({{"name", "Budget"}, {"kind", "sheet"}, {"body", "a,b\n1,2\n"}});
        doc = create({{"name", "Plan"}, {"kind", "doc"}, {"body", "<p>x</p>"}});
        // The sheet and the document get the same shares, so a refusal on the document comes from
        // its kind and not from missing rights. D is left out of both lists.
        for (int64_t id : {sheet, doc}) {
            auto shared = post(user, "/api/files/set-shares",
                               {{"id", id},
                                {"shares",
                                 {{{"shared_with", b.address}, {"can_edit", true}},
                                  {{"shared_with", c.address}, {"can_edit", false}}}}});
            ASSERT_EQ(shared.status, 200) << shared.body;
        }
    }
    void TearDown() override {
        // GoogleTest runs this even when SetUp failed, and then there may be no core to stop.
        if (core_) {
            EXPECT_TRUE(stopCore(*core_)) << coreLog();
        }
    }

    // The cookie lookup throws for a user who was not signed in by SetUp.
    Headers headers(const qv::testing::MailUser& u) const {
        return {{"X-Core-Token", token_}, {"Cookie", cookies_.at(u.address)}};
    }
    Answer call(const qv::testing::MailUser& u, const std::string& method, const std::string& target,
                const std::string& body = {}) {
        Headers h = headers(u);
        if (!body.empty()) h.emplace_back("Content-Type", "application/json");
        auto raw = qv::testing::fetch(port_, method, target, h, body);
        return {raw.status, raw.body};
    }
    Answer post(const qv::testing::MailUser& u, const std::string& target, const json& body) {
        return call(u, "POST", target, body.dump());
    }
    Answer relay(const qv::testing::MailUser& u, int64_t id, const json& commands) {
        return post(u, "/api/files/relay", {{"id", id}, {"commands", commands}});
    }
    int64_t create(const json& body) {
        auto a = post(user, "/api/files/create", body);
        EXPECT_EQ(a.status, 200) << a.body;
        // A reply without an id gives 0, an id the relay refuses as invalid.
        return a.doc().value("id", int64_t{0});
    }
    std::unique_ptr<RelayStream> stream(const qv::testing::MailUser& u, int64_t id, int64_t after) {
        return std::make_unique<RelayStream>(port_, headers(u), id, after);
    }
    // Every stored command of the sheet, through a fresh stream's backlog.
    std::vector<int64_t> stored() {
        // Starts at 0 and gathers the backlog's pages until the first event of another kind,
        // normally hello, which marks its end. An empty log sends no page, so the result is empty.
        auto s = stream(user, sheet, 0);
        std::vector<int64_t> out;
        for (json e = s->next(); !e.is_null() && e["kind"] == "ops"; e = s->next())
            for (auto n : seqsOf(e["ops"])) out.push_back(n);
        return out;
    }
    // The server ends these error bodies with a newline; callers pass the text without it.
    void expectAnswer(const Answer& a, int status, const std::string& body) {
        EXPECT_EQ(a.status, status) << a.body;
        EXPECT_EQ(a.body, body + "\n");
    }

    qv::testing::MailUser b, c, d;
    int64_t sheet = 0, doc = 0;
};

// The steps share one log and build on each other: the refused posts use up no numbers, the widest
// command becomes 1 and the mixed post adds 2 and 3. The last look at the log shows that the later
// refusals added nothing.
TEST_P(SheetRelay, PostsAreCheckedBoundedAndStoredWholeOrNotAtAll) {
    // Selection commands are accepted but not stored, so the acknowledged number stays at 0.
    auto selections =
        relay(b, sheet,
              {{{"id", "selection.set"}, {"params", {{"r", 1}}}}, {{"id", "selection.move"}, {"params", {{"r", 2}}}}});
    EXPECT_EQ(selections.status, 200);
    EXPECT_EQ(selections.doc(), (json{{"success", true}, {"acked", 0}}));
    EXPECT_TRUE(stored().empty());

    // 65,537 bytes of parameter text in the middle of three: none stored.
    const std::string over(65535, 'x');  // with its quotes: 65,537 bytes of JSON text
    auto tooLarge =
        relay(b, sheet, {{{"id", "a"}, {"params", 1}}, {{"id", "b"}, {"params", over}}, {{"id", "c"}, {"params", 2}}});
    expectAnswer(tooLarge, 413, R"({"error":"Command too large"})");
    // One character over the 128 that pass below; the valid command before it must not be stored
    // either.
    auto longName = relay(b, sheet, {{{"id", "a"}, {"params", 1}}, {{"id", std::string(129, 'n')}, {"params", 1}}});
    expectAnswer(longName, 400, R"({"error":"Invalid request"})");
    auto hugeBody = call(b, "POST", "/api/files/relay",
                         "{\"id\":" + std::to_string(sheet) + ",\"pad\":\"" + std::string(4u << 20, 'p') + "\"}");
    EXPECT_EQ(hugeBody.status, 413);
    EXPECT_TRUE(stored().empty());

    // The widest parameters pass, on both stores; a 128-character name too.
    const std::string widest(65534, 'y');
    auto widestPost = relay(b, sheet, {{{"id", std::string(128, 'n')}, {"params", widest}}});
    EXPECT_EQ(widestPost.doc(), (json{{"success", true}, {"acked", 1}}));
    auto back = stream(user, sheet, 0)->next();
    ASSERT_EQ(back["ops"].size(), 1u);
    // Parameters come back as JSON text, not as a parsed value, hence the dump with its quotes.
    EXPECT_EQ(back["ops"][0]["params"], json(widest).dump());
    EXPECT_EQ(back["ops"][0]["author"], b.address);

    // Commands without parameters or a name are skipped; the rest are numbered on.
    auto mixed = relay(user, sheet,
                       {{{"id", "a"}},
                        {{"id", ""}, {"params", 1}},
                        {{"id", "b"}, {"params", {1, 2}}},
                        {{"id", "c"}, {"params", "t"}}});
    // The acknowledged number is the highest in the log, not a count for this post: two commands
    // were stored here after number 1.
    EXPECT_EQ(mixed.doc(), (json{{"success", true}, {"acked", 3}}));
    EXPECT_EQ(stored(), (std::vector<int64_t>{1, 2, 3}));

    // C can see the sheet and is told it is read-only, while D's answer does not reveal that the
    // sheet exists.
    expectAnswer(relay(c, sheet, commandsOf(1)), 403, R"({"error":"Read-only: editors only"})");
    expectAnswer(relay(d, sheet, commandsOf(1)), 404, R"({"error":"File not found"})");
    expectAnswer(relay(b, doc, commandsOf(1)), 400, R"({"error":"Not a sheet"})");
    expectAnswer(call(b, "POST", "/api/files/relay", "{\"id\":0}"), 400, R"({"error":"Invalid request"})");
    expectAnswer(call(b, "POST", "/api/files/relay", "nope"), 400, R"({"error":"Invalid request"})");
    EXPECT_EQ(call(b, "GET", "/api/files/relay").status, 405);
    EXPECT_EQ(stored(), (std::vector<int64_t>{1, 2, 3}));

    // The reader may still follow the sheet; nobody else may.
    auto reader = stream(c, sheet, 3);
    EXPECT_EQ(reader->head.status, 200);
    EXPECT_EQ(reader->head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reader->head.header("Cache-Control"), "no-cache");
    // The earlier stream of the owner may not have been noticed gone yet: it can still be a peer.
    auto hello = reader->next();
    // The stream starts after 3, the highest number, so there is no backlog page and hello comes
    // first.
    EXPECT_EQ(hello["kind"], "hello");
    EXPECT_NE(std::find(hello["peers"].begin(), hello["peers"].end(), json(c.address)), hello["peers"].end()) << hello;
    EXPECT_EQ(stream(d, sheet, 0)->head.status, 404);
    EXPECT_EQ(stream(c, doc, 0)->head.status, 400);
    EXPECT_EQ(stream(c, 0, 0)->head.status, 400);
}

TEST_P(SheetRelay, TheBacklogComesInPagesUpToTheHighestNumberThenHello) {
    // Five posts of 50 acknowledge 50, 100 and so on to 250. The values run on across posts, so v
    // is one less than the command's number.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(relay(b, sheet, commandsOf(50, i * 50)).doc()["acked"], (i + 1) * 50);
    auto s = stream(user, sheet, 0);
    const json first = s->next(), second = s->next(), hello = s->next();
    EXPECT_EQ(first["kind"], "ops");
    EXPECT_EQ(first["ops"].size(), 200u);
    EXPECT_EQ(first["ops"][0]["seq"], 1);
    // lastSeq is the number of the page's own last command, not the end of the log, which is
    // already at 250.
    EXPECT_EQ(first["lastSeq"], 200);
    EXPECT_EQ(first["ops"][0]["params"], "{\"v\":0}");
    EXPECT_EQ(second["ops"].size(), 50u);
    EXPECT_EQ(second["ops"][0]["seq"], 201);
    EXPECT_EQ(second["lastSeq"], 250);
    EXPECT_EQ(hello["kind"], "hello");

    // Starting at the end brings hello directly, with no empty page before it.
    auto atEnd = stream(b, sheet, 250);
    EXPECT_EQ(atEnd->next()["kind"], "hello");
    auto midway = stream(b, sheet, 240);
    EXPECT_EQ(seqsOf(midway->next()["ops"]).front(), 241);
}

TEST_P(SheetRelay, LiveCommandsAndPresenceReachEveryStreamOfTheFile) {
    auto bs = stream(b, sheet, 0);
    EXPECT_EQ(bs->next(), (json{{"kind", "hello"}, {"peers", {b.address}}}));
    // B's own arrival is announced to B as well. It has to be read here, or the search for the
    // next presence event below would find this one, with B alone.
    EXPECT_EQ(bs->next(), (json{{"kind", "presence"}, {"peers", {b.address}}}));
    auto as = stream(user, sheet, 0);
    auto as2 = stream(user, sheet, 0);  // A's second tab: still one peer
    std::vector<std::string> both{user.address, b.address};
    // Peers are listed in sorted order, and which of the two fresh addresses sorts first is not
    // fixed.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(bs->nextOf("presence")["peers"], json(both));

    ASSERT_EQ(relay(user, sheet, commandsOf(2)).doc()["acked"], 2);
    const json live = bs->nextOf("ops");
    EXPECT_EQ(seqsOf(live["ops"]), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(live["ops"][0]["author"], user.address);
    // Live events carry no lastSeq, unlike the backlog's pages.
    EXPECT_FALSE(live.contains("lastSeq"));
    // The poster's own tabs get them too, in the relay's order.
    EXPECT_EQ(seqsOf(as2->nextOf("ops")["ops"]), (std::vector<int64_t>{1, 2}));

    as->close();
    as2->close();
    json peers;
    // Presence events that still list A may come first, so the loop reads on until B is alone. If
    // that does not happen before the stream ends or times out, peers keeps the last list seen and
    // the check below fails with it.
    for (json e = bs->nextOf("presence"); !e.is_null(); e = bs->nextOf("presence"))
        if ((peers = e["peers"]) == json({b.address})) break;
    EXPECT_EQ(peers, json({b.address}));
}

TEST_P(SheetRelay, ASavedSheetKnowsItsPlaceInTheLog) {
    EXPECT_EQ(call(user, "GET", "/api/files/get?id=" + std::to_string(sheet)).doc()["relay_seq"], 0);
    EXPECT_FALSE(call(user, "GET", "/api/files/get?id=" + std::to_string(doc)).doc().contains("relay_seq"));
    EXPECT_EQ(call(user, "GET", "/api/files/get?id=" + std::to_string(sheet)).doc()["shared"], true);
    EXPECT_EQ(call(c, "GET", "/api/files/get?id=" + std::to_string(sheet)).doc()["shared"], true);
    const int64_t own = create({{"name", "Mine"}, {"kind", "sheet"}, {"body", "x,y\n"}});
    EXPECT_EQ(call(user, "GET", "/api/files/get?id=" + std::to_string(own)).doc()["shared"], false);
    ASSERT_EQ(relay(b, sheet, commandsOf(5)).doc()["acked"], 5);
    struct Case {
        json relaySeq;  // null: not sent
        int64_t recorded;
    };
    // The cases save the same sheet in turn, with the log at 5. A number within the log is kept, a
    // missing one becomes 5, 99 is cut to 5 and -4 is raised to 0. The last case also shows that a
    // save may move the recorded place backwards.
    for (const Case& k : std::vector<Case>{{3, 3}, {nullptr, 5}, {99, 5}, {-4, 0}}) {
        SCOPED_TRACE(k.relaySeq.dump());
        json save = {{"id", sheet}, {"body", "a,b\n"}};
        if (!k.relaySeq.is_null()) save["relay_seq"] = k.relaySeq;
        ASSERT_EQ(post(b, "/api/files/update", save).status, 200);
        EXPECT_EQ(call(c, "GET", "/api/files/get?id=" + std::to_string(sheet)).doc()["relay_seq"], k.recorded);
    }
    // A number sent as a string is refused, not converted.
    EXPECT_EQ(post(b, "/api/files/update", {{"id", sheet}, {"body", "a"}, {"relay_seq", "3"}}).status, 400);
}

// The engine's name becomes the test's suffix, so it may hold only characters GoogleTest allows in
// names, and one engine can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Engines, SheetRelay, ::testing::Values("sqlite", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qv::desktop::coretest::sheet_relay
