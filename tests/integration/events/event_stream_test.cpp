// The event-stream endpoint over real loopback sockets: opening frames, catch-up from the
// store, live events, delegation, heartbeats and their session re-check, departures and a
// reader that stops reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "events/event_stream.hpp"
#include "events/hub.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "sse_client.hpp"
#include "store/handle.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "unit/events/events_test_util.hpp"
#include "unit/store/mail_seed.hpp"
#include "util/time.hpp"
#include "web/mail/missed_mail.hpp"

using qv::testing::waitUntil;

namespace qv::events::event_stream_test {
namespace {

using namespace std::chrono_literals;
using eventstest::SseClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::json;

constexpr const char* kOpening = "retry: 3000\nevent: connected\ndata: {\"type\":\"connected\"}\n\n";
constexpr const char* kAuthExpired = "event: auth_expired\ndata: {\"type\":\"auth_expired\"}\n\n";
constexpr const char* kHeartbeat = ": heartbeat\n\n";

// dee acts for ann as her delegate, and err is the address whose delegator lookup fails.
const std::string ann = "ann@x.test", dee = "dee@x.test", err = "err@x.test";

// Payload of a frame, parsed.
json dataOf(const std::string& frame) {
    // For "event: x\ndata: {}\n\n" p is 8 and the size 19, so 19 - 8 - 9 = 2 characters remain,
    // "{}". The frame must have a data line; heartbeats have none and have to be sorted out
    // before.
    auto p = frame.find("\ndata: ");
    return json::parse(frame.substr(p + 7, frame.size() - p - 9));
}

// The callbacks run on the server's threads while the test thread changes their answers, so the
// shared maps are used under mu once the server runs. The callbacks hold this, which is why
// TearDown stops the server before the members are destroyed.
class EventStreamTest : public storetest::MailStoreTest {
protected:
    // What the session callback answers: Valid leaves the decision to the account's row, Revoked
    // gives false and StoreDown an error.
    enum class Session { Valid, Revoked, StoreDown };

    void SetUp() override {
        for (const auto& who : {ann, dee, err}) storetest::addAccount(db(), who);
        delegators[dee] = {ann, "", dee};  // empty and own addresses are skipped

        StreamOptions o;
        // What the session guard hands on: the acting account, and a token to re-check.
        o.account = [](const http::Request& r) { return std::string(r.headers.get("X-Account")); };
        o.delegators = [this](const std::string& email) -> Result<std::vector<std::string>> {
            if (email == err) return Error("delegations: table unreadable");
            std::lock_guard lk(mu);
            // An account without an entry gets an empty list, so its stream serves it alone.
            return delegators[email];
        };
        o.session = [this](const http::Request& r) -> SessionCheck {
            const std::string token = r.cookie("authToken").value_or("");
            const std::string email(r.headers.get("X-Account"));
            // Without a token the check itself is empty, and such a stream is never ended for its
            // session.
            if (token.empty()) return {};
            // The returned check runs at later heartbeats, so it keeps its own copies of the token
            // and address and doesn't refer to the request.
            return [this, token, email]() -> Result<bool> {
                {
                    // Held only for the look at the map, so the query below doesn't keep other
                    // callbacks or the test waiting.
                    std::lock_guard lk(mu);
                    if (sessions[token] == Session::StoreDown) return Error("database: connection refused");
                    if (sessions[token] == Session::Revoked) return false;
                }
                auto n = db().queryRow("SELECT COUNT(*) FROM users WHERE email = ?", email);
                if (!n) return n.error();
                // A valid session still counts as ended when the account's row is gone; the
                // deleted-account case depends on this.
                return n->int64(0).value_or(0) == 1;
            };
        };
        o.missedMail = [this](const std::string& email, const std::string& view, int64_t lastId, int64_t limit) {
            // Runs just before the real query, which lets a test place a broadcast in the middle
            // of a stream's start.
            if (duringCatchUp) duringCatchUp();
            return web::MissedNewMail(*handle()->pool(), email, view, lastId, limit);
        };
        o.heartbeat = heartbeat;
        ASSERT_TRUE(router.handle("/api/events", NewEventStreamHandler(hub, o)).ok());

        http::ServerOptions so;
        so.ioThreads = 2;
        so.workerThreads = 4;
        server = std::make_unique<http::Server>(so, router.handler());
        auto p = server->start();
        ASSERT_TRUE(p.ok()) << p.error().message;
        // start() returns the port in use, and the clients connect to that one.
        port = *p;
    }
    void TearDown() override { server->stop(); }

