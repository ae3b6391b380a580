// The outbound HTTP client: one libcurl multi loop on a thread of its own serves every request
// of the process, so a request in flight holds no worker. HTTP/2 is used where the server
// offers it over TLS (several requests to one service share one connection), and connections
// are kept and reused between requests, each for at most maxRequestsPerConnection requests.
//
// Contract:
// - start() is safe from any thread and never blocks on the network. Its completion runs
//   exactly once, on the task group given in the options (on the loop thread when there is no
//   group or the group refuses the task), with the response or an error ("net: …").
// - Every request has one deadline covering resolution, connection, TLS and transfer.
// - The host is resolved once by the resolver seam, the addresses are judged by the optional
//   address check, and the first allowed address is dialled (through the dial seam): curl
//   never resolves on its own, so what was judged is what is reached. Redirects are not
//   followed: the response names the target (redirectURL) for the caller to judge.
// - A service (scheme, host, port) is reached over one HTTP/2 connection at a time; after
//   maxRequestsPerConnection requests new ones go to a fresh connection while the old one
//   finishes what it carries. Requests wait in the client (within their deadline) until a
//   fresh connection has answered its first.
// - The loop thread (and the c-ares thread when no resolver is given) starts with the first
//   request.
// - Destroying the client fails the requests still out ("net: client stopped") and joins the
//   loop thread; it must not run on the loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/resolver.hpp"
#include "util/result.hpp"

namespace qv::util {
class TaskGroup;
}

namespace qv::net {

struct Request {
    std::string method = "GET";
    std::string url;  // http:// or https://
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{15000};
    size_t maxResponseBytes = 1 << 20;  // a longer body fails the request
};

struct Response {
    long status = 0;
    std::string body;
    int httpVersion = 0;  // 11 or 20
    // For a 3xx answer with a Location: the absolute address it points to (not followed).
    std::string redirectURL;
};

using Completion = std::function<void(Result<Response>)>;

// Where a judged address is actually dialled (test seam): address and port in, address and
// port out. The default dials the address itself.
using Dialer = std::function<std::pair<std::string, int>(const std::string& address, int port)>;
// Judges the resolved addresses of a host; an error refuses the request with that error.
using AddressCheck = std::function<Status(const std::string& host, const Addresses& addresses)>;

struct ClientOptions {
    std::shared_ptr<Resolver> resolver;          // null: c-ares
    Dialer dial;                                 // empty: dial the resolved address
    AddressCheck check;                          // empty: every address is allowed
    std::string extraCAFile;                     // trusted beside the system anchors; empty: none
    std::shared_ptr<util::TaskGroup> callbacks;  // where completions run
    std::chrono::milliseconds resolveDeadline = kResolveDeadline;
    long maxConnectionsPerHost = 4;  // HTTP/1.x services; an HTTP/2 service gets one at a time
    // Streams this side opens on one HTTP/2 connection before it dials another (the peer's own
    // limit still holds): a burst of pushes shares one connection instead of opening one per 100.
    long maxStreamsPerConnection = 1000;
    // Requests a service's connection carries before new requests go to a fresh one; the old
    // connection finishes what it carries and is then closed (0: no limit). libcurl 7.88 resets
    // every HTTP/2 stream it has finished, and servers that guard against rapid resets (nghttp2
    // allows a burst of 1,000) drop a connection past their budget with requests in flight.
    long maxRequestsPerConnection = 500;
};

// OUTBOUND_CA_FILE from the process environment (empty when unset).
std::string outboundCAFileFromEnv();

class Client {
public:
    explicit Client(ClientOptions opts);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void start(Request req, Completion done);

    // start() and wait for the result; for callers on their own threads (tests, tools), never
    // on a task-group worker of the client's own group.
    Result<Response> fetch(Request req);

    // Connections the client has opened so far (reuse shows as a count that stays put).
    long connectionsOpened() const;

    struct Loop;

private:
    std::shared_ptr<Loop> loop_;
};

}  // namespace qv::net
