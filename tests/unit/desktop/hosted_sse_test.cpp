// The suite window's event-stream client: the line parser as a table fed whole and byte by
// byte, then the client against a loopback server with a fake clock and wait.
#include "desktop/hosted/sse_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::desktop::hosted::hosted_sse_test {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// One parser takes all the pieces, so a line or event cut between two of them must survive in its
// state. Nothing is flushed at the end, which is how an unfinished event shows up as absent. The
// chunk size must be above zero or the loop would not advance.
Events parse(std::string_view stream, size_t chunk, size_t maxLine = 1u << 20) {
    Events got;
    SSEParser p([&](const std::string& t, const std::string& d) { got.emplace_back(t, d); }, maxLine);
    for (size_t i = 0; i < stream.size(); i += chunk) p.feed(stream.substr(i, chunk));
    return got;
}

TEST(SSEParser, EventBlocksBecomeTheseEvents) {
    struct Case {
        const char* name;
        std::string stream;
        // Two rows are easy to misread. Data loses just one leading space, so "data:  {" keeps the
        // second, while the event name loses the spaces on both sides, so "event:  ping " becomes
        // "ping". A block holding only retry or a comment has neither type nor data and yields no
        // event.
        Events want;
    } cases[] = {
        {"server's first frame",
         "retry: 3000\n\nevent: connected\ndata: {\"type\":\"connected\"}\n\n",
         {{"connected", "{\"type\":\"connected\"}"}}},
        {"heartbeat dispatches nothing", ": heartbeat\n\n", {}},
        {"one data line, leading space dropped once",
         "event: new_message\ndata:  {\"id\":1}\n\n",
         {{"new_message", " {\"id\":1}"}}},
        {"two data lines joined by a line feed", "event: x\ndata: a\ndata: b\n\n", {{"x", "a\nb"}}},
        {"CRLF lines", "event: x\r\ndata: a\r\n\r\n", {{"x", "a"}}},
        {"data without event: empty type", "data: d\n\n", {{"", "d"}}},
        {"event without data: empty data", "event:  ping \n\n", {{"ping", ""}}},
        {"id, retry and unknown fields ignored", "id: 7\nretry: 1\nfoo: bar\nevent: e\ndata:x\n\n", {{"e", "x"}}},
        {"an unfinished event is not dispatched", "event: a\ndata: 1\n\nevent: b\ndata: 2\n", {{"a", "1"}}},
        {"the pending state clears after a dispatch", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"", "2"}}},
    };
    for (const auto& c : cases)
        for (size_t chunk : {c.stream.size() + 1, size_t(1), size_t(3)})
            EXPECT_EQ(parse(c.stream, chunk), c.want) << c.name << " in chunks of " << chunk;
}

TEST(SSEParser, OverLongLinesAndEventsAreDroppedAndReadingGoesOn) {
    qv::testing::LogCapture logs;
    const std::string big(100, 'x');
    // Against the limit of 64, the data line of event a has 6 + 100 = 106 bytes and is too long by
    // itself. Those of event c have 46 each and pass, but joined they make 40 + 1 + 40 = 81 bytes
    // of data.
    const std::string stream = "event: a\ndata: " + big + "\n\nevent: b\ndata: ok\n\n" +  // line too long
                               "event: c\ndata: " + std::string(40, 'y') + "\ndata: " + std::string(40, 'y') +
                               "\n\nevent: d\ndata: fine\n\n";  // event too long
    for (size_t chunk : {stream.size(), size_t(1), size_t(7)}) {
        // Events a and c must vanish altogether rather than arrive with empty or shortened data,
        // and the event after each must come through intact.
        EXPECT_EQ(parse(stream, chunk, 64), (Events{{"b", "ok"}, {"d", "fine"}})) << chunk;
    }
    EXPECT_FALSE(logs.matching("[suite-sse] line over 64 bytes dropped").empty());
    EXPECT_FALSE(logs.matching("[suite-sse] event over 64 bytes dropped").empty());
}

