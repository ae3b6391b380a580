// The core's discovery record, its gate and its idle rule.
#include "desktop/localcore/localcore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "support/test_env.hpp"
#include "support/wait.hpp"

namespace qv::desktop::localcore::localcore_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

// Covers a core's life as other processes see it: the record is written to and read from a
// temporary suite folder, pings go to a real loopback server, and the gate and idle rule run on
// given times without waiting. The token ties the parts together, since it is stored in the
// record, sent by KeepAlive in a header and compared by the gate. Requests that pass the gate set
// an activity stamp in whole seconds, the kind of value the idle rule measures from.
TEST(Discovery, WrittenAsIndentedOwnerOnlyJSONAndReadBack) {
    testing::TempDir tmp;
    auto env = config::mapEnv({{"QV_SUITE_DIR", tmp.file("suite")}});
    auto none = LoadInfo(env);
    // A missing record is a success that holds no value; an error is kept for a file that exists
    // but cannot be decoded, as at the end of this test.
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    Info info{4242, 40123, std::string(48, 'a'), *parseRFC3339("2025-03-04T05:06:07.250Z")};
    ASSERT_TRUE(writeInfo(info, env).ok());
    const std::string path = tmp.file("suite/core.json");
    // The text is compared byte for byte, so indentation, member order and the last newline are
    // fixed. The start time loses its trailing zero: .250Z is written as .25Z and still reads back
    // as the same instant.
    EXPECT_EQ(testing::readFile(path), "{\n  \"pid\": 4242,\n  \"port\": 40123,\n  \"token\": \"" + info.token +
                                           "\",\n  \"started\": \"2025-03-04T05:06:07.25Z\"\n}\n");
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask keeps only the permission bits of the mode. Because the record holds the token,
    // group and others must have none.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto back = LoadInfo(env);
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ((*back)->pid, 4242);
    EXPECT_EQ((*back)->port, 40123);
    EXPECT_EQ((*back)->token, info.token);
    EXPECT_EQ((*back)->started, info.started);
    EXPECT_EQ(Addr(**back), "http://127.0.0.1:40123");

    // In turn: cut-off JSON, a port given as text, and a start time that is not a timestamp. Each
    // must fail as a whole rather than give a record with defaults.
    for (const std::string bad : {"{", R"({"port":"80"})", R"({"started":"yesterday"})"}) {
        tmp.write("suite/core.json", bad);
        EXPECT_FALSE(LoadInfo(env).ok()) << bad;
    }
}

TEST(Discovery, NoAnswerIsNotAlive) {
    EXPECT_FALSE(Alive(Info{1, 0, "t", {}}));
    EXPECT_FALSE(Alive(Info{1, 1, "t", {}})) << "nothing listens on port 1";
}

TEST(Discovery, KeepAlivePingsWithTheTokenWhateverTheAnswer) {
    // The handler runs on the server's threads while the test reads these values, hence the
    // atomics.
    std::atomic<int> pings{0};
    std::atomic<bool> tokenSeen{true};
    auto server = std::make_unique<http::Server>(http::ServerOptions{}, [&](http::Request& r, http::ResponseWriter& w) {
        if (r.path == "/core/ping") ++pings;
        if (r.headers.get(kTokenHeader) != "tok") tokenSeen = false;
        w.writeHeader(401);  // any answer keeps the loop going
    });
    auto port = server->start();
    ASSERT_TRUE(port.ok());
    {
        // The inner scope ends the loop at a known point while the server still listens, so a late
        // ping would be counted and not lost.
        KeepAlive alive(Info{1, *port, "tok", {}}, 50ms);
        // Up to 10 s: sanitizer builds on a loaded machine are slow to schedule the loop.
        EXPECT_TRUE(waitUntil([&] { return pings.load() >= 3; }, 10s, "three pings"));
    }
    EXPECT_GE(pings.load(), 3);
    EXPECT_TRUE(tokenSeen.load());
    // Its end joined the loop: no ping comes after it.
    const int after = pings.load();
    std::this_thread::sleep_for(300ms);  // room for a stray ping to land: nothing marks one not sent
    EXPECT_EQ(pings.load(), after);
    // This server answers 401 to everything, which is enough to keep KeepAlive going but not to
    // pass for a living core.
    EXPECT_FALSE(Alive(Info{1, *port, "tok", {}})) << "only 200 counts as alive";
}

