/*
 * Runs one HTTP/1 connection as a chain of asynchronous steps: read a head, build the request,
 * perhaps run the handler on the head alone, read the body, run the handler, write the reply, then
 * read the next head or close. Completion handlers hold a shared_ptr to the session, which keeps
 * it alive while an operation is outstanding, and check closed_ before they go on with the
 * connection. Handler results come back to the socket's executor, where the connection's state
 * changes. A reply with a stream leaves this loop for good: flushStream writes what the producer
 * queued until the connection closes. One timer serves whichever step is in progress.
 */
#include <boost/url/parse.hpp>

#include "http/multipart.hpp"
#include "http/server_impl.hpp"
#include "util/text.hpp"

namespace qv::http {

namespace {

// Compares categories, so it is true for every Beast HTTP error, header_limit, body_limit and
// end_of_stream included. Callers must test for those first.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Covers both a peer that left and our own doing: cancelled operations end in operation_aborted,
// and those on a closed socket in bad_descriptor.
bool isQuietEnd(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == net::error::operation_aborted || ec == net::error::bad_descriptor;
}

// Beast reads a body into the free room of the read buffer (at least 512 bytes), and that buffer
// is only as large as the request head needed: a 25 MB upload arrived in 50,000 reads and as
// many spool writes. A body gets room for reads of this size while it is read.
constexpr size_t kBodyReadBytes = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

}  // namespace

Session::Session(tcp::socket socket, Server::Impl& server)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), srv_(server), buffer_(server.bytesRead) {
    ++srv_.connections;
}

Session::~Session() {
    // A set stream_ stands for one count in srv_.streams, and whoever clears it gives the count
    // back. This branch serves a session destroyed before close() or endStream() did so.
    if (stream_) {
        --srv_.streams;
        stream_->finish(srv_.stopping ? StreamEnd::ServerStopped : StreamEnd::Departed);
    }
    srv_.removeSession(this);
    --srv_.connections;
}

// Needs a shared_ptr that already owns the session, so it cannot be called from the constructor.
void Session::start() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

// Starts the one deadline, replacing any earlier one. A wait that has already expired may have its
// handler queued with no error, and cancelling cannot recall it; the generation can. Armed as 5
// and disarmed to 6, a late handler still carries 5 and does nothing.
void Session::arm(std::chrono::milliseconds d) {
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
        if (ec || gen != self->timerGen_ || self->closed_) return;
        // The timeout closes only the socket and leaves closed_ unset, so the pending read or
        // write fails and its own handler does the cleanup. The flag tells that handler why.
        self->timedOut_ = true;
        beast::error_code ignored;
        self->socket_.close(ignored);
    });
}

void Session::disarm() {
    ++timerGen_;
    timer_.cancel();
}

void Session::readHeader() {
    if (closed_) return;
    // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept,
    // since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
    parser_->body_limit(boost::none);  // checked against the route's limit once the head is in
    // On later requests the idle timeout covers both the wait for the client and the arrival of
    // the head.
    arm(first_ ? srv_.opts.headerTimeout : srv_.opts.idleTimeout);
    first_ = false;
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

// Fills req from the parsed head. On false, errStatus and errText hold the reply; both are set
// before the first return, so the caller may pass them uninitialised.
bool Session::buildRequest(Request& req, int& errStatus, std::string& errText) {
    auto& msg = parser_->get();
    req.method = std::string(msg.method_string());
    req.version = msg.version();
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) req.remoteAddr = endpointText(ep);

    std::string_view target(msg.target().data(), msg.target().size());
    errStatus = 400;
    errText = "400 Bad Request";
    if (!target.empty() && target.front() == '/') {
        if (!req.setTarget(target)) return false;
    } else {
        // Absolute form ("http://host/path"): the host comes from the target.
        auto u = boost::urls::parse_absolute_uri(target);
        if (!u || !u->has_authority()) return false;
        std::string scheme = text::toLowerASCII(u->scheme());
        if (scheme != "http" && scheme != "https") return false;
        std::string path(u->encoded_path());
        if (path.empty()) path = "/";
        if (u->has_query()) path += "?" + std::string(u->encoded_query());
        if (!req.setTarget(path)) return false;
        // setTarget saw only the path and query; this puts back the target as the client sent it.
        req.target.assign(target);
        req.host = std::string(u->encoded_host_and_port());
    }
    auto hosts = req.headers.values("Host");
    // Two Host fields are refused in any version, while none at all is accepted from HTTP/1.0.
    if (hosts.size() > 1 || (hosts.empty() && req.version >= 11)) {
        errText = "400 Bad Request: missing required Host header";
        return false;
    }
    // A host taken from an absolute target wins over the Host field.
    if (req.host.empty() && !hosts.empty()) req.host = std::string(hosts.front());
    return true;
}

