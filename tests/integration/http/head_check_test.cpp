// Head checks over real loopback sockets: a request its route's guards refuse is answered
// before any of its body is read, a chunked body stops at the route's cap, and a body that
// is let in is spooled in the server's own folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "http/reply.hpp"
#include "http/server.hpp"
#include "support/test_env.hpp"
#include "test_client.hpp"

namespace qv::http::head_check_test {
namespace {

using qv::testing::TestClient;

constexpr uint64_t kMiB = 1 << 20;

// The folder of the file behind a descriptor of this process ("" when it has none).
std::string folderOf(int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (n <= 0) return {};
    std::string path(link, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

class HeadCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // Let in only with "X-Pass: yes"; the handler reports the body's size and where it was spooled.
        auto admit = [](Request& r, ResponseWriter& w) {
            if (r.headers.get("X-Pass") != "yes") writeError(w, 401, R"({"error":"Not authenticated"})");
        };
        auto sizeAndFolder = [](Request& r, ResponseWriter& w) {
            w.write(std::to_string(r.body->size()) + " " + (r.body->inMemory() ? "memory" : folderOf(r.body->fd())));
        };
        auto ok = [](Status st) { ASSERT_TRUE(st.ok()) << st.error().message; };
        ok(router.handle("/guarded", sizeAndFolder, {.maxBodyBytes = 1024 * kMiB}, admit));
        ok(router.handle("/capped", sizeAndFolder, {.maxBodyBytes = 8 * kMiB}, admit));
        ok(router.handle("/open", sizeAndFolder, {.maxBodyBytes = 8 * kMiB}));

        ServerOptions o;
        o.workerThreads = 2;
        o.routeOptions = [this](const Request& r) { return router.optionsFor(r); };
        o.checkHeads = true;
        o.spoolFolder = spool.path().string();
        server = std::make_unique<Server>(o, router.handler());
        auto started = server->start();
        ASSERT_TRUE(started.ok()) << started.error().message;
        port = *started;
    }

    static std::string head(const std::string& path, const std::string& extra) {
        return "POST " + path + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
    }

    qv::testing::TempDir spool;
    Router router;
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

TEST_F(HeadCheck, RefusedHeadsAreAnsweredBeforeTheirBodyIsRead) {
    struct Case {
        const char* name;
        std::string extra;  // headers
        bool chunked;
    } cases[] = {
        {"declared length", "Content-Length: " + std::to_string(200 * kMiB) + "\r\n", false},
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
        {"expecting 100-continue", "Expect: 100-continue\r\nContent-Length: " + std::to_string(200 * kMiB) + "\r\n",
         false},
    };
    for (const auto& c : cases) {
        const uint64_t before = server->bytesRead();
        TestClient client(port, 10000);
        ASSERT_TRUE(client.send(head("/guarded", c.extra))) << c.name;
        client.streamBody(200 * kMiB, c.chunked);
        auto r = client.read();
        EXPECT_EQ(r.status, 401) << c.name;  // never a 100 first
        EXPECT_EQ(r.header("Connection"), "close") << c.name;
        EXPECT_TRUE(client.waitClosed(5000)) << c.name;
        // What the server took from the socket: the head and the drain before its close.
        EXPECT_LT(server->bytesRead() - before, kMiB) << c.name;
    }
    // Nothing was spooled, and the server goes on.
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
    EXPECT_EQ(qv::testing::fetch(port, "POST", "/guarded", {{"X-Pass", "yes"}}, "abc").body, "3 memory");
}

TEST_F(HeadCheck, ChunkedBodiesStopAtTheRouteCap) {
    // Past the cap the server takes at most one read's room and the drain before its close;
    // the chunks' framing is a few bytes each.
    constexpr uint64_t kSlack = 256 * 1024;
    for (const char* path : {"/capped", "/open"}) {
        const uint64_t before = server->bytesRead();
        TestClient client(port, 10000);
        ASSERT_TRUE(client.send(head(path, "X-Pass: yes\r\nTransfer-Encoding: chunked\r\n")));
        client.streamBody(200 * kMiB, true);
        EXPECT_EQ(client.read().status, 413) << path;
        EXPECT_TRUE(client.waitClosed(5000)) << path;
        const uint64_t taken = server->bytesRead() - before;
        EXPECT_GE(taken, 8 * kMiB) << path;
        EXPECT_LT(taken, 8 * kMiB + kSlack) << path;
    }
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
}

TEST_F(HeadCheck, BodiesLetInAreReadAndSpooledInTheServersFolder) {
    struct Case {
        const char* path;
        std::string extra;
        bool chunked;
    } cases[] = {
        {"/guarded", "X-Pass: yes\r\nContent-Length: " + std::to_string(4 * kMiB) + "\r\n", false},
        {"/guarded", "X-Pass: yes\r\nTransfer-Encoding: chunked\r\n", true},
        {"/open", "Content-Length: " + std::to_string(4 * kMiB) + "\r\n", false},
    };
    for (const auto& c : cases) {
        TestClient client(port, 10000);
        ASSERT_TRUE(client.send(head(c.path, c.extra))) << c.path;
        EXPECT_GE(client.streamBody(4 * kMiB, c.chunked), 4 * kMiB) << c.path;
        auto r = client.read();
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.body, std::to_string(4 * kMiB) + " " + spool.path().string()) << c.path;
    }
}

}  // namespace
}  // namespace qv::http::head_check_test
