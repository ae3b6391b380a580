/*
 * Runs the HTTP client against a local HTTP/2 test server over TLS. Injected callbacks stand in
 * for name lookup and dialling: a name resolves to a fixed documentation address, and dialling
 * that address leads to the loopback server. Requests go out through the blocking fetch or through
 * start with a completion callback, and the tests compare the results with what the server
 * recorded about requests, connections and resets. They cover connection sharing and retirement,
 * deadlines, refusals before connecting, certificate trust, body limits and shutdown.
 */
#include "net/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "support/h2_server.hpp"
#include "support/wait.hpp"
#include "util/task_group.hpp"

namespace qv::net::client_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;
using testing::H2Reply;
using testing::H2Request;
using testing::H2TestServer;

// A client that resolves every name to a TEST-NET address and dials that address on the
// loopback server, trusting the server's CA beside the system's.
struct Fixture {
    explicit Fixture(testing::H2Handler handler, std::shared_ptr<util::TaskGroup> group = nullptr)
        : server(std::move(handler), {"push.example.test"}) {
        ClientOptions o;
        o.resolver = newFunctionResolver([this](const std::string& host) -> Result<Addresses> {
            ++lookups;
            if (host == "push.example.test") return Addresses{"192.0.2.10"};
            return Error("resolve " + host + ": no such host");
        });
        // The client passes in the address it chose after lookup. Recording it and answering with
        // loopback lets a test see that choice, while the URL keeps the host name that the
        // server's certificate is made for.
        o.dial = [this](const std::string& addr, int) {
            dialled = addr;
            return std::pair<std::string, int>("127.0.0.1", server.port());
        };
        o.extraCAFile = server.caFile();
        // With a null group, the default, completions are not handed to a task group supplied by
        // the test.
        o.callbacks = std::move(group);
        client = std::make_unique<Client>(std::move(o));
    }
    std::string url(const std::string& path) const { return "https://push.example.test" + path; }

    // Member order matters. The client's callbacks use server, lookups and dialled through this,
    // and members are destroyed in reverse order, so client must stay last to be gone before the
    // things it uses.
    H2TestServer server;
    std::atomic<int> lookups{0};
    std::string dialled;
    std::unique_ptr<Client> client;
};

Request post(std::string url, std::string body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = {{"content-type", "application/json"}, {"authorization", "bearer abc"}};
    return r;
}

TEST(NetClient, PostsOverHTTP2WithTheJudgedAddressAndTheServersAnswer) {
    Fixture f([](const H2Request& r) { return H2Reply{201, "echo:" + r.body}; });
    auto res = f.client->fetch(post(f.url("/3/device/abc"), R"({"a":1})"));
    ASSERT_TRUE(res.ok()) << res.error().what();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"(echo:{"a":1})");
    // The version is written as major times ten plus minor, so 20 is HTTP/2.
    EXPECT_EQ(res->httpVersion, 20);
    EXPECT_EQ(f.dialled, "192.0.2.10");
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/3/device/abc");
    EXPECT_EQ(reqs[0].authority, "push.example.test");
    EXPECT_EQ(reqs[0].header("authorization"), "bearer abc");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
}

TEST(NetClient, ConcurrentAndLaterRequestsShareOneConnection) {
    Fixture f([](const H2Request&) { return H2Reply{200, "ok"}; });
    std::vector<std::future<Result<Response>>> out;
    // More at once than libcurl's own default of 100 streams per connection.
    for (int i = 0; i < 300; ++i) {
        // A promise can only be moved. Holding it in a shared_ptr makes the callback copyable and
        // keeps the promise alive until the answer arrives, after this loop iteration has ended.
        auto p = std::make_shared<std::promise<Result<Response>>>();
        out.push_back(p->get_future());
        f.client->start(post(f.url("/n/" + std::to_string(i)), "x"),
                        [p](Result<Response> r) { p->set_value(std::move(r)); });
    }
    for (auto& fut : out) {
        auto r = fut.get();
        ASSERT_TRUE(r.ok()) << r.error().what();
        EXPECT_EQ(r->status, 200);
    }
    auto later = f.client->fetch(post(f.url("/later"), "y"));
    ASSERT_TRUE(later.ok());
    // Counted on both sides: the server accepted one connection and the client opened one. The 301
    // requests are the 300 concurrent ones and the later one.
    EXPECT_EQ(f.server.connections(), 1);
    EXPECT_EQ(f.client->connectionsOpened(), 1);
    EXPECT_EQ(f.server.requests().size(), 301u);
}

