// The relay table on the engine of this run (SQLite, or MariaDB when registered by
// qv_test_on_mariadb): its statements, who writes to it, and events crossing between two hubs
// whose pools share one database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "events/client.hpp"
#include "events/hub.hpp"
#include "events/relay.hpp"
#include "events_test_util.hpp"
#include "http/stream.hpp"
#include "shared_store.hpp"
#include "store/events/relay.hpp"
#include "store/handle.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

using qv::testing::waitUntil;

namespace qv::events::relay_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using json = nlohmann::json;
using eventstest::newClient;
using eventstest::take;
using store::CleanupRelay;
using store::DeleteRelayRows;
using store::DrainRelay;
using store::RelayRow;
using store::RelaySSEEvent;

// The role and the number of shards decide who writes to the relay and who drains it; the other
// settings keep their defaults.
config::ClusterConfig placement(std::string role, int64_t shards) {
    config::ClusterConfig c;
    c.Role = std::move(role);
    c.ShardCount = shards;
    return c;
}

// Each test gets a new fixture and with it a fresh database. Pools a and b play two nodes: tests
// write through one and read through the other, so what they see has passed through the database.
class RelayTest : public ::testing::Test {
protected:
    // The helpers that return a value use EXPECT, as ASSERT works only in void functions. On
    // failure this returns -1, which no expected count equals.
    int64_t rows() {
        auto r = db.a->queryRow("SELECT COUNT(*) FROM sse_relay");
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r->int64(0).value_or(-1) : -1;
    }
    // Writes the row directly so that the test chooses its age, which RelaySSEEvent() gives no way
    // to do. Returns the new ID, or 0 on failure.
    int64_t insertAt(const std::string& email, Time createdAt, const std::string& payload = "{}") {
        auto r = db.a->exec("INSERT INTO sse_relay (email, event_type, payload, created_at) VALUES (?, ?, ?, ?)", email,
                            "chat_message", payload, createdAt);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r->lastInsertId : 0;
    }
    static std::vector<int64_t> idsOf(const std::vector<RelayRow>& rs) {
        std::vector<int64_t> out;
        for (const auto& r : rs) out.push_back(r.ID);
        return out;
    }
    // A hub of the placement whose relay store is one of the two pools.
    static HubOptions node(config::ClusterConfig c, std::shared_ptr<sql::Pool> pool) {
        return HubOptions{std::move(c), std::make_shared<store::Handle>(std::move(pool))};
    }

    eventstest::SharedStore db;
};

TEST_F(RelayTest, RowsDrainInIdOrderUpToTheLimitOnAnyNode) {
    for (const char* who : {"ann@x", "bob@x", "ann@x"})
        ASSERT_TRUE(RelaySSEEvent(*db.a, who, "labels_changed", R"({"n":1})").ok());
    std::vector<RelayRow> first;
    // Polling is harmless because a drain only reads: each try sees the same rows again until both
    // are due.
    ASSERT_TRUE(waitUntil([&] {  // SQLite: eligible 0.25 to 1.25 s after insertion
        auto r = DrainRelay(*db.b, 2);
        EXPECT_TRUE(r.ok()) << r.error().message;
        first = r.ok() ? *r : std::vector<RelayRow>{};
        return first.size() == 2;
    }));
    EXPECT_EQ(first[0].Email, "ann@x");
    EXPECT_EQ(first[0].EventType, "labels_changed");
    EXPECT_EQ(first[0].Payload, R"({"n":1})");
    EXPECT_EQ(first[1].Email, "bob@x");
    EXPECT_LT(first[0].ID, first[1].ID);

    auto all = DrainRelay(*db.b, 200);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[2].Email, "ann@x");
    EXPECT_EQ(rows(), 3) << "reading deletes nothing";

    // Removes the first and the last row, both ann's, so the one left shows that deletion goes by
    // ID and not by address.
    const std::vector<int64_t> gone{(*all)[0].ID, (*all)[2].ID};
    DeleteRelayRows(*db.b, gone);
    // An empty list must delete nothing; the row checked below would be gone otherwise.
    DeleteRelayRows(*db.b, {});
    auto left = DrainRelay(*db.a, 200);
    ASSERT_TRUE(left.ok());
    EXPECT_THAT(idsOf(*left), ElementsAre((*all)[1].ID));
}

