// A loopback HTTP/2 server over TLS for tests of outbound clients: ALPN "h2" only, a
// certificate from a CA made for this server (caFile() is what a client must trust), one
// thread per connection. Every request is recorded and answered by the handler, which runs on
// the connection's thread (a handler that sleeps holds that connection up, as a slow service).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace qv::testing {

struct H2Request {
    std::string method, path, authority;
    std::vector<std::pair<std::string, std::string>> headers;  // regular headers, lower-case names
    std::string body;
    int connection = 0;  // which connection carried it: 1 for the first accepted, and so on
    // The first header of that (lower-case) name; empty when absent.
    std::string header(const std::string& name) const;
};

struct H2Reply {
    H2Reply() = default;
    H2Reply(int s, std::string b, std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), headers(std::move(h)) {}
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using H2Handler = std::function<H2Reply(const H2Request&)>;

class H2TestServer {
public:
    // `names`: DNS names the certificate holds besides localhost and 127.0.0.1.
    explicit H2TestServer(H2Handler handler, std::vector<std::string> names = {});
    ~H2TestServer();
    H2TestServer(const H2TestServer&) = delete;
    H2TestServer& operator=(const H2TestServer&) = delete;

    int port() const { return port_; }
    const std::string& caFile() const { return caFile_; }
    std::vector<H2Request> requests() const;
    size_t requestCount() const;
    int connections() const { return connections_.load(); }
    // Connections accepted and not yet ended by either side.
    int openConnections() const { return open_.load(); }
    // The most RST_STREAM frames one connection has received from the client.
    int mostResetsOnOneConnection() const { return mostResets_.load(); }
    // GOAWAY frames sent (nghttp2 sends one when a client exceeds its stream-reset budget).
    int goawaysSent() const { return goaways_.load(); }
    void setHandler(H2Handler handler);

    struct Conn;

private:
    void acceptLoop();
    void serve(int fd, int index);
    H2Reply handle(const H2Request& req);

    TempDir dir_;
    std::string caFile_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> open_{0};
    std::atomic<int> mostResets_{0};
    std::atomic<int> goaways_{0};
    mutable std::mutex mu_;  // guards handler_, requests_, fds_
    H2Handler handler_;
    std::vector<H2Request> requests_;
    std::vector<int> fds_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // acceptor-owned until the destructor joins them
};

}  // namespace qv::testing