void Session::onHeader(beast::error_code ec) {
    disarm();
    if (closed_) return;
    if (ec) {
        if (timedOut_ || isQuietEnd(ec)) return close();
        if (ec == bhttp::error::header_limit) return replyAndClose(431, "431 Request Header Fields Too Large");
        if (isParseError(ec)) return replyAndClose(400, "400 Bad Request");
        return close();
    }

    auto ex = std::make_shared<Exchange>();
    int errStatus;
    std::string errText;
    if (!buildRequest(ex->req, errStatus, errText)) return replyAndClose(errStatus, errText);
    ex->facts.version = ex->req.version;
    ex->facts.keepAlive = parser_->get().keep_alive();

    route_ = srv_.opts.routeOptions ? srv_.opts.routeOptions(ex->req) : RouteOptions{};
    // Refuses a declared length before any body is read. A chunked body has no length to test
    // here, so the parser enforces the limit as it reads.
    if (auto len = parser_->content_length(); len && *len > bodyLimit()) return replyAndClose(413, tooLargeText());

    pending_ = ex;
    // A request without a body takes the same path as one whose last read just succeeded.
    if (parser_->is_done()) return onBody({});
    // Bytes that came with the head are in already; anything more waits for the guards.
    const auto len = parser_->content_length();
    // With 300 bytes buffered, a declared length of 200 goes straight to startBody; a length of
    // 5000, or a chunked body, has its head checked first.
    if (srv_.opts.checkHeads && !(len && *len <= buffer_.size())) return checkHead(std::move(ex));
    startBody();
}

void Session::checkHead(std::shared_ptr<Exchange> ex) {
    ex->req.headOnly = true;
    // pending_ still holds the exchange after this move, so startBody can find it once the check
    // is done.
    if (!submit(std::move(ex), route_, &Session::onHeadChecked)) {
        pending_.reset();
        replyAndClose(503, "503 Service Unavailable");
    }
}

void Session::onHeadChecked(std::shared_ptr<Exchange> ex) {
    if (closed_) return;
    // A status or a stream is the final answer, given without the body. The unread body would be
    // taken for the next request, so the connection cannot be reused.
    if (ex->w.statusWritten() || ex->w.stream()) {
        pending_.reset();
        ex->bodyUnread = true;
        ex->facts.keepAlive = false;
        return onHandled(std::move(ex));
    }
    // Let in: the request runs again, whole, once its body is here.
    ex->req.headOnly = false;
    // Values the first run left in the context must not be seen by the second.
    ex->req.context = Context();
    startBody();
}

void Session::startBody() {
    auto& ex = pending_;
    std::shared_ptr<Body> body;
    if (route_.spoolFormParts) {
        const std::string folder =
            route_.formPartFolder.empty() ? srv_.opts.spoolFolder : std::string(route_.formPartFolder);
        body = formSpoolBody(ex->req, folder, srv_.opts.memoryBodyBytes);
    }
    if (!body)
        body = std::make_shared<Body>(srv_.opts.memoryBodyBytes, parser_->content_length().value_or(0),
                                      srv_.opts.spoolFolder);
    parser_->get().body().body = std::move(body);
    // The parser had no limit while the head was read; from here it fails with body_limit once the
    // body exceeds the route's.
    parser_->body_limit(bodyLimit());
    // An unknown length counts as 64 KiB. With 824 bytes free, a 500-byte body leaves the buffer
    // alone, while a 25 MB body gets room for 65,536 more bytes, not for the whole upload.
    const uint64_t expected = parser_->content_length().value_or(kBodyReadBytes);
    if (expected > buffer_.capacity() - buffer_.size()) {
        buffer_.reserve(buffer_.size() + static_cast<size_t>(std::min<uint64_t>(expected, kBodyReadBytes)));
        bodyRoom_ = true;
    }
    // The client may be holding its body back until it sees this. It comes after the head check,
    // so a request refused there is never told to continue.
    if (text::equalFoldASCII(ex->req.headers.get("Expect"), "100-continue")) {
        out_ = "HTTP/1.1 100 Continue\r\n\r\n";
        arm(srv_.opts.writeTimeout);
        net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->closed_) return;
            self->disarm();
            if (ec) return self->close();
            self->readBody();
        });
        return;
    }
    readBody();
}