TEST(SSEParser, PayloadsThatAreObjects) {
    EXPECT_TRUE(ParseEventPayload("{\"email\":\"a@b\"}"));
    // Valid JSON is not enough: null, arrays, numbers and strings are refused along with empty and
    // malformed text.
    for (const char* bad : {"", "null", "[1]", "3", "\"s\"", "{bad"}) EXPECT_FALSE(ParseEventPayload(bad)) << bad;
}

// A loopback instance: answers each attempt from a script of replies, recording requests.
struct Reply {
    int status = 200;
    std::vector<std::string> frames;  // pushed on a stream for status 200
    bool holdOpen = false;            // keep the stream open after the frames
};

struct Instance {
    // Guards the script, the recorded requests and the kept streams, which the server's handler
    // touches while a test may be calling requests().
    std::mutex mu;
    std::deque<Reply> script;
    // Answers each request once the script has run out, so a test that needs endless failures can
    // leave the script empty.
    Reply fallback{500, {}, false};
    std::vector<http::Request> seen;
    // Keeps the streams that serve leaves open, so they last beyond the handler call.
    std::vector<std::shared_ptr<http::Stream>> open;
    // Declared after the members its handler uses, so they exist before the server is built and
    // are destroyed after it.
    http::Server server{http::ServerOptions{}, [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); }};

    Instance() { port = server.start().value(); }
    // Stops the server while the mutex and the queues are still alive, since the handler works on
    // them.
    ~Instance() { server.stop(); }
    uint16_t port = 0;
    // Ends in a slash although the tests expect the path /api/events, so the client has to join
    // the two without doubling it.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    size_t requests() {
        std::lock_guard lk(mu);
        return seen.size();
    }

    void serve(http::Request& r, http::ResponseWriter& w) {
        Reply reply;
        {
            // The lock covers only recording the request and choosing the reply. Writing happens
            // outside it, so requests() need not wait for a response to finish.
            std::lock_guard lk(mu);
            seen.push_back(r);
            if (!script.empty()) {
                reply = script.front();
                script.pop_front();
            } else {
                reply = fallback;
            }
        }
        if (reply.status != 200) {
            w.header().set("Content-Type", "application/json");
            w.writeHeader(reply.status);
            w.write("{\"error\":\"no\"}");
            return;
        }
        w.header().set("Content-Type", "text/event-stream");
        auto s = w.startStream();
        for (auto& f : reply.frames) s->push(f);
        if (reply.holdOpen) {
            std::lock_guard lk(mu);
            open.push_back(s);
        } else {
            // Closing ends the response, which the client reports as EOF and answers with a
            // reconnect.
            s->close();
        }
    }
};

// Waits recorded instead of slept; the test decides when the client stops.
struct FakeTime {
    std::mutex mu;
    std::chrono::steady_clock::time_point now{};
    std::vector<long long> waits;  // seconds
    // Receives the number of the wait just recorded, counting from 1, and ends the run when it
    // returns true. The default would let the client reconnect forever.
    std::function<bool(size_t waitNo)> stopAt = [](size_t) { return false; };
    // Must be set before Run, because the wait callback calls Stop through it.
    SSEClient* client = nullptr;

    // Both callbacks capture this object, so it has to stay alive for as long as the client may
    // call them. The clock stands still unless advance moves it, which makes streams look as if
    // they lasted no time at all.
    SSETiming timing() {
        return SSETiming{[this] {
                             std::lock_guard lk(mu);
                             return now;
                         },
                         [this](std::chrono::milliseconds d) {
                             size_t n;
                             {
                                 std::lock_guard lk(mu);
                                 // Cast down to whole seconds: a wait of 1500 ms would be recorded
                                 // as 1.
                                 waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
                                 n = waits.size();
                             }
                             // Called after the lock is released, so a stopAt that itself uses
                             // this object cannot deadlock. Returning false tells the client that
                             // the wait was cut short by a stop.
                             if (stopAt(n)) {
                                 client->Stop();
                                 return false;
                             }
                             return true;
                         }};
    }
    void advance(std::chrono::seconds s) {
        std::lock_guard lk(mu);
        now += s;
    }
};