// libcurl 7.88 resets every HTTP/2 stream it has finished, and nghttp2 (the fake, like any
// server guarding against rapid resets) drops a connection after about 1,000 resets, failing
// the requests still on it. The client moves new requests to a fresh connection in time.
TEST(NetClient, ManyRequestsSucceedOnceEachOnConnectionsRetiredInTime) {
    struct Case {
        const char* name;
        long perConnection;  // the client's limit (0: none)
        int requests;
        int window;  // requests in flight at once
        // An upper bound, checked against the connections the server counted.
        int connections;
    };
    // The bounds follow from the division. 5,000 requests at 450 or more each need at most 12
    // connections, 1,200 at up to 500 need 3, and 25 at 10 need 3. The 900 requests without a
    // limit stay below the roughly 1,000 resets that would end a connection.
    const std::vector<Case> cases = {
        // 450 to 500 a connection: the next one opens with 50 of the budget left.
        {"past the reset guard, concurrent across retirements", 500, 5000, 300, 12},
        {"one burst past a connection's budget", 500, 1200, 1200, 3},
        {"one at a time", 10, 25, 1, 3},
        {"no limit under the guard", 0, 900, 300, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2TestServer server([](const H2Request& r) { return H2Reply{200, r.path}; }, {"push.example.test"});
        ClientOptions o;
        o.resolver =
            newFunctionResolver([](const std::string&) -> Result<Addresses> { return Addresses{"192.0.2.10"}; });
        o.dial = [&](const std::string&, int) { return std::pair<std::string, int>("127.0.0.1", server.port()); };
        o.extraCAFile = server.caFile();
        o.maxRequestsPerConnection = c.perConnection;
        Client client(std::move(o));
        std::vector<std::future<Result<Response>>> out;
        for (int i = 0; i < c.requests; ++i) {
            // Keeps at most window requests out: before request i starts, request i - window must
            // be finished. With a window of 1, request 1 waits for request 0; with 1,200 of 1,200
            // nothing waits and all go out in one burst.
            if (i >= c.window) out[static_cast<size_t>(i - c.window)].wait();
            auto p = std::make_shared<std::promise<Result<Response>>>();
            out.push_back(p->get_future());
            client.start(post("https://push.example.test/n/" + std::to_string(i), "x"),
                         [p](Result<Response> r) { p->set_value(std::move(r)); });
        }
        int failed = 0;
        for (int i = 0; i < c.requests; ++i) {
            auto r = out[static_cast<size_t>(i)].get();
            // The server answers with the request's path, so an answer delivered to the wrong
            // request counts as a failure too.
            if (!r.ok() || r->status != 200 || r->body != "/n/" + std::to_string(i)) ++failed;
        }
        EXPECT_EQ(failed, 0);
        // Counts how often each path reached the server. A request sent again on a new connection
        // would look fine to the caller but show up here with a count of 2.
        std::map<std::string, int> seen;
        std::map<int, int> perConnection;
        for (const auto& r : server.requests()) {
            ++seen[r.path];
            ++perConnection[r.connection];
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(c.requests));
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.second == 1; }));
        EXPECT_LE(server.connections(), c.connections);
        if (c.perConnection > 0) {
            for (const auto& [conn, n] : perConnection) EXPECT_LE(n, c.perConnection) << "connection " << conn;
        }
        // No GOAWAY from the server means that the client changed connections by itself, before
        // the reset guard stepped in.
        EXPECT_EQ(server.goawaysSent(), 0);
        EXPECT_LT(server.mostResetsOnOneConnection(), 1000);
        // Retired connections are closed once they have carried their last answer.
        (void)waitUntil([&] { return server.openConnections() <= 1; }, 2s);
        // The wait above also accepts zero, but this check wants exactly one: the connection in
        // current use stays open for later requests.
        EXPECT_EQ(server.openConnections(), 1);
    }
}

// A request of 300 ms fails on its own deadline, long before the server's 1.5 s answer.
void expectOwnDeadline(Fixture& f, Request r) {
    r.timeout = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto res = f.client->fetch(std::move(r));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().what(), "net: deadline exceeded");
    // The bound lies between the 300 ms deadline and the 1.5 s answer, which leaves room for a
    // slow machine while still showing that the server was not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
}

TEST(NetClient, ARequestPastItsDeadlineFailsWithoutWaitingForTheServer) {
    Fixture f([](const H2Request&) {
        std::this_thread::sleep_for(1500ms);
        return H2Reply{200, "late"};
    });
    expectOwnDeadline(f, post(f.url("/slow"), "x"));
}

TEST(NetClient, ARequestWaitingForAFreshConnectionsFirstAnswerKeepsItsDeadline) {
    Fixture f([](const H2Request& r) {
        if (r.path == "/slow") std::this_thread::sleep_for(1500ms);
        return H2Reply{200, "ok"};
    });
    // The callback refers to this local, so the test must not end normally before the first answer
    // is in; the get on the last line waits for it.
    std::promise<Result<Response>> first;
    f.client->start(post(f.url("/slow"), "x"), [&](Result<Response> r) { first.set_value(std::move(r)); });
    // Starts while the only connection has yet to answer anything. The deadline has to count
    // during that wait, and its failure must leave the slow first request unharmed.
    expectOwnDeadline(f, post(f.url("/quick"), "y"));
    EXPECT_TRUE(first.get_future().get().ok());
}