    std::unique_ptr<SseClient> open(const std::string& account, const std::string& query = "",
                                    const std::string& token = "") {
        std::vector<std::pair<std::string, std::string>> h;
        if (!account.empty()) h.emplace_back("X-Account", account);
        if (!token.empty()) {
            h.emplace_back("Cookie", "authToken=" + token);
            // Marks the session valid before connecting, so the first check finds it. The lock
            // ends with this block: the callbacks need mu too and could not answer the client
            // created below if it were still held.
            std::lock_guard lk(mu);
            sessions[token] = Session::Valid;
        }
        return std::make_unique<SseClient>(port, "/api/events" + query, h);
    }
    void setSession(const std::string& token, Session s) {
        std::lock_guard lk(mu);
        sessions[token] = s;
    }

    // Inbox messages, oldest id first.
    std::vector<int64_t> seedInbox(int n) {
        const int64_t inbox = storetest::labelID(db(), ann, "inbox");
        std::vector<int64_t> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(
                storetest::addMessage(db(), ann, storetest::SeedMessage().At(i).Subject("m" + std::to_string(i))));
            storetest::link(db(), ann, ids.back(), inbox);
        }
        return ids;
    }

    // The frames a fresh stream sends before its first heartbeat, after the opening frame.
    std::vector<std::string> catchUpOf(const std::string& query) {
        auto s = open(ann, query);
        EXPECT_EQ(s->next(), kOpening);
        std::vector<std::string> out;
        // Stops at the first heartbeat, or when the stream ends and next() gives nothing. A
        // heartbeat between two catch-up frames would cut the list short.
        for (auto f = s->next(); f && *f != kHeartbeat; f = s->next()) out.push_back(*f);
        return out;
    }

    static std::vector<int64_t> idsOf(const std::vector<std::string>& frames) {
        std::vector<int64_t> out;
        for (const auto& f : frames) {
            EXPECT_EQ(f.rfind("event: new_message\ndata: ", 0), 0u) << f;
            out.push_back(dataOf(f)["id"].get<int64_t>());
        }
        return out;
    }

    // Short, since many tests wait for heartbeats: four of them take about 0.4 seconds.
    std::chrono::milliseconds heartbeat = 100ms;
    Hub hub{HubOptions{{}, handle()}};
    http::Router router;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
    // Called on a server thread, so a test sets it before opening its stream.
    std::function<void()> duringCatchUp;
    std::mutex mu;  // guards delegators and sessions
    std::map<std::string, std::vector<std::string>> delegators;
    std::map<std::string, Session> sessions;
};

TEST_F(EventStreamTest, OpensWithRetryAndConnectedThenCarriesLiveEventsAndHeartbeats) {
    auto s = open(ann);
    EXPECT_EQ(s->head.status, 200);
    EXPECT_EQ(s->head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(s->head.header("Cache-Control"), "no-cache");
    EXPECT_EQ(s->head.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(s->next(), kOpening);
    EXPECT_EQ(s->next(), kHeartbeat) << "no lastId: no catch-up";

    ASSERT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 1; }));
    hub.Broadcast(ann, "labels_changed", {{"labels", json::array({"<b>"})}, {"email", ann}});
    EXPECT_EQ(s->nextEvent(),
              "event: labels_changed\ndata: {\"email\":\"ann@x.test\",\"labels\":[\"\\u003cb\\u003e\"]}\n\n");
    EXPECT_EQ(s->next(), kHeartbeat);
    EXPECT_EQ(s->next(), kHeartbeat);
}

TEST_F(EventStreamTest, RequestWithoutAnAccountIsRefused) {
    auto r = qv::testing::fetch(port, "GET", "/api/events?lastId=5");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // The refusal must not leave a subscription behind under the empty address.
    EXPECT_EQ(hub.subscribers(""), 0u);
}

