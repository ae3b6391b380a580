// The server over real loopback sockets: keep-alive, limits, malformed input, uploads,
// streams and shutdown.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "http/multipart.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"
#include "support/wait.hpp"
#include "test_client.hpp"
#include "util/crypto.hpp"

using qv::testing::waitUntil;

namespace qv::http::server_test {
namespace {

using qv::testing::fetch;
using qv::testing::RawResponse;
using qv::testing::TestClient;

// Linux lists one directory per live thread under /proc/self/task. Names starting with a dot are
// skipped because readdir also returns "." and "..". If the directory cannot be opened the count
// is 0.
size_t threadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// kB from /proc/self/status.
long statusKB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // A line looks like "VmRSS:    1234 kB": the colon in the prefix keeps a key from matching a
    // longer one, and stol skips the blanks and stops before the unit. A key that is not found
    // gives -1.
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Gives each test its own router and running server. Handlers run on server threads while the test
// body acts as the client, so what they share, the opened streams and the recorded ends, is
// reached under mu.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT_TRUE returns only from this lambda, so SetUp itself goes on after a failed
        // registration. The fatal failure is still recorded, and gtest then skips the test body.
        auto ok = [](Status st) { ASSERT_TRUE(st.ok()) << st.error().message; };
        ok(router.handle("/hello", [](Request&, ResponseWriter& w) { w.write("hi"); }));
        // Runs inline on the I/O thread, while /hello goes to a worker, so the tests cover both
        // ways a reply reaches a connection.
        ok(router.handle("/inline", [](Request&, ResponseWriter& w) { w.write("fast"); }, {.nonBlocking = true}));
        // The route limit and the bound given to readAll are the same 1 MiB (1,048,576 bytes).
        // Keep them equal, so that a body the server lets through also fits the read.
        ok(router.handle("POST /echo", [](Request& r, ResponseWriter& w) { w.write(*r.body->readAll(1 << 20)); },
                         {.maxBodyBytes = 1 << 20}));
        // 200 MiB leaves room for the 100 MiB upload plus its multipart framing, which the 64 KiB
        // default would refuse.
        ok(router.handle("/upload", [](Request& r, ResponseWriter& w) { upload(r, w); },
                         {.maxBodyBytes = 200ull << 20}));
        ok(router.handle("/events", [this](Request&, ResponseWriter& w) { openStream(w); }));
        ok(router.handle("/throw", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }));