TEST(SSEClient, SendsTheSessionAndReportsItsOwnConnectedFirst) {
    Instance inst;
    inst.script.push_back({200,
                           {"retry: 3000\n\n", "event: connected\ndata: {\"type\":\"connected\"}\n\n",
                            ": heartbeat\n\n", "event: new_message\ndata: {\"id\":1}\n\n"}});
    SSEClient client(
        inst.base(), [] { return std::string("tok"); }, "core-secret");
    FakeTime time;
    time.client = &client;
    // Stopping at the first wait limits the run to one connection attempt.
    time.stopAt = [](size_t) { return true; };
    client.setTiming(time.timing());
    qv::testing::LogCapture logs;
    Events got;
    client.Run([&](const std::string& t, const std::string& d) { got.emplace_back(t, d); });

    // The first connected event, with empty data, comes from the client itself before any frame is
    // reported; the second is the server's own. The retry and heartbeat frames leave no trace.
    EXPECT_EQ(got,
              (Events{{"connected", ""}, {"connected", "{\"type\":\"connected\"}"}, {"new_message", "{\"id\":1}"}}));
    ASSERT_EQ(inst.requests(), 1u);
    const http::Request& r = inst.seen[0];
    EXPECT_EQ(r.path, "/api/events");
    EXPECT_EQ(r.rawQuery, "mailbox=inbox");
    EXPECT_EQ(r.headers.get("Cookie"), "authToken=tok");
    EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
    EXPECT_EQ(r.headers.get("Accept-Encoding"), "identity");
    EXPECT_EQ(r.headers.get("X-Core-Token"), "core-secret");
    EXPECT_FALSE(logs.matching("[suite-sse] connected to http://127.0.0.1:" + std::to_string(inst.port)).empty());
    // A stream that the server ends normally still counts as an error and starts the wait at one
    // second.
    EXPECT_FALSE(logs.matching("[suite-sse] stream error: EOF — reconnecting in 1s").empty());
}

TEST(SSEClient, NoTokenNoCookieAndNoCoreTokenHeader) {
    Instance inst;
    inst.script.push_back({200, {}});
    // With no token callback and an empty core token, both headers must be left out rather than
    // sent with empty values.
    SSEClient client(inst.base(), {}, "");
    FakeTime time;
    time.client = &client;
    time.stopAt = [](size_t) { return true; };
    client.setTiming(time.timing());
    client.Run([](const std::string&, const std::string&) {});
    ASSERT_EQ(inst.requests(), 1u);
    EXPECT_FALSE(inst.seen[0].headers.has("Cookie"));
    EXPECT_FALSE(inst.seen[0].headers.has("X-Core-Token"));
}

