// The blocking exchange against a loopback server that answers canned bytes: the final head is
// told before any body (and when there is none), the head's fields come back, any method
// carries its body, and a cancel ends an open stream at once.
#include "net/exchange.hpp"
#include "support/wait.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::net::exchange_test {
namespace {

using namespace std::chrono_literals;
using qv::testing::waitUntil;

// Accepts one connection, keeps the request's bytes up to its blank line and body, writes
// `reply`, then holds the connection until the client closes it or `holdFor` passes.
class CannedServer {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back for
    // url(). The thread starts last, when the socket and port are ready.
    explicit CannedServer(std::string reply, std::chrono::milliseconds holdFor = 0ms)
        : reply_(std::move(reply)), hold_(holdFor) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "the canned server could not bind";
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down wakes an accept that no client has answered, so serve can
    // return and join does not hang. If a connection is being held, join waits until the client
    // closes it or the hold time is over.
    ~CannedServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The request as the server read it, once it has read it all.
    std::string request() const {
        std::string out;
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lk(mu_);
                if (request_) out = *request_;
                return request_.has_value();
            },
            5s, "the whole request at the server"));
        return out;
    }

private:
    void serve() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string got;
        while (true) {
            // TCP may deliver the request in pieces, so the bytes are collected and examined again
            // after every read. An error or an early close ends the loop with what has arrived.
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            const size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // The search is case-sensitive, and the 16 skipped characters are the header's name,
            // colon and space. Without the header no body is expected. For "hello" the request is
            // complete at end + 4 + 5 bytes, the 4 being the blank line's characters.
            const size_t cl = got.find("Content-Length: ");
            const size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
            if (got.size() >= end + 4 + want) break;
        }
        {
            // Stored before the reply is sent, so the request is already there for a client that
            // has received its answer.
            std::lock_guard lk(mu_);
            request_ = got;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the whole test process.
        send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        const auto until = std::chrono::steady_clock::now() + hold_;
        while (std::chrono::steady_clock::now() < until) {
            // A 50 ms read timeout lets the loop look at the clock again. A timeout returns -1 and
            // goes on, while 0 means that the client closed. With a hold of zero the loop is
            // skipped.
            timeval tv{0, 50000};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (recv(c, buf, sizeof buf, 0) == 0) break;  // the client closed
        }
        close(c);
    }

    std::string reply_;
    std::chrono::milliseconds hold_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;  // guards request_
    std::optional<std::string> request_;
};

TEST(NetExchange, TheFinalHeadIsToldWithoutABodyAndItsFieldsComeBack) {
    CannedServer server("HTTP/1.1 204 No Content\r\nX-One: 1\r\nSet-Cookie: a=b\r\nConnection: close\r\n\r\n");
    Exchange ex;
    ex.url = server.url("/ping");
    int told = 0;
    // A 204 reply has no body to trigger the call, so the end of the head has to. Returning true
    // lets the exchange go on.
    ex.onStatus = [&](int status) {
        told = status;
        return true;
    };
    auto reply = perform(ex);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(told, 204);
    EXPECT_EQ(reply->status, 204);
    EXPECT_EQ(reply->statusText, "204 No Content");
    const std::vector<std::pair<std::string, std::string>> want{
        {"X-One", "1"}, {"Set-Cookie", "a=b"}, {"Connection", "close"}};
    EXPECT_EQ(reply->headers, want);
}

TEST(NetExchange, AStatusRefusedByOnStatusStopsBeforeTheBody) {
    CannedServer server("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    Exchange ex;
    ex.url = server.url("/x");
    ex.onStatus = [](int status) { return status == 200; };
    ex.sink = [](std::string_view) -> bool {
        ADD_FAILURE() << "a refused reply's body was read";
        return true;
    };
    auto reply = perform(ex);
    // A refusal by onStatus is the caller's own choice, so the result is ok with stopped set, and
    // the status is still available.
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_TRUE(reply->stopped);
    EXPECT_EQ(reply->status, 500);
}

TEST(NetExchange, AnyMethodButGetAndHeadCarriesItsBody) {
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    Exchange ex;
    ex.method = "PUT";
    ex.url = server.url("/put");
    ex.body = "hello";
    ex.headers = {"Content-Type: text/plain"};
    auto reply = perform(ex);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
    const std::string req = server.request();
    EXPECT_EQ(req.rfind("PUT /put HTTP/1.1\r\n", 0), 0u) << req;
    // The caller set the content type alone; the length of 5 was added for the body "hello".
    EXPECT_NE(req.find("Content-Length: 5\r\n"), std::string::npos) << req;
    EXPECT_EQ(req.substr(req.size() - 5), "hello");
}

TEST(NetExchange, CancelEndsAnOpenStreamAtOnceAndRefusesLaterExchanges) {
    // The reply has neither a length nor a closing header, so the stream stays open. The 30 s hold
    // is far beyond the 5 s bound below, so a quick end must come from the cancel.
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n", 30s);
    Cancel cancel;
    Exchange ex;
    ex.url = server.url("/events");
    ex.cancel = &cancel;
    std::atomic<bool> gotData{false};
    ex.sink = [&](std::string_view) {
        gotData = true;
        return true;
    };
    // perform blocks this thread, so the cancel comes from another one. It waits for the first
    // data, which makes sure that the stream is open by then.
    std::thread stopper([&] {
        (void)waitUntil([&] { return gotData.load(); });
        cancel.cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    auto reply = perform(ex);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message, "net: cancelled");
    EXPECT_TRUE(cancel.cancelled());
    // A Cancel stays cancelled: the same object makes the next exchange fail with the same error.
    auto later = perform(ex);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message, "net: cancelled");
}

}  // namespace
}  // namespace qv::net::exchange_test