TEST(Discovery, AKeepAliveBetweenPingsEndsAtOnce) {
    auto server = std::make_unique<http::Server>(http::ServerOptions{},
                                                 [](http::Request&, http::ResponseWriter& w) { w.writeHeader(200); });
    auto port = server->start();
    ASSERT_TRUE(port.ok());
    const auto t0 = std::chrono::steady_clock::now();
    { KeepAlive alive(Info{1, *port, "tok", {}}, std::chrono::hours(1)); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the end waited for the next ping";
}

TEST(Gate, OnlyTheExactTokenPassesAndOnlyThenCountsAsActivity) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    FakeClock clock(unixSeconds(1'000'000));
    ActivityStamp stamp{5};
    int innerCalls = 0;
    // The gate is built once and used for all rows, so it has to work on the test's own stamp and
    // clock and not on their values at this moment.
    auto gate = gateHandler(token, stamp, clock, [&](http::Request&, http::ResponseWriter& w) {
        ++innerCalls;
        w.write("inner");
    });
    struct Case {
        std::string method, path;
        std::optional<std::string> header;
        int status;
        std::string body;
        bool counts;
    };
    // The wrong tokens are one character short, one too long, and of the right length with other
    // characters, so neither a prefix nor a length match is enough. The gate answers /core/health
    // and /core/ping itself, while /core/health/ with its slash goes to the inner handler.
    for (const Case& c : std::vector<Case>{
             {"GET", "/core/health", std::nullopt, 401, "unauthorized\n", false},
             {"GET", "/core/health", "", 401, "unauthorized\n", false},
             {"GET", "/core/health", token.substr(0, 47), 401, "unauthorized\n", false},
             {"GET", "/core/health", token + "0", 401, "unauthorized\n", false},
             {"GET", "/core/health", std::string(48, 'f'), 401, "unauthorized\n", false},
             {"GET", "/mailbox/", std::nullopt, 401, "unauthorized\n", false},
             {"GET", "/core/health", token, 200, R"({"ok":true})", true},
             {"POST", "/core/ping", token, 200, R"({"ok":true})", true},
             {"GET", "/core/health/", token, 200, "inner", true},
             {"GET", "/api/asset-version", token, 200, "inner", true},
         }) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.header.value_or("(none)"));
        // Stamp and clock start each row apart. The seventh row, the first with the right token,
        // must set the stamp to 1,000,007; a refused row must leave it at 5, so a stranger's
        // requests cannot keep the core running.
        stamp = 5;
        clock.advance(1s);
        innerCalls = 0;
        auto r = http::Request::make(c.method, c.path);
        if (c.header) r.headers.set(kTokenHeader, *c.header);
        http::ResponseWriter w;
        gate(r, w);
        EXPECT_EQ(w.status(), c.status);
        EXPECT_EQ(w.body(), c.body);
        EXPECT_EQ(innerCalls, c.body == "inner" ? 1 : 0);
        EXPECT_EQ(stamp.load(), c.counts ? toUnixSeconds(clock.now()) : 5);
        if (c.status == 401) {
            EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
        } else if (c.body == R"({"ok":true})") {
            EXPECT_EQ(w.header().get("Content-Type"), "application/json");
        }
    }
}

TEST(Idle, StopsOnlyAfterMoreThanTheLimitSinceTheStampsSecond) {
    const int64_t stamp = 1'000'000;
    struct Case {
        std::chrono::microseconds since;
        bool expired;
    };
    for (const Case& c : std::vector<Case>{
             {59s, false},
             {60s, false},
             {60s + 1us, true},
             {61s, true},
         }) {
        // The limit itself is still within bounds: 60 s after the stamp is not expired, and one
        // microsecond more is. Rounding the current time to whole seconds would lose that
        // difference.
        EXPECT_EQ(idleExpired(unixSeconds(stamp) + c.since, stamp, 60s), c.expired) << c.since.count();
    }
}

}  // namespace
}  // namespace qv::desktop::localcore::localcore_test