void Session::readBody() {
    if (closed_) return;
    // The deadline starts afresh with each read, so it bounds a pause in the upload and not its
    // total time.
    arm(srv_.opts.bodyTimeout);
    bhttp::async_read_some(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
    disarm();
    if (closed_) return;
    if (ec) {
        pending_.reset();
        // Must come before isParseError, which is true for body_limit as well and would turn the
        // 413 into a 400.
        if (ec == bhttp::error::body_limit) return replyAndClose(413, tooLargeText());
        if (timedOut_ || isQuietEnd(ec)) return close();
        if (isParseError(ec)) return replyAndClose(400, "400 Bad Request");
        return close();
    }
    if (!parser_->is_done()) return readBody();

    auto ex = std::move(pending_);
    ex->facts.method = ex->req.method;
    // The body has to be taken out before the parser that holds it is destroyed.
    if (auto& b = parser_->get().body().body) ex->req.body = std::move(b);
    parser_.reset();
    if (bodyRoom_) {  // an idle keep-alive connection goes back to a small buffer
        buffer_.shrink_to_fit();
        bodyRoom_ = false;
    }
    dispatch(std::move(ex), route_);
}

// Runs the handler and then calls `then` on the socket's executor. False means the lane did not
// take the task and `then` will not run, so the caller must reply. On a nonBlocking route both run
// before this returns, so the state may have moved on by then.
bool Session::submit(std::shared_ptr<Exchange> ex, const RouteOptions& route,
                     void (Session::*then)(std::shared_ptr<Exchange>)) {
    if (route.nonBlocking) {
        srv_.runHandler(ex->req, ex->w);
        (this->*then)(std::move(ex));
        return true;
    }
    auto self = shared_from_this();
    util::TaskGroup& lane = route.slowLane ? *srv_.slowLane : *srv_.workers;
    return lane.trySubmit([self, ex, then](std::stop_token) {
        self->srv_.runHandler(ex->req, ex->w);
        // Posted back because closed_, the socket and the timer are not locked and must not be
        // touched from a worker.
        net::post(self->socket_.get_executor(), [self, ex, then] { ((*self).*then)(ex); });
    });
}

void Session::dispatch(std::shared_ptr<Exchange> ex, const RouteOptions& route) {
    if (!submit(std::move(ex), route, &Session::onHandled)) replyAndClose(503, "503 Service Unavailable");
}

void Session::onHandled(std::shared_ptr<Exchange> ex) {
    // facts.method is a view into req.method. It is taken here too because a request answered from
    // its head never passed through onBody.
    ex->facts.method = ex->req.method;
    if (closed_) {
        // The connection went away while the handler ran. Ending the stream makes later pushes
        // answer Closed and runs the onClose callbacks.
        if (auto s = ex->w.stream()) s->finish(srv_.stopping ? StreamEnd::ServerStopped : StreamEnd::Departed);
        return;
    }
    ReplyPlan plan = planReply(ex->w, ex->facts, Server::Impl::date());
    if (ex->w.stream()) return enterStream(std::move(ex), std::move(plan));

    std::array<net::const_buffer, 2> bufs{net::buffer(plan.head), net::const_buffer()};
    if (plan.sendBody) {
        auto body = ex->w.body();
        bufs[1] = net::buffer(body.data(), body.size());
    }
    const bool keepAlive = plan.keepAlive;
    auto head = std::make_shared<std::string>(std::move(plan.head));
    // Moving a short string changes the address of its bytes, so the buffer is pointed at the new
    // string. The completion handler holds head and ex, which keeps the bytes valid during the
    // write.
    bufs[0] = net::buffer(*head);
    arm(srv_.opts.writeTimeout);
    net::async_write(socket_, bufs,
                     [self = shared_from_this(), ex, head, keepAlive](beast::error_code ec, std::size_t) {
                         if (self->closed_) return;
                         self->disarm();
                         if (ec) return self->close();
                         if (ex->bodyUnread) return self->lingerClose();
                         if (keepAlive) return self->readHeader();
                         beast::error_code ignored;
                         self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                         self->close();
                     });
}

void Session::enterStream(std::shared_ptr<Exchange> ex, ReplyPlan plan) {
    stream_ = ex->w.stream();
    chunked_ = plan.chunked;
    ++srv_.streams;
    // A long-lived stream keeps no read buffer beyond what it needs.
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();
    out_ = std::move(plan.head);
    // Keeps flushStream from writing frames, and from reusing out_, while the head is still going
    // out.
    writing_ = true;
    arm(srv_.opts.writeTimeout);
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // The stop may have shut the connection (and ended its stream) after the head went out.
        if (self->closed_ || !self->stream_) return;
        self->disarm();
        self->writing_ = false;
        if (ec) return self->endStream(StreamEnd::Departed);
        self->watchDeparture();
        // The sink is weak, so a producer that holds on to the stream does not keep the connection
        // alive.
        self->stream_->attach(self->weak_from_this());
        self->flushStream();
    });
}