TEST_F(EventStreamTest, CatchUpSendsTheNewest50NewestFirst) {
    const auto ids = seedInbox(60);
    qv::testing::LogCapture log;
    // After ids[1] there are 58 newer messages. The limit of 50 keeps ids[59] down to ids[10], so
    // the eight just after lastId are left out.
    auto frames = catchUpOf("?lastId=" + std::to_string(ids[1]));
    std::vector<int64_t> expected(ids.rbegin(), ids.rbegin() + 50);
    EXPECT_THAT(idsOf(frames), ElementsAreArray(expected));
    EXPECT_TRUE(
        log.has("[sse] Catch-up: sent 50 missed messages to ann@x.test (lastId=" + std::to_string(ids[1]) + ")"))
        << log.text();

    // The label's colour and id are read from the store, because the exact frame compared below
    // contains both.
    auto inbox = store::GetLabelBySlug(db(), ann, "inbox");
    ASSERT_TRUE(inbox.ok() && inbox->has_value());
    const auto& l = **inbox;
    EXPECT_EQ(frames[0],
              "event: new_message\ndata: {\"email\":\"ann@x.test\",\"from\":\"sender@example.org\","
              "\"fromName\":\"Sender\",\"hasAttachments\":false,\"id\":" +
                  std::to_string(ids[59]) + ",\"internalDate\":\"" + formatRFC3339(storetest::at(59)) +
                  "\",\"isArchived\":false,\"isRead\":false,\"isSpam\":false,\"isStarred\":false,"
                  "\"labels\":[{\"color\":\"" +
                  l.Color + "\",\"id\":" + std::to_string(l.ID) +
                  ",\"name\":\"Inbox\",\"slug\":\"inbox\"}],\"subject\":\"m59\"}\n\n");
}

TEST_F(EventStreamTest, CatchUpFollowsLastIdAndMailbox) {
    const int64_t inbox = storetest::labelID(db(), ann, "inbox");
    auto add = [&](storetest::SeedMessage m, bool inInbox) {
        const int64_t id = storetest::addMessage(db(), ann, m);
        if (inInbox) storetest::link(db(), ann, id, inbox);
        return id;
    };
    const int64_t first = add(storetest::SeedMessage().At(1), true);
    const int64_t plain = add(storetest::SeedMessage().At(2), true);
    const int64_t starred = add(storetest::SeedMessage().At(3).Starred(), true);
    // Linked to the inbox and yet missing from the inbox results; it shows up under all-mail, as
    // does the message without a label.
    const int64_t archived = add(storetest::SeedMessage().At(4).Archived(), true);
    const int64_t outside = add(storetest::SeedMessage().At(5), false);
    // Has no date but the highest id, and it leads each expected list that contains it: the lists
    // run by falling id.
    const int64_t noDate = add(storetest::SeedMessage(), true);
    const std::string after = std::to_string(first);

    // An absent, zero, negative or non-numeric lastId asks for no catch-up. "%2B" is an encoded
    // plus sign, which is accepted, and letters after the digits are ignored. An empty mailbox
    // means the inbox, while an unknown label or a number too large for 64 bits gives no messages.
    struct Case {
        std::string query;
        std::vector<int64_t> ids;
    } cases[] = {
        {"", {}},
        {"?lastId=0", {}},
        {"?lastId=-5", {}},
        {"?lastId=abc", {}},
        {"?lastId=%2B" + after, {noDate, starred, plain}},
        {"?lastId=" + after + "abc", {noDate, starred, plain}},
        {"?mailbox=&lastId=" + after, {noDate, starred, plain}},
        {"?mailbox=starred&lastId=" + after, {starred}},
        {"?mailbox=all-mail&lastId=" + after, {noDate, outside, archived, starred, plain}},
        {"?mailbox=no-such-label&lastId=" + after, {}},
        {"?lastId=99999999999999999999999", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto frames = catchUpOf(c.query);
        EXPECT_THAT(idsOf(frames), ElementsAreArray(c.ids));
    }
    // Only the undated message is newer than this id, so it comes alone, with its missing date
    // sent as an empty string.
    auto withoutDate = catchUpOf("?lastId=" + std::to_string(noDate - 1));
    ASSERT_EQ(withoutDate.size(), 1u);
    EXPECT_EQ(dataOf(withoutDate[0])["internalDate"], "");
}

TEST_F(EventStreamTest, EventsArrivingDuringTheCatchUpFollowIt) {
    const auto ids = seedInbox(3);
    // Broadcast after the stream has subscribed but before the stored mail is queried. The event
    // has to be kept and sent behind both stored messages, not lost or sent first.
    duringCatchUp = [&] { hub.Broadcast(ann, "sync_progress", {{"n", 1}}); };
    auto s = open(ann, "?lastId=" + std::to_string(ids[0]));
    EXPECT_EQ(s->next(), kOpening);
    // The three are initialised from left to right, so a, b and c hold the frames in the order
    // they came.
    auto a = s->next(), b = s->next(), c = s->next();
    ASSERT_TRUE(a && b && c);
    EXPECT_THAT(idsOf({*a, *b}), ElementsAre(ids[2], ids[1]));
    EXPECT_EQ(*c, "event: sync_progress\ndata: {\"n\":1}\n\n");
}

TEST_F(EventStreamTest, DelegateStreamCarriesItsDelegatorsEvents) {
    auto s = open(dee);
    EXPECT_EQ(s->next(), kOpening);
    // A subscriber under ann's address can only be dee's stream here, so this shows that the
    // delegator was picked up.
    ASSERT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 1; }));
    EXPECT_EQ(hub.subscribers(dee), 1u) << "own address once, however often the lookup names it";
    hub.Broadcast(ann, "new_message", {{"n", 1}});
    hub.Broadcast(dee, "chat_message", {{"n", 2}});
    hub.Broadcast("bob@x.test", "chat_message", {{"n", 3}});
    EXPECT_EQ(s->nextEvent(), "event: new_message\ndata: {\"n\":1}\n\n");
    EXPECT_EQ(s->nextEvent(), "event: chat_message\ndata: {\"n\":2}\n\n");
}