TEST(SSEClient, WaitsDoubleToThirtySecondsAndStartOverAfterAHealthyStream) {
    Instance inst;
    SSEClient client(
        inst.base(), [] { return std::string("tok"); }, "");
    FakeTime time;
    time.client = &client;
    time.stopAt = [](size_t n) { return n == 7; };
    client.setTiming(time.timing());
    qv::testing::LogCapture logs;
    client.Run([](const std::string&, const std::string&) {});
    // The wait doubles after each failure, and the step from 16 to 32 is cut to 30, where it
    // stays.
    EXPECT_EQ(time.waits, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(inst.requests(), 7u);
    EXPECT_FALSE(
        logs.matching("[suite-sse] stream error: unexpected status 500 Internal Server Error — reconnecting in 30s")
            .empty());

    // Failures, then a stream that stays open a minute, then failures again.
    Instance again;
    // Five refusals bring the waits to 16 seconds, so the next one would be 30 if the stream that
    // follows did not reset it.
    for (int i = 0; i < 5; ++i) again.script.push_back({503, {}});
    again.script.push_back({200, {"event: tick\ndata: 1\n\n"}});
    SSEClient second(again.base(), {}, "");
    FakeTime t2;
    t2.client = &second;
    t2.stopAt = [](size_t n) { return n == 8; };
    second.setTiming(t2.timing());
    second.Run([&](const std::string& type, const std::string&) {
        // Moving the clock from inside the event handler makes the stream look a minute old when
        // it closes, without any real waiting.
        if (type == "tick") t2.advance(std::chrono::seconds(60));
    });
    // The sixth wait, after the long stream, is back at 1. The script is then empty, so the
    // fallback 500 replies give 2 and 4.
    EXPECT_EQ(t2.waits, (std::vector<long long>{1, 2, 4, 8, 16, 1, 2, 4}));
}

TEST(SSEClient, A401WithoutSessionWaitsForOneAndStopEndsItWithoutAnotherRequest) {
    Instance inst;
    inst.fallback = {401, {}};
    std::atomic<int> tokenCalls{0};
    SSEClient client(
        inst.base(),
        [&] {
            ++tokenCalls;
            return std::string();
        },
        "");
    FakeTime time;
    time.client = &client;
    time.stopAt = [](size_t n) { return n == 3; };
    client.setTiming(time.timing());
    client.Run([](const std::string&, const std::string&) {});
    // Without a session the client checks again every 15 seconds instead of doubling. One request
    // for three waits shows that it does not contact the server while the token stays empty.
    EXPECT_EQ(time.waits, (std::vector<long long>{15, 15, 15}));
    EXPECT_EQ(inst.requests(), 1u);
}

TEST(SSEClient, A401WithASessionEndsTheAttemptAtOnce) {
    Instance inst;
    inst.fallback = {401, {}};
    SSEClient client(
        inst.base(), [] { return std::string("rejected"); }, "");
    FakeTime time;
    time.client = &client;
    time.stopAt = [](size_t n) { return n == 2; };
    client.setTiming(time.timing());
    qv::testing::LogCapture logs;
    client.Run([](const std::string&, const std::string&) {});
    // Having a token changes the response to a 401: the ordinary doubling wait applies and a new
    // request follows it, so two waits go with two requests.
    EXPECT_EQ(time.waits, (std::vector<long long>{1, 2}));
    EXPECT_EQ(inst.requests(), 2u);
    EXPECT_FALSE(
        logs.matching("[suite-sse] stream error: 401 unauthorized — waiting for session — reconnecting in 1s").empty());
}

TEST(SSEClient, StopAbortsAnOpenStreamAndRunLogsNothingMore) {
    Instance inst;
    inst.script.push_back({200, {"event: a\ndata: 1\n\n"}, true});
    SSEClient client(inst.base(), {}, "");
    // Atomic because the handler sets it on the runner thread while the test thread polls it.
    std::atomic<bool> sawA{false};
    qv::testing::LogCapture logs;
    std::thread runner([&] {
        client.Run([&](const std::string& t, const std::string&) {
            if (t == "a") sawA = true;
        });
    });
    // Waiting for the event makes sure Stop meets a stream that is already open. The check does
    // not return on failure, since leaving with the thread still joinable would terminate the
    // program.
    EXPECT_TRUE(waitUntil([&] { return sawA.load(); }, std::chrono::seconds(10), "event a"));
    client.Stop();
    runner.join();  // returns although the server keeps the stream open
    // A requested stop is not reported as a stream error and leads to no second connection.
    EXPECT_TRUE(logs.matching("stream error").empty());
    EXPECT_EQ(inst.requests(), 1u);
}

TEST(SSEClient, AnUnreachableInstanceIsATransportError) {
    uint16_t closedPort;
    {
        // Starting and destroying a server yields a port that was free to bind a moment ago and
        // now has no listener, so the connection is refused.
        Instance gone;
        closedPort = gone.port;
    }
    SSEClient client("http://127.0.0.1:" + std::to_string(closedPort), {}, "");
    FakeTime time;
    time.client = &client;
    time.stopAt = [](size_t) { return true; };
    client.setTiming(time.timing());
    qv::testing::LogCapture logs;
    client.Run([](const std::string&, const std::string&) {});
    // With no HTTP status to report, the log line carries the transport's own error text.
    EXPECT_FALSE(logs.matching("[suite-sse] stream error: Couldn't connect to server").empty());
}

}  // namespace
}  // namespace qv::desktop::hosted::hosted_sse_test
