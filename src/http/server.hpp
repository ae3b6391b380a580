// The HTTP/1.1 server: Boost.Beast and Asio inside, none of it in this header.
//
// It listens on the loopback interface only (127.0.0.1 by default, ::1 allowed), on a
// given port or one the system picks. I/O threads read requests and write replies; the
// handler runs on the worker pool (or on the I/O thread for routes marked nonBlocking, or on
// the separate slow lane for routes marked slowLane) once the whole body has arrived. Streamed replies are written from
// the I/O threads. With checkHeads, a body that did not arrive with its head is read only after the handler, run on the
// head alone (Request::headOnly), wrote nothing: a refusal is sent at once and the connection closed, the body never
// read.
//
// Limits: header block size (431), body size per route (413), header and body read
// time-outs, idle keep-alive time-out, write time-out. Malformed requests get 400 and the
// connection is closed; nothing a client sends can stop the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "util/capacity.hpp"
#include "util/result.hpp"

namespace qv::http {

struct ServerOptions {
    std::string address = "127.0.0.1";  // must be a loopback address
    uint16_t port = 0;                  // 0: the system picks one
    unsigned ioThreads = 2;
    unsigned workerThreads = capacity::requestWorkers();  // the store pools are sized to match
    unsigned slowLaneThreads = capacity::kSignInWorkers;  // routes marked slowLane
    size_t maxQueuedSlowRequests = 256;                   // beyond it: 503
    size_t maxQueuedRequests = 4096;                      // beyond it: 503
    size_t maxHeaderBytes = 64 * 1024;
    uint64_t defaultMaxBodyBytes = 32ull << 20;
    size_t memoryBodyBytes = 1 << 20;  // larger bodies go to an owner-only temporary file
    // Where those files go; empty: $TMPDIR, else /tmp.
    std::string spoolFolder;
    // The handler understands Request::headOnly (guards only, nothing written when they pass).
    bool checkHeads = false;
    std::chrono::milliseconds headerTimeout{10'000};  // first request line and headers
    std::chrono::milliseconds idleTimeout{120'000};   // between keep-alive requests
    std::chrono::milliseconds bodyTimeout{60'000};    // silence while a body is arriving
    std::chrono::milliseconds writeTimeout{60'000};   // one write (a reply, a stream frame)
    // The route's options for a request, read before its body (the router's optionsFor).
    std::function<RouteOptions(const Request&)> routeOptions;
    // Headers put on the replies the server writes itself (400, 413, 431, 500, 503).
    Headers errorHeaders;
};

class Server {
public:
    Server(ServerOptions options, Handler handler);
    // Stops the server when still running.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts the threads; answers the bound port.
    Result<uint16_t> start();
    // Closes the listener and every connection (open streams end with ServerStopped),
    // waits for running handlers, joins the threads. Safe to call twice.
    void stop();

    uint16_t port() const;
    size_t openConnections() const;
    size_t openStreams() const;
    // Bytes taken from client sockets so far, over all connections (not what the kernel holds
    // unread).
    uint64_t bytesRead() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
