/*
 * Runs the server's life cycle: start() binds the listener, creates the two worker pools and then
 * the I/O threads, and doAccept() turns each accepted socket into a session and re-arms itself.
 * The session list holds weak pointers, so it keeps no connection alive; stop() uses it to reach
 * those still open. stop() takes things down in a fixed order: listener, sessions, pools, then I/O
 * threads, because handlers finishing on the pools still need the I/O threads for their replies.
 */
#include <algorithm>
#include <chrono>

#include "http/http_date.hpp"
#include "http/reply.hpp"
#include "http/server_impl.hpp"
#include "util/log.hpp"

namespace qv::http {

Server::Impl::Impl(ServerOptions o, Handler h)
    : opts(std::move(o)),
      handler(std::move(h)),
      ioc(static_cast<int>(opts.ioThreads ? opts.ioThreads : 1)),
      acceptor(net::make_strand(ioc)),
      acceptRetry(acceptor.get_executor()) {}

Result<uint16_t> Server::Impl::start() {
    if (started) return port;
    beast::error_code ec;
    auto addr = net::ip::make_address(opts.address, ec);
    if (ec) return Error("http: bad listen address " + opts.address);
    // This server is reached through the loopback interface only.
    if (!addr.is_loopback()) return Error("http: refusing to listen on non-loopback address " + opts.address);
    tcp::endpoint ep(addr, opts.port);
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
    // message.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Error("http: listen on " + opts.address + ":" + std::to_string(opts.port) + ": " + ec.message());
    // Read back from the socket, since with opts.port 0 the system has just chosen it.
    port = acceptor.local_endpoint().port();

    // Both pools and the work guard exist before any I/O thread runs, so the first request finds
    // them ready and ioc.run() does not return for lack of work.
    workers =
        std::make_unique<util::TaskGroup>(util::TaskGroupOptions{opts.workerThreads, opts.maxQueuedRequests, "http"});
    slowLane = std::make_unique<util::TaskGroup>(
        util::TaskGroupOptions{std::max(1u, opts.slowLaneThreads), opts.maxQueuedSlowRequests, "http-slow"});
    keepRunning.emplace(ioc.get_executor());
    doAccept();
    unsigned n = opts.ioThreads ? opts.ioThreads : 1;
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc.run(); });
    started = true;
    return port;
}

void Server::Impl::doAccept() {
    // The new socket gets a strand of its own, while this completion runs on the acceptor's
    // strand.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            // Out of descriptors and the like: pause briefly instead of spinning.
            acceptRetry.expires_after(std::chrono::milliseconds(50));
            acceptRetry.async_wait([this](beast::error_code) {
                if (!stopping) doAccept();
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto s = std::make_shared<Session>(std::move(socket), *this);
        // Refused only while stopping, so returning without another doAccept() ends the accept
        // loop.
        if (!addSession(s.get(), s)) return;
        s->start();
        doAccept();
    });
}

bool Server::Impl::addSession(Session* s, std::weak_ptr<Session> w) {
    // stop() sets stopping before it takes the list under this lock, so a connection is either
    // in its list or refused here.
    std::lock_guard lk(sessionsMu);
    if (stopping) return false;
    sessions.emplace(s, std::move(w));
    return true;
}

void Server::Impl::removeSession(Session* s) {
    std::lock_guard lk(sessionsMu);
    sessions.erase(s);
}

void Server::Impl::stop() {
    // The first caller does the work; a later or concurrent one returns at once without waiting
    // for it. It must not run on an I/O thread, which would then have to join itself.
    if (!started || stopping.exchange(true)) return;
    net::post(acceptor.get_executor(), [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
        acceptRetry.cancel();
    });
    // Strong references are gathered under the lock and used after it is released: a session
    // destroyed while the lock is held would block in removeSession() on the same mutex.
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lk(sessionsMu);
        for (auto& [ptr, weak] : sessions)
            if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->shutdownFromServer();
    open.clear();
    // Handlers still running finish; their replies find closed connections.
    workers->join();
    slowLane->join();
    // Gives the connections up to five seconds to wind down, checking every 5 ms; after that the
    // I/O context is stopped regardless.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (connections.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    keepRunning.reset();
    ioc.stop();
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

void Server::Impl::runHandler(Request& req, ResponseWriter& w) {
    try {
        handler(req, w);
        return;
    } catch (const std::exception& e) {
        log::printf("[http] handler failed for {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
        log::printf("[http] handler failed for {} {}", req.method, req.path);
    }
    // The stream may be shared with code outside the writer, so it is ended before the writer lets
    // go of it.
    if (w.stream()) w.stream()->finish(StreamEnd::Departed);
    // A fresh writer drops the headers, body and status set before the throw; with the old one,
    // the first status would have stuck and hidden the 500.
    w = ResponseWriter();
    writeError(w, 500, "Internal Server Error");
}

std::string Server::Impl::date() {
    // Each thread keeps its own text, so no lock is needed and formatting happens at most once per
    // clock second on a thread.
    thread_local std::time_t cachedSecond = 0;
    thread_local std::string cached;
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    if (secs != cachedSecond) {
        cachedSecond = secs;
        cached = formatHTTPDate(now);
    }
    return cached;
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

// The threads use impl_, so they have to be joined before it is destroyed.
Server::~Server() { stop(); }

Result<uint16_t> Server::start() { return impl_->start(); }
void Server::stop() { impl_->stop(); }
uint16_t Server::port() const { return impl_->port; }
size_t Server::openConnections() const { return impl_->connections.load(); }
size_t Server::openStreams() const { return impl_->streams.load(); }
uint64_t Server::bytesRead() const { return impl_->bytesRead.load(); }

}  // namespace qv::http