        ServerOptions o;
        o.ioThreads = 2;
        o.workerThreads = 4;
        // Short enough for the timeout test to see the cut well inside its waits of 2000 ms.
        o.headerTimeout = std::chrono::milliseconds(400);
        // Holds for routes that set no limit of their own: 65,536 bytes, so the 70,000 declared to
        // /hello in the malformed-request test is too much.
        o.defaultMaxBodyBytes = 64 * 1024;
        o.routeOptions = [this](const Request& r) { return router.optionsFor(r); };
        // The tests look for this header on replies to requests that are refused, to see that
        // these carry the configured headers as well.
        o.errorHeaders.set("X-Frame-Options", "DENY");
        server = std::make_unique<Server>(o, router.handler());
        auto port = server->start();
        ASSERT_TRUE(port.ok()) << port.error().message;
        this->port = *port;
    }

    // Answers "<size> <sum> <title>". The client computes the same sum over the bytes it sends, so
    // equal replies mean that content and order survived parsing and spooling without the file
    // being sent back.
    static void upload(Request& r, ResponseWriter& w) {
        auto form = parseMultipartForm(r);
        if (!form) return writeError(w, 400, R"({"error":"invalid upload"})");
        const FilePart* f = form->file("file");
        if (!f) return writeError(w, 400, R"({"error":"missing file"})");
        // Digest the part in pieces, as a handler that stores it would.
        std::string chunk(1 << 16, '\0'), digestInput;
        uint64_t seen = 0, sum = 0;
        // readAt may return less than a full chunk, so the offset moves by what was read. Zero
        // bytes before the declared size counts as a failure; otherwise seen would stop growing
        // and the loop would never end.
        while (seen < f->size) {
            auto n = f->readAt(seen, chunk.data(), chunk.size());
            if (!n || *n == 0) return writeError(w, 500, "read failed");
            for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(chunk[i]);
            seen += *n;
        }
        w.write(std::to_string(f->size) + " " + std::to_string(sum) + " " + std::string(form->values.get("title")));
    }

    // Returns while the stream is still open. The shared pointer kept in streams lets the test
    // push to it or close it later from its own thread. The callback is set before the stream is
    // published there, so an end brought about by the test is recorded.
    void openStream(ResponseWriter& w) {
        w.header().set("Content-Type", "text/event-stream");
        auto s = w.startStream(16);
        s->onClose([this](StreamEnd e) {
            std::lock_guard lk(mu);
            ends.push_back(e);
        });
        std::lock_guard lk(mu);
        streams.push_back(s);
    }

    // The index follows the order in which handlers stored their streams. The handler runs on a
    // worker, so a test cannot assume it has got that far and polls for up to 2 seconds. The
    // result is null if the stream never appears, so check it before use.
    std::shared_ptr<Stream> waitForStream(size_t index) {
        std::shared_ptr<Stream> found;
        (void)waitUntil(
            [&] {
                std::lock_guard lk(mu);
                if (streams.size() > index) found = streams[index];
                return found != nullptr;
            },
            std::chrono::seconds(2));
        return found;
    }

    // Takes the lock because close callbacks may append to ends from a server thread at the same
    // moment.
    size_t endsSeen(StreamEnd which) {
        std::lock_guard lk(mu);
        return static_cast<size_t>(std::count(ends.begin(), ends.end(), which));
    }

    // Uses a fresh connection, so the answer tells whether the server still works, whatever
    // happened to the connection the test used before.
    bool servesHello() {
        auto r = fetch(port, "GET", "/hello");
        return r.status == 200 && r.body == "hi";
    }

    // Declared before server and so destroyed after it: the server's routeOptions callback refers
    // to this object.
    Router router;
    std::unique_ptr<Server> server;
    uint16_t port = 0;
    std::mutex mu;  // guards streams and ends
    std::vector<std::shared_ptr<Stream>> streams;
    std::vector<StreamEnd> ends;
};

TEST_F(ServerTest, KeepAlivePipeliningAndHttp10) {
    TestClient c(port);
    // Both requests leave in one send. The second is answered inline and could be ready before the
    // first, which needs a worker, yet the replies must come back in request order.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\nGET /inline HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto first = c.read(), second = c.read();
    EXPECT_EQ(first.body, "hi");
    EXPECT_EQ(second.body, "fast");
    EXPECT_EQ(first.header("Content-Length"), "2");
    EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
    EXPECT_TRUE(first.has("Date"));
    ASSERT_TRUE(c.request("GET", "/hello"));
    EXPECT_EQ(c.read().status, 200) << "the connection stays open";

    TestClient old(port);
    // HTTP/1.0 requires no Host header, and without a keep-alive request the server has to close
    // after the reply.
    ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
    auto r = old.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(old.waitClosed(2000));
}

TEST_F(ServerTest, HeadHasLengthButNoBody) {
    TestClient c(port);
    ASSERT_TRUE(c.request("HEAD", "/hello"));
    // The flag makes the client stop after the head. Without it, read() would wait for the two
    // bytes that Content-Length announces and a HEAD reply never sends.
    auto r = c.read(true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "2");
    ASSERT_TRUE(c.request("GET", "/hello"));
    EXPECT_EQ(c.read().body, "hi") << "no stray body bytes before the next reply";
}