TEST_F(RelayTest, DrainSkipsRowsNotYetDueAndCleanupDropsThoseOlderThan120s) {
    // One row on each side of each bound: 300 s is past the cleanup age, 119 s just within it, 5 s
    // is due, and 60 s ahead is not due yet.
    const Time now = SystemClock::instance().now();
    const int64_t stale = insertAt("ann@x", now - 300s);
    const int64_t edge = insertAt("ann@x", now - 119s);
    const int64_t recent = insertAt("ann@x", now - 5s);
    insertAt("ann@x", now + 60s);

    auto due = DrainRelay(*db.b, 200);
    ASSERT_TRUE(due.ok()) << due.error().message;
    // The stale row is drained too: the drain sets no upper age, only the cleanup does.
    EXPECT_THAT(idsOf(*due), ElementsAre(stale, edge, recent));

    CleanupRelay(*db.b);
    // Four rows less the stale one. The row dated ahead is among the three, though the drain below
    // still leaves it out.
    EXPECT_EQ(rows(), 3);
    auto after = DrainRelay(*db.b, 200);
    ASSERT_TRUE(after.ok());
    EXPECT_THAT(idsOf(*after), ElementsAre(edge, recent));
}

// SQLite alone: the MariaDB registration leaves it out (tests/unit/events/CMakeLists.txt).
TEST_F(RelayTest, SQLiteAgeBoundsFollowTheInjectedClock) {
    // The insert takes no clock, so the row carries the real time; the fake clock is then moved
    // around that time.
    ASSERT_TRUE(RelaySSEEvent(*db.a, "ann@x", "t", "{}").ok());
    const Time now = SystemClock::instance().now();
    // Seen from five seconds earlier, the row lies in the future and is not due.
    FakeClock clock(now - 5s);
    auto none = DrainRelay(*db.b, 200, clock);
    ASSERT_TRUE(none.ok());
    EXPECT_THAT(*none, IsEmpty());
    clock.set(now + 2s);
    auto one = DrainRelay(*db.b, 200, clock);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);

    // About 110 s old is under the 120 s limit and stays; at 122 s, below, the row goes.
    clock.set(now + 110s);
    CleanupRelay(*db.b, clock);
    EXPECT_EQ(rows(), 1);
    clock.set(now + 122s);
    CleanupRelay(*db.b, clock);
    EXPECT_EQ(rows(), 0);
}

TEST_F(RelayTest, WorkerEventReachesTheStreamsOfAHubOnAnotherPool) {
    Hub worker(node(placement("worker", 1), db.a));
    Hub web(node(placement("web", 1), db.b));
    auto ann = newClient("ann@x"), dee = newClient("dee@x");
    auto s1 = web.subscribe(ann, {"ann@x"});
    auto s2 = web.subscribe(dee, {"dee@x", "ann@x"});
    // Declared after the hub it delivers to, so it is destroyed first.
    RelayDrain drain(web, RelayDrainOptions{.interval = 25ms, .clock = &SystemClock::instance()});
    ASSERT_TRUE(drain.Start());

    // Members come back sorted: the payload is decoded and encoded again on the way.
    worker.Broadcast("ann@x", "chat_message", json::parse(R"({"z":1,"a":{"d":"<2>","c":3}})"));
    // Reading empties the queue, so the frames are collected outside the lambda or a later try
    // would lose them.
    std::vector<std::string> got;
    ASSERT_TRUE(waitUntil([&] {
        for (auto& f : take(*ann)) got.push_back(f);
        return !got.empty();
    }));
    EXPECT_THAT(got, ElementsAre("event: chat_message\ndata: {\"a\":{\"c\":3,\"d\":\"\\u003c2\\u003e\"},\"z\":1}\n\n"));
    EXPECT_EQ(take(*dee).size(), 1u) << "the delegate's stream on the draining node too";
    // Has to wait, since the frame can be read before its row is deleted.
    EXPECT_TRUE(waitUntil([&] { return rows() == 0; })) << "delivered rows are deleted";
    drain.Stop();
    EXPECT_FALSE(drain.running());
}

// The cases show that the number of shards makes no difference here: a worker relays with 1 or 4,
// unless the address has a stream on its own hub, and the other roles write no row.
TEST_F(RelayTest, OnlyAWorkerWithoutALocalStreamWritesToTheRelay) {
    struct Case {
        const char* role;
        int64_t shards;
        bool localStream;
        int64_t relayed;
    } cases[] = {
        {"worker", 1, false, 1}, {"worker", 4, false, 1}, {"worker", 1, true, 0},
        {"all", 1, false, 0},    {"all", 4, false, 0},    {"web", 1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + "/" + std::to_string(c.shards) + (c.localStream ? " with stream" : ""));
        // Clears the previous case's row, so that the count belongs to this one.
        ASSERT_TRUE(db.a->exec("DELETE FROM sse_relay").ok());
        Hub hub(node(placement(c.role, c.shards), db.a));
        auto client = newClient("ann@x");
        Subscription sub;
        // Without a local stream the subscription stays empty and the client's queue must too.
        if (c.localStream) sub = hub.subscribe(client, {"ann@x"});
        hub.Broadcast("ann@x", "sync_progress", {{"n", 1}});
        // Read without waiting: the insert is done by the time Broadcast() returns.
        EXPECT_EQ(rows(), c.relayed);
        EXPECT_EQ(take(*client).size(), c.localStream ? 1u : 0u);
    }
}