void Session::watchDeparture() {
    // The client sends nothing on a stream; a read completing means it left (or broke
    // protocol), either way the stream is over.
    socket_.async_read_some(net::buffer(probe_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->srv_.bytesRead += n;
        if (self->closed_ || !self->stream_) return;
        // Bytes that do arrive are counted and dropped, and the read starts again; an error or end
        // of file ends the stream.
        if (!ec) return self->watchDeparture();
        self->endStream(StreamEnd::Departed);
    });
}

// May be called from any thread. The flag folds a burst of wakes into one posted flush.
void Session::wake() {
    if (wakeQueued_.exchange(true)) return;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->flushStream(); });
}

void Session::flushStream() {
    // Cleared before the frames are taken, so a wake that comes later posts a new flush and no
    // frame is left waiting.
    wakeQueued_ = false;
    if (closed_ || writing_ || !stream_) return;
    bool closing = false;
    auto frames = stream_->takeFrames(closing);
    size_t total = 0;
    for (const auto& f : frames) total += f.size();
    out_.clear();
    if (total > 0) {
        // All waiting frames go out as one chunk: frames of 10, 20 and 5 bytes make 35, so the
        // chunk starts with "23\r\n".
        if (chunked_) out_ = chunkHeader(total);
        for (const auto& f : frames) out_ += f;
        if (chunked_) out_ += "\r\n";
    } else if (closing) {
        // Without chunks, closing the connection is what marks the end of the body.
        if (!chunked_) return endStream(StreamEnd::Finished);
        out_ = "0\r\n\r\n";
    } else {
        return;
    }
    // Total is zero here only for the closing chunk. If frames were still queued at close, they
    // went out first and the next flush gets here.
    const bool last = total == 0;
    writing_ = true;
    arm(srv_.opts.writeTimeout);
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
        if (self->closed_ || !self->stream_) return;
        self->disarm();
        self->writing_ = false;
        if (ec) return self->endStream(StreamEnd::Departed);
        if (last) return self->endStream(StreamEnd::Finished);
        // Wakes during the write returned early because writing_ was set, so look again for
        // frames.
        self->flushStream();
    });
}

void Session::endStream(StreamEnd reason) {
    if (stream_) {
        // stream_ is cleared before the callbacks run, so close() below does not end the stream
        // again with another reason.
        auto s = std::move(stream_);
        stream_.reset();
        --srv_.streams;
        s->finish(reason);
    }
    if (reason == StreamEnd::Finished) {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    close();
}

void Session::replyAndClose(int status, std::string_view text) {
    // Kept in a member because the bytes must outlive this call until the write completes.
    errorReply_ = simpleReply(status, text, srv_.opts.errorHeaders, Server::Impl::date());
    arm(srv_.opts.writeTimeout);
    net::async_write(socket_, net::buffer(errorReply_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        self->disarm();
        if (ec) return self->close();
        self->lingerClose();
    });
}

void Session::lingerClose() {
    // Stop sending, then drain what the client is still sending for a moment, so that
    // our reply is not lost to a reset caused by unread data.
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // One deadline of two seconds for the whole drain; the reads below do not renew it.
    arm(std::chrono::milliseconds(2000));
    struct Drain {
        std::shared_ptr<Session> self;
        int rounds = 0;
        void operator()(beast::error_code ec, std::size_t n) {
            self->srv_.bytesRead += n;
            if (self->closed_) return;
            // Closes at the 65th completed read at the latest, even if the client keeps sending.
            // The count travels with the handler as it moves into each new read.
            if (ec || ++rounds > 64) {
                self->disarm();
                return self->close();
            }
            self->socket_.async_read_some(net::buffer(self->probe_), std::move(*this));
        }
    };
    socket_.async_read_some(net::buffer(probe_), Drain{shared_from_this()});
}

void Session::close() {
    if (closed_) return;
    // Set first, so that repeated calls return at once and the operations aborted by closing the
    // socket find it set.
    closed_ = true;
    disarm();
    if (stream_) {
        auto s = std::move(stream_);
        stream_.reset();
        --srv_.streams;
        s->finish(srv_.stopping ? StreamEnd::ServerStopped : StreamEnd::Departed);
    }
    beast::error_code ignored;
    socket_.close(ignored);
}

void Session::shutdownFromServer() {
    // On the strand like every other change of the connection's state; completions queued
    // before it still run after it and find the connection closed.
    net::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->closed_) return;
        // endStream takes the reason as given, while close() would work it out from srv_.stopping.
        if (self->stream_) self->endStream(StreamEnd::ServerStopped);
        else self->close();
    });
}

}  // namespace qv::http
