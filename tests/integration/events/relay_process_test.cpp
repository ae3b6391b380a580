// An event crossing between two processes through the relay table: a worker node in another
// process broadcasts for an account whose stream is open here, on a web node that drains.
// SQLite file here; the MariaDB test server when registered by qv_test_on_mariadb.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "events/event_stream.hpp"
#include "events/hub.hpp"
#include "events/relay.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "sse_client.hpp"
#include "store/handle.hpp"
#include "support/wait.hpp"
#include "unit/events/events_test_util.hpp"
#include "unit/events/shared_store.hpp"

using qv::testing::waitUntil;

// Builds a web node inside the test process, runs the peer executable as a child on the same
// database, and reads the peer's events back over a real HTTP stream. The hub ties the node
// together: the drain gets it to pass relayed events on, and the stream handler subscribes
// accounts to it. A test starts the drain itself, opens its stream, and only then runs the peer,
// which has finished when runPeer returns.
extern char** environ;

namespace qv::events::relay_process_test {
namespace {

using namespace std::chrono_literals;

// Runs the peer with these variables added to the environment; its exit status.
int runPeer(const std::vector<std::string>& vars) {
    // The added variables come before the inherited ones, because with a duplicate name getenv
    // normally returns the first match.
    std::vector<std::string> all(vars);
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete; a reallocation while it grows would leave
    // them dangling.
    for (auto& v : all) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string path = QV_EVENTS_PEER;
    char* argv[] = {path.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives -1, so it can't be mistaken for the peer's own 0 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RelayProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::ClusterConfig web;
        web.Role = "web";
        hub = std::make_unique<Hub>(HubOptions{web, std::make_shared<store::Handle>(db.b)});
        drain =
            std::make_unique<RelayDrain>(*hub, RelayDrainOptions{.interval = 50ms, .clock = &SystemClock::instance()});
        StreamOptions o;
        o.account = [](const http::Request& r) { return std::string(r.headers.get("X-Account")); };
        o.heartbeat = 200ms;
        ASSERT_TRUE(router.handle("/api/events", NewEventStreamHandler(*hub, o)).ok());
        server = std::make_unique<http::Server>(http::ServerOptions{}, router.handler());
        auto p = server->start();
        ASSERT_TRUE(p.ok()) << p.error().message;
        port = *p;
    }
    void TearDown() override {
        server->stop();
        drain->Stop();
    }

    std::vector<std::string> peerDatabase() const {
        if (db.sqlite) return {"QV_PEER_SQLITE=" + db.sqlite->path()};
        const auto& t = db.target;
        return {"QV_PEER_DB_HOST=" + t.host, "QV_PEER_DB_PORT=" + std::to_string(t.port), "QV_PEER_DB_USER=" + t.user,
                "QV_PEER_DB_PASSWORD=" + t.password, "QV_PEER_DB_NAME=" + t.database};
    }

    // Members are destroyed in reverse order, so the server and the drain go before the hub they
    // refer to.
    eventstest::SharedStore db;
    std::unique_ptr<Hub> hub;
    std::unique_ptr<RelayDrain> drain;
    http::Router router;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
};

TEST_F(RelayProcessTest, WorkerProcessEventsReachAStreamOnTheDrainingNode) {
    ASSERT_TRUE(drain->Start());
    eventstest::SseClient s(port, "/api/events", {{"X-Account", "ann@x.test"}});
    ASSERT_EQ(s.head.status, 200);
    ASSERT_EQ(s.next(), "retry: 3000\nevent: connected\ndata: {\"type\":\"connected\"}\n\n");
    // Waits for the subscription itself, so no row can be drained before a stream is there to
    // receive it.
    ASSERT_TRUE(waitUntil([&] { return hub->subscribers("ann@x.test") == 1; }));

    auto vars = peerDatabase();
    for (std::string v : {"QV_PEER_EMAIL=ann@x.test", "QV_PEER_TYPE=chat_message", "QV_PEER_COUNT=3"})
        vars.push_back(v);
    ASSERT_EQ(runPeer(vars), 0);

    for (int i = 0; i < 3; ++i) {
        // Skips the heartbeats, which are due every 200 ms and may fall between events.
        auto f = s.nextEvent();
        ASSERT_TRUE(f) << "event " << i;
        EXPECT_EQ(*f, "event: chat_message\ndata: {\"n\":" + std::to_string(i) + "}\n\n");
    }
    // Polled, since a row may outlive its delivery for a moment. A failed query counts as not yet
    // empty.
    EXPECT_TRUE(waitUntil([&] {
        auto n = db.a->queryRow("SELECT COUNT(*) FROM sse_relay");
        return n.ok() && n->int64(0).value_or(-1) == 0;
    })) << "delivered rows are deleted";
}

}  // namespace
}  // namespace qv::events::relay_process_test