// A web node drains even with one shard, an all node only with several, a worker in neither case.
// Start() reports that decision, and drainsRelay() must give the same answer for the same
// configuration.
TEST_F(RelayTest, DrainRunsOnWebNodesAndOnShardedAllNodesOnly) {
    struct Case {
        const char* role;
        int64_t shards;
        bool drains;
    } cases[] = {{"web", 1, true}, {"all", 3, true}, {"all", 1, false}, {"worker", 1, false}, {"worker", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.role) + "/" + std::to_string(c.shards));
        Hub hub(node(placement(c.role, c.shards), db.b));
        RelayDrain drain(hub, RelayDrainOptions{.interval = 25ms, .clock = &SystemClock::instance()});
        EXPECT_EQ(drain.Start(), c.drains);
        EXPECT_EQ(drain.running(), c.drains);
        EXPECT_EQ(drainsRelay(hub.cluster()), c.drains);
    }
}

TEST_F(RelayTest, UndecodablePayloadIsDeletedWithoutDelivery) {
    Hub web(node(placement("web", 1), db.b));
    auto ann = newClient("ann@x");
    auto sub = web.subscribe(ann, {"ann@x"});
    // Ten seconds old makes both rows due at once, so a single pass is enough.
    const Time old = SystemClock::instance().now() - 10s;
    insertAt("ann@x", old, "{not json");
    insertAt("ann@x", old, R"({"n":2})");
    RelayDrain drain(web, RelayDrainOptions{.clock = &SystemClock::instance()});
    // Runs one pass on the test's own thread without Start(), so the results can be checked
    // directly.
    auto handled = drain.drainOnce();
    ASSERT_TRUE(handled.ok()) << handled.error().message;
    // The broken row counts as handled. Were it kept, each later pass would read it again.
    EXPECT_EQ(*handled, 2u);
    EXPECT_THAT(take(*ann), ElementsAre("event: chat_message\ndata: {\"n\":2}\n\n"));
    EXPECT_EQ(rows(), 0);
}

TEST_F(RelayTest, TheWorkersSharedSignalEndsTheLoop) {
    Hub web(node(placement("web", 1), db.b));
    std::stop_source workers;
    RelayDrain drain(web, RelayDrainOptions{.interval = 20ms, .clock = &SystemClock::instance()});
    ASSERT_TRUE(drain.Start(workers.get_token()));
    workers.request_stop();
    // Five intervals, time for a pass already under way to end before the row appears.
    std::this_thread::sleep_for(100ms);
    insertAt("ann@x", SystemClock::instance().now() - 10s);
    // Ten intervals: a loop still alive would have taken the row, which is old enough to be due.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rows(), 1) << "no drain pass after the signal";
    drain.Stop();

    // A signal that fired before the start ends the loop at once.
    RelayDrain late(web, RelayDrainOptions{.interval = 20ms, .clock = &SystemClock::instance()});
    // True although the signal has already fired: the result tells that this node drains, not that
    // the loop goes on.
    ASSERT_TRUE(late.Start(workers.get_token()));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rows(), 1);
}

TEST_F(RelayTest, StoreFailuresAreLoggedAndNeverReachTheProducer) {
    // A third pool, closed so that store calls on it fail. Pools a and b stay open for the
    // fixture.
    auto closed = db.open();
    closed->close();
    qv::testing::LogCapture log;
    Hub worker(node(placement("worker", 1), closed));
    EXPECT_NO_THROW(worker.Broadcast("ann@x", "sync_progress", {{"n", 1}}));
    // One line for the one broadcast; the producer sees no exception.
    EXPECT_EQ(log.count("[sse] relay insert failed: "), 1u) << log.text();

    Hub web(node(placement("web", 2), closed));
    RelayDrain drain(web, RelayDrainOptions{.interval = 20ms, .clock = &SystemClock::instance()});
    ASSERT_TRUE(drain.Start());
    // A second error proves that the loop goes on after the first.
    EXPECT_TRUE(waitUntil([&] { return log.count("[sse] relay drain error: ") >= 2; })) << log.text();
    drain.Stop();
    EXPECT_TRUE(log.has("[sse] relay drain active (role=web shard=0/2)")) << log.text();
}

}  // namespace
}  // namespace qv::events::relay_test