TEST(NetClient, RefusalsBeforeAnyConnection) {
    struct Case {
        const char* name;
        std::string url;
        AddressCheck check;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown host", "https://nowhere.example.test/x", nullptr, "net: resolve nowhere.example.test: no such host"},
        {"address refused", "https://push.example.test/x",
         [](const std::string&, const Addresses& a) -> Status {
             return Error("address " + a.front() + " is not allowed");
         },
         "address 192.0.2.10 is not allowed"},
        {"scheme", "ftp://push.example.test/x", nullptr, "net: unsupported scheme \"ftp\""},
        {"malformed", "https://", nullptr, "net: malformed URL"},
    };
    // A new server for each case makes the zero connection count below speak for that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H2TestServer server([](const H2Request&) { return H2Reply{}; }, {"push.example.test"});
        ClientOptions o;
        o.resolver = newFunctionResolver([](const std::string& host) -> Result<Addresses> {
            if (host == "push.example.test") return Addresses{"192.0.2.10"};
            return Error("resolve " + host + ": no such host");
        });
        o.dial = [&](const std::string&, int) { return std::pair<std::string, int>("127.0.0.1", server.port()); };
        // The check receives the host and the addresses found for it, so it runs after lookup and
        // before dialling. Its error reaches the caller unchanged, without the "net: " prefix that
        // the client's own errors carry.
        o.check = c.check;
        o.extraCAFile = server.caFile();
        Client client(std::move(o));
        Request r;
        r.url = c.url;
        auto res = client.fetch(std::move(r));
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().what(), c.error);
        EXPECT_EQ(server.connections(), 0);
    }
}

TEST(NetClient, AServerOutsideTheTrustAnchorsIsRefused) {
    H2TestServer server([](const H2Request&) { return H2Reply{}; }, {"push.example.test"});
    ClientOptions o;
    o.resolver = newFunctionResolver([](const std::string&) -> Result<Addresses> { return Addresses{"192.0.2.10"}; });
    o.dial = [&](const std::string&, int) { return std::pair<std::string, int>("127.0.0.1", server.port()); };
    Client client(std::move(o));  // no extra CA: the test CA is unknown
    Request r;
    r.url = "https://push.example.test/x";
    auto res = client.fetch(std::move(r));
    ASSERT_FALSE(res.ok());
    // The TLS handshake fails after the connection is made, so the proof is that no request
    // arrived, not that no connection was opened.
    EXPECT_TRUE(server.requests().empty());
}

TEST(NetClient, AnOversizedBodyFailsTheRequest) {
    Fixture f([](const H2Request&) { return H2Reply{200, std::string(5000, 'x')}; });
    Request r = post(f.url("/big"), "");
    // The limit belongs to the single request. The 5,000-byte body exceeds it, and the caller gets
    // an error instead of a shortened body.
    r.maxResponseBytes = 1000;
    auto res = f.client->fetch(std::move(r));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().what(), "net: response body over 1000 bytes");
}

TEST(NetClient, CompletionsRunOnTheTaskGroup) {
    auto group = std::make_shared<util::TaskGroup>(util::TaskGroupOptions{1, 16, "nettest"});
    // A first task reports the id of the group's thread. Comparing it with the completion's thread
    // works because the group is set up with one thread; with more, another could run the
    // completion.
    std::promise<std::thread::id> worker;
    group->trySubmit([&](std::stop_token) { worker.set_value(std::this_thread::get_id()); });
    const auto workerId = worker.get_future().get();
    Fixture f([](const H2Request&) { return H2Reply{200, "ok"}; }, group);
    std::promise<std::thread::id> ran;
    f.client->start(post(f.url("/x"), "x"), [&](Result<Response> r) {
        EXPECT_TRUE(r.ok());
        ran.set_value(std::this_thread::get_id());
    });
    EXPECT_EQ(ran.get_future().get(), workerId);
    // The client goes first so that it can no longer hand completions to the group when the group
    // is joined.
    f.client.reset();
    group->join();
}

TEST(NetClient, StoppingFailsTheRequestsStillOut) {
    // Declared before the fixture because the server's handler writes to it and must not outlive
    // it.
    std::atomic<bool> arrived{false};
    auto f = std::make_unique<Fixture>([&arrived](const H2Request&) {
        arrived = true;
        std::this_thread::sleep_for(800ms);
        return H2Reply{200, "late"};
    });
    std::promise<Result<Response>> p;
    f->client->start(post(f->url("/slow"), "x"), [&](Result<Response> r) { p.set_value(std::move(r)); });
    // Without this wait the client could be destroyed before the request was sent, and the test
    // would not cover a request already at the server.
    ASSERT_TRUE(waitUntil([&] { return arrived.load(); }, 5s, "the request at the server"));
    // Destroys the client alone; the server stays up. The pending callback still has to be called,
    // with an error, or the get below would block for ever.
    f->client.reset();
    auto r = p.get_future().get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), "net: client stopped");
}

}  // namespace
}  // namespace qv::net::client_test