TEST_F(EventStreamTest, FailedDelegatorLookupIsLoggedAndTheStreamServesTheAccountAlone) {
    qv::testing::LogCapture log;
    auto s = open(err);
    EXPECT_EQ(s->next(), kOpening);
    // Checked without waiting, right after the opening frame: the lookup and its log line have to
    // come before that frame.
    EXPECT_TRUE(log.has("[sse] Failed to load delegators for err@x.test: delegations: table unreadable")) << log.text();
    ASSERT_TRUE(waitUntil([&] { return hub.subscribers(err) == 1; }));
    hub.Broadcast(err, "chat_read", {{"n", 1}});
    EXPECT_EQ(s->nextEvent(), "event: chat_read\ndata: {\"n\":1}\n\n");
}

TEST_F(EventStreamTest, SessionEndedElsewhereEndsTheStreamAtTheNextHeartbeat) {
    // The three ways to end a session look the same to the client. Only the log differs: a check
    // that fails with an error adds a line of its own.
    struct Case {
        const char* name;
        std::function<void(const std::string& token)> end;
        const char* logged;  // an extra line, or null
    } cases[] = {
        {"signed out", [&](const std::string& t) { setSession(t, Session::Revoked); }, nullptr},
        {"account deleted",
         [&](const std::string&) { ASSERT_TRUE(db().exec("DELETE FROM users WHERE email = ?", ann).ok()); }, nullptr},
        {"store unreachable: fails closed", [&](const std::string& t) { setSession(t, Session::StoreDown); },
         ": session check failed: database: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qv::testing::LogCapture log;
        const std::string token = std::string("tok-") + c.name;
        auto s = open(ann, "", token);
        ASSERT_EQ(s->next(), kOpening);
        ASSERT_EQ(s->next(), kHeartbeat) << "the session stands: heartbeats flow";
        c.end(token);
        // The tick after the change ends it: at most the heartbeat of a tick that ran just
        // before the change comes first.
        auto f = s->next();
        if (f == kHeartbeat) f = s->next();
        EXPECT_EQ(f, kAuthExpired);
        // Nothing follows the expiry notice, not even a heartbeat.
        EXPECT_EQ(s->next(), std::nullopt);
        EXPECT_TRUE(s->waitClosed(2000)) << "the reply ends";
        // Waiting for this also keeps one case's subscription from reaching into the next.
        EXPECT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 0; }));
        EXPECT_EQ(log.count(": session expired, closing stream"), 1u) << log.text();
        // Counts all the lines about this client: the closing line, and for the unreachable store
        // the failed check as well.
        EXPECT_EQ(log.count("[sse] Client ann@x.test-"), c.logged ? 2u : 1u) << log.text();
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u) << log.text();
        }
        EXPECT_EQ(log.count(" disconnected"), 0u) << "ended by the server, not by the client";
        // The deleted-account case removed ann's row; without it the next case's session check
        // would fail at its first heartbeat.
        if (storetest::count(db(), "SELECT COUNT(*) FROM users WHERE email = ?", {ann}) == 0)
            storetest::addUser(db(), ann);
    }
}