TEST_F(ServerTest, MalformedAndOversizedRequestsGet4xxAndTheServerGoesOn) {
    const std::string big(100 * 1024, 'h');
    struct Case {
        const char* name;
        // A std::string rather than a C string, because the binary case contains zero bytes; its
        // explicit length of 11 keeps the bytes after them.
        std::string bytes;
        int status;
    } cases[] = {
        {"garbage line", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET /hello HTTP/9.9\r\nHost: a\r\n\r\n", 400},
        {"unsupported version", "GET /hello HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        {"no host", "GET /hello HTTP/1.1\r\n\r\n", 400},
        {"relative target", "GET hello HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
        {"header too large", "GET /hello HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n", 431},
        {"declared body too large", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\nxx", 413},
        {"default limit", "POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n", 413},
        {"chunked body too large",
         "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(4096, 'c'),
         413},
        {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    };
    // Each case needs its own connection, since the server closes it after the refusal. The 413
    // cases send far less than they declare: chunk size 200000 is hexadecimal, 2,097,152 bytes
    // against a limit of 1,048,576, and only 4096 follow. The refusal must therefore come from the
    // declared size, not from counting received bytes.
    for (const auto& c : cases) {
        TestClient client(port);
        ASSERT_TRUE(client.send(c.bytes)) << c.name;
        auto r = client.read();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.header("Connection"), "close") << c.name;
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.name;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
        if (c.status == 413) {
            EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n") << c.name;
        }
        EXPECT_TRUE(client.waitClosed(3000)) << c.name;
        EXPECT_TRUE(servesHello()) << "after " << c.name;
    }
}

TEST_F(ServerTest, BodyWithinLimitAndExpectContinue) {
    auto r = fetch(port, "POST", "/echo", {}, "payload");
    EXPECT_EQ(r.body, "payload");

    TestClient c(port);
    // The client holds the body back until the interim reply arrives. read() returns after the
    // head of a 1xx reply, so the next read() gets the final one.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(c.read().status, 100);
    ASSERT_TRUE(c.send("hello"));
    EXPECT_EQ(c.read().body, "hello");

    TestClient chunked(port);
    // Two chunks of 3 and 2 bytes must reach the handler joined, without their size lines.
    ASSERT_TRUE(chunked.send(
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.read().body, "abcde");
}

TEST_F(ServerTest, SlowOrSilentClientsAreCutOffAtTheHeaderTimeout) {
    // One client sends nothing and the other stops in the middle of a header. Both connections are
    // open at once, so their 400 ms run side by side.
    TestClient silent(port), slow(port);
    ASSERT_TRUE(slow.send("GET /hello HTTP/1.1\r\nHo"));
    EXPECT_TRUE(silent.waitClosed(2000));
    EXPECT_TRUE(slow.waitClosed(2000));
    EXPECT_TRUE(servesHello());
}

TEST_F(ServerTest, ThrowingHandlerAnswers500) {
    auto r = fetch(port, "GET", "/throw");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Internal Server Error\n");
    EXPECT_TRUE(servesHello());
}

TEST_F(ServerTest, BrokenMultipartIsA400FromTheHandler) {
    // The body is complete by its Content-Length but lacks the closing boundary. The server thus
    // accepts the request, and it is the parser in the handler that fails.
    auto r = fetch(port, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=zz"}},
                   "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nno end");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid upload\"}\n");
}

TEST_F(ServerTest, HundredMiBUploadIsReceivedWithoutHoldingItInMemory) {
    constexpr uint64_t kSize = 100ull << 20;
    const std::string head =
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbig one\r\n"
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--BoUnDaRy--\r\n";

    // Peak resident memory from here on (writing 5 resets the high-water mark).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The baseline is taken before the client exists, so the growth measured later also includes
    // the client's own buffers, which live in this process.
    const long baseKB = statusKB("VmRSS");

    // The reply comes only after the whole upload has been received, parsed and digested, hence a
    // receive timeout of a minute.
    TestClient c(port, 60000);
    ASSERT_TRUE(
        c.send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=BoUnDaRy\r\n"
               "Content-Length: " +
               std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head));
    std::string chunk(1 << 16, '\0');
    uint64_t sum = 0;
    // kSize is an exact multiple of the 65,536-byte chunk, 1600 of them, so the loop sends
    // precisely the length declared above. Another chunk size must divide it too.
    for (uint64_t sent = 0; sent < kSize; sent += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) {
            // The pattern repeats every 251 bytes, which does not divide the chunk size: 65,536
            // leaves a remainder of 25, so neighbouring chunks differ and a lost or repeated one
            // shows up in the sum.
            chunk[i] = static_cast<char>((sent + i) * 7 % 251);
            sum = sum * 31 + static_cast<unsigned char>(chunk[i]);
        }
        ASSERT_TRUE(c.send(chunk));
    }
    ASSERT_TRUE(c.send(tail));
    auto r = c.read();
    // Read after the reply, so that the peak covers receiving, parsing and the handler's digest.
    const long peakKB = statusKB("VmHWM");

    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, std::to_string(kSize) + " " + std::to_string(sum) + " big one");
    const long growthMiB = (peakKB - baseKB) / 1024;
    RecordProperty("peak_rss_growth_mib", static_cast<int>(growthMiB));
    std::printf("[ upload   ] 100 MiB multipart: peak RSS grew by %ld MiB (base %ld MiB)\n", growthMiB, baseKB / 1024);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed blocks resident
    EXPECT_LT(growthMiB, 24) << "the upload must not be held in memory";
#endif
}

// Write calls of this process so far (/proc/self/io; socket sends are not counted there).
long writeCalls() {
    std::ifstream in("/proc/self/io");
    std::string line;
    // The prefix "syscw:" has six characters, and stol skips the blank after it. If the file or
    // the line is missing the result is -1, which the caller must rule out before subtracting.
    while (std::getline(in, line))
        if (line.rfind("syscw:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A large body is read in large pieces and spooled in as many writes: read 512 bytes at a time,
// 16 MiB took 32,768 reads and writes.
TEST_F(ServerTest, LargeBodiesAreSpooledInLargeWrites) {
    constexpr uint64_t kSize = 16ull << 20;
    const std::string head =
        "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    const std::string tail = "\r\n--BoUnDaRy--\r\n";
    // The counter covers the whole process, so it is read before the upload starts and only the
    // difference is used.
    const long before = writeCalls();
    ASSERT_GE(before, 0);
    TestClient c(port, 60000);
    ASSERT_TRUE(
        c.send("POST /upload HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=BoUnDaRy\r\n"
               "Content-Length: " +
               std::to_string(head.size() + kSize + tail.size()) + "\r\n\r\n" + head));
    const std::string chunk(1 << 20, 'x');
    for (uint64_t sent = 0; sent < kSize; sent += chunk.size()) ASSERT_TRUE(c.send(chunk));
    ASSERT_TRUE(c.send(tail));
    auto r = c.read();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.substr(0, r.body.find(' ')), std::to_string(kSize));
    // The bound is 16 MiB / 8192 = 2048 calls. Writes of 64 KiB would need 256 and pass; writes of
    // 4 KiB would need 4096 and fail.
    EXPECT_LT(writeCalls() - before, static_cast<long>(kSize / 8192)) << "the body was spooled in small writes";
    // The connection goes on with its next request.
    ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(c.read().body, "hi");
}

TEST_F(ServerTest, StreamFramesPushedFromAnotherThreadArriveInOrder) {
    TestClient c(port);
    ASSERT_TRUE(c.request("GET", "/events"));
    auto head = c.readHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    auto s = waitForStream(0);
    ASSERT_TRUE(s);
    // The thread copies the shared pointer, so it holds the stream itself. A Full result is
    // retried after a pause, because moving on would lose the frame and break the expected
    // sequence.
    std::thread producer([s] {
        for (int i = 0; i < 5; ++i) {
            while (s->push("data: " + std::to_string(i) + "\n\n") == Stream::Push::Full)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s->close();
    });
    std::string all;
    while (auto chunk = c.readChunk()) all += *chunk;
    producer.join();
    EXPECT_EQ(all, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
    EXPECT_TRUE(c.waitClosed(2000));
    (void)waitUntil([&] { return endsSeen(StreamEnd::Finished) != 0; }, std::chrono::seconds(1));
    // The client can see the connection close before the callback has run on the server's side,
    // which is why the count is polled first. Exactly one end must be recorded.
    EXPECT_EQ(endsSeen(StreamEnd::Finished), 1u);
}

TEST_F(ServerTest, DepartedClientEndsItsStream) {
    {
        TestClient c(port);
        ASSERT_TRUE(c.request("GET", "/events"));
        EXPECT_EQ(c.readHead().status, 200);
        // Waits inside the scope so that the handler has stored its stream before the client's
        // destructor closes the socket.
        ASSERT_TRUE(waitForStream(0));
    }
    auto s = waitForStream(0);
    (void)waitUntil([&] { return s->end() != StreamEnd::Open; }, std::chrono::seconds(2));
    EXPECT_EQ(s->end(), StreamEnd::Departed);
    // A push after the end must report Closed and not Full, or a producer that retries on Full
    // would loop forever.
    EXPECT_EQ(s->push("late"), Stream::Push::Closed);
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(ServerTest, OpenStreamsCostNoThreadsAndStopEndsThem) {
    const size_t before = threadCount();
    std::vector<std::unique_ptr<TestClient>> clients;
    // All requests are sent before any head is read, so the 300 streams are opened together and
    // stay open at the same time.
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->request("GET", "/events"));
    }
    for (auto& c : clients) ASSERT_EQ(c->readHead().status, 200);
    // Index 299 exists only once all 300 handlers have stored their streams, which makes the
    // counts below stable.
    ASSERT_TRUE(waitForStream(299));
    EXPECT_EQ(server->openStreams(), 300u);
    // The handlers' workers start with the first requests, up to their four; no stream holds one.
    EXPECT_LE(threadCount(), before + 4);
    EXPECT_TRUE(servesHello());

    server->stop();
    // Checked with no wait: every close callback must have run by the time stop() returns.
    EXPECT_EQ(endsSeen(StreamEnd::ServerStopped), 300u);
    EXPECT_EQ(server->openConnections(), 0u);
}

// Handlers that wait long on another server run on their own lane: however many wait, the
// workers still serve every other route at once.
TEST(Server, SlowLaneNeverHoldsTheWorkers) {
    // These locals are captured by reference in the handlers, so they are declared before the
    // server, which is then destroyed first.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waiting{0};
    Router router;
    ASSERT_TRUE(router
                    .handle("/slow",
                            [&](Request&, ResponseWriter& w) {
                                // Counted before the wait, so the number tells how many handlers
                                // have been entered, not how many requests were sent.
                                ++waiting;
                                std::unique_lock lk(mu);
                                cv.wait(lk, [&] { return release; });
                                w.write("slow");
                            },
                            {.slowLane = true})
                    .ok());
    ASSERT_TRUE(router.handle("/quick", [](Request&, ResponseWriter& w) { w.write("quick"); }).ok());
    ServerOptions o;
    o.workerThreads = 2;
    o.slowLaneThreads = 2;
    o.routeOptions = [&](const Request& r) { return router.optionsFor(r); };
    Server s(o, router.handler());
    auto port = s.start();
    ASSERT_TRUE(port.ok());

    // More slow requests than either pool has threads: two wait in their handlers, the rest queue.
    std::vector<std::thread> slow;
    // Sized before the threads start: each one writes only its own element, and the vector must
    // not reallocate under them.
    std::vector<std::string> bodies(6);
    for (int i = 0; i < 6; ++i) slow.emplace_back([&, i] { bodies[i] = fetch(*port, "GET", "/slow").body; });
    (void)waitUntil([&] { return waiting >= 2; }, std::chrono::seconds(2));
    // Exactly two, as the slow lane has two threads. A third would mean that a waiting handler had
    // taken a worker.
    ASSERT_EQ(waiting.load(), 2);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(*port, "GET", "/quick").body, "quick");
    EXPECT_EQ(waiting.load(), 2);  // the slow ones are still held, and held nothing of the workers

    {
        // The flag changes under the mutex, so a handler between testing it and going to sleep
        // cannot miss the wake-up. It stays true, so the four queued requests pass straight
        // through afterwards.
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& t : slow) t.join();
    for (const auto& b : bodies) EXPECT_EQ(b, "slow");
}

TEST(Server, ListensOnLoopbackOnly) {
    // Wildcard, non-loopback and unparsable addresses must all be refused by a failed result from
    // start().
    for (const char* addr : {"0.0.0.0", "192.0.2.1", "::", "not an address"}) {
        ServerOptions o;
        o.address = addr;
        Server s(o, [](Request&, ResponseWriter&) {});
        EXPECT_FALSE(s.start().ok()) << addr;
    }
    ServerOptions o;
    Server s(o, [](Request&, ResponseWriter& w) { w.write("ok"); });
    auto port = s.start();
    ASSERT_TRUE(port.ok());
    EXPECT_GT(*port, 0);
    EXPECT_EQ(fetch(*port, "GET", "/").body, "ok");
}

}  // namespace
}  // namespace qv::http::server_test