TEST_F(EventStreamTest, WithoutASessionCheckTheStreamNeverExpires) {
    auto s = open(ann);  // no token: the check is empty
    EXPECT_EQ(s->next(), kOpening);
    // Each heartbeat would be a chance to end the stream, and four in a row show that an empty
    // check is passed over.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s->next(), kHeartbeat);
}

TEST_F(EventStreamTest, DepartedClientIsUnsubscribedAndLogged) {
    qv::testing::LogCapture log;
    auto s = open(dee);
    EXPECT_EQ(s->next(), kOpening);
    ASSERT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 1; }));
    s->close();
    // One connection holds two subscriptions, dee's own and ann's, and both have to go.
    EXPECT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 0 && hub.subscribers(dee) == 0; }));
    // Waited for separately, as the log line need not be there at the moment the subscriptions are
    // gone. There is one line for the client, not one per subscription.
    EXPECT_TRUE(waitUntil([&] { return log.count(" disconnected") == 1; })) << log.text();
    // The line names the account that opened the stream, not the delegator.
    EXPECT_EQ(log.matching(" disconnected")[0].rfind("[sse] Client dee@x.test-", 0), 0u) << log.text();
    hub.Broadcast(ann, "new_message", {{"n", 1}});  // nobody left: fine
}

TEST_F(EventStreamTest, ServerStopEndsOpenStreams) {
    auto a = open(ann), b = open(dee);
    EXPECT_EQ(a->next(), kOpening);
    EXPECT_EQ(b->next(), kOpening);
    // TearDown stops the server once more, so stop() has to accept a second call.
    server->stop();
    EXPECT_TRUE(a->waitClosed(2000));
    EXPECT_TRUE(b->waitClosed(2000));
    EXPECT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 0 && hub.subscribers(dee) == 0; }));
}

TEST_F(EventStreamTest, StalledReaderLosesLaterEventsWhileTheProducerNeverWaits) {
    auto s = open(ann);
    EXPECT_EQ(s->next(), kOpening);
    ASSERT_TRUE(waitUntil([&] { return hub.subscribers(ann) == 1; }));
    // Far more than the socket buffers and the 64-event queue hold while nobody reads.
    const std::string filler(64 * 1024, 'x');
    constexpr int kSent = 600;
    // This thread is also the stream's only reader, so a Broadcast that waited for room would
    // never return and the test would hang here.
    for (int i = 0; i < kSent; ++i) hub.Broadcast(ann, "sync_progress", {{"n", i}, {"pad", filler}});

    // Read until the queue is empty: then only heartbeats come, many in a row.
    std::vector<int> got;
    // Ten heartbeats in a row take about a second. An event sets the count back, because a single
    // heartbeat may come between events that are still queued.
    for (int beats = 0; beats < 10;) {
        auto f = s->next();
        ASSERT_TRUE(f);
        if (*f == kHeartbeat) {
            ++beats;
            continue;
        }
        beats = 0;
        got.push_back(dataOf(*f)["n"].get<int>());
    }
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.size(), static_cast<size_t>(kSent)) << "some events were dropped";
    // The first event found the queue empty and must arrive: events are lost at the late end, not
    // by pushing out older ones.
    EXPECT_EQ(got[0], 0);
    // What the socket took while the queue was full is missing; what came is in order, once.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);

    // The loop sent 0 to 599, so -1 can't be confused with a late event from it.
    hub.Broadcast(ann, "sync_progress", {{"n", -1}});  // caught up: flowing again
    auto f = s->nextEvent();
    ASSERT_TRUE(f);
    EXPECT_EQ(dataOf(*f)["n"], -1);
}

}  // namespace
}  // namespace qv::events::event_stream_test
