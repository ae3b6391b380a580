// Private to the server: the Asio side. Not to be included outside src/http.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "http/server.hpp"
#include "http/wire.hpp"
#include "util/task_group.hpp"

namespace qv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A Beast body that appends what arrives to a Body (memory, then a temporary file).
struct SpoolBody {
    struct value_type {
        std::shared_ptr<Body> body;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(bhttp::header<isRequest, Fields>&, value_type& v) : v_(v) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
            if (!v_.body) v_.body = std::make_shared<Body>();
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
                net::const_buffer b = *it;
                if (!v_.body->append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
                    ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
                    return n;
                }
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(beast::error_code& ec) {
            if (v_.body) v_.body->end();
            ec = {};
        }

    private:
        value_type& v_;
    };
};

// The read buffer of a connection: adds every byte it takes from the socket to `total`.
class CountingBuffer : public beast::flat_buffer {
public:
    explicit CountingBuffer(std::atomic<uint64_t>& total) : total_(&total) {}
    // Hides flat_buffer::commit: Beast's reads commit through the buffer's own type.
    void commit(std::size_t n) noexcept {
        total_->fetch_add(n, std::memory_order_relaxed);
        beast::flat_buffer::commit(n);
    }

private:
    std::atomic<uint64_t>* total_;
};

class Session;

class Server::Impl {
public:
    Impl(ServerOptions o, Handler h);

    Result<uint16_t> start();
    void stop();

    void doAccept();
    // False once the server is stopping: the connection is then dropped, not started.
    bool addSession(Session* s, std::weak_ptr<Session> w);
    void removeSession(Session* s);
    // Runs the handler chain; a throwing handler becomes a 500.
    void runHandler(Request& req, ResponseWriter& w);
    static std::string date();

    // Declared before the io_context: sessions still queued in it are destroyed with it
    // and unregister themselves here.
    ServerOptions opts;
    Handler handler;
    std::mutex sessionsMu;  // guards sessions
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
    std::atomic<size_t> connections{0};
    std::atomic<size_t> streams{0};
    std::atomic<uint64_t> bytesRead{0};  // taken from client sockets, all connections
    std::atomic<bool> stopping{false};
    uint16_t port = 0;
    bool started = false;

    net::io_context ioc;
    // Keeps the I/O threads running while no operation is pending (every connection closed
    // during a stop, a handler still on a worker): its reply must still reach the strand.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
    // On a strand of their own: accepting and the stop's closing of the acceptor never overlap.
    tcp::acceptor acceptor;
    net::steady_timer acceptRetry;
    std::unique_ptr<util::TaskGroup> workers;   // handlers that block
    std::unique_ptr<util::TaskGroup> slowLane;  // handlers that wait long on another server
    std::vector<std::thread> threads;
};

// One connection: reads requests one after another, hands each to the handler, writes the
// reply, and for a streamed reply writes the frames until the stream ends. Everything runs
// on the connection's strand, the server's shutdown included (posted there). A completion
// may still be queued when the connection closes — with success, when its operation had
// finished — so every completion handler first checks closed_ (and a stream's, stream_)
// before it touches the socket or the stream.
class Session : public std::enable_shared_from_this<Session>, public detail::StreamSink {
public:
    Session(tcp::socket socket, Server::Impl& server);
    ~Session() override;

    void start();
    void wake() override;
    void shutdownFromServer();

private:
    struct Exchange {
        Request req;
        ResponseWriter w;
        RequestFacts facts;
        bool bodyUnread = false;  // refused on its head: the connection closes after the reply
    };

    void readHeader();
    void onHeader(beast::error_code ec);
    // Runs the handler on the head alone (the body not read yet); onHeadChecked reads the
    // body when it wrote nothing, else sends what it wrote and closes.
    void checkHead(std::shared_ptr<Exchange> ex);
    void onHeadChecked(std::shared_ptr<Exchange> ex);
    void startBody();
    void readBody();
    void onBody(beast::error_code ec);
    bool submit(std::shared_ptr<Exchange> ex, const RouteOptions& route,
                void (Session::*then)(std::shared_ptr<Exchange>));
    void dispatch(std::shared_ptr<Exchange> ex, const RouteOptions& route);
    void onHandled(std::shared_ptr<Exchange> ex);
    void enterStream(std::shared_ptr<Exchange> ex, ReplyPlan plan);
    void flushStream();
    void watchDeparture();
    void replyAndClose(int status, std::string_view text);
    // The largest body the route being read takes.
    uint64_t bodyLimit() const { return route_.maxBodyBytes ? route_.maxBodyBytes : srv_.opts.defaultMaxBodyBytes; }
    // The 413 body of the route being read.
    std::string tooLargeText() const {
        return route_.tooLargeBody.empty() ? std::string(R"({"error":"request body too large"})")
                                           : std::string(route_.tooLargeBody);
    }
    void lingerClose();
    void close();
    void endStream(StreamEnd reason);
    void arm(std::chrono::milliseconds d);
    void disarm();
    bool buildRequest(Request& req, int& errStatus, std::string& errText);

    tcp::socket socket_;
    net::steady_timer timer_;
    uint64_t timerGen_ = 0;
    bool timedOut_ = false;
    Server::Impl& srv_;
    CountingBuffer buffer_;
    std::optional<bhttp::request_parser<SpoolBody>> parser_;
    std::shared_ptr<Exchange> pending_;  // request whose body is being read
    RouteOptions route_;
    bool bodyRoom_ = false;  // buffer_ grew for the body being read
    bool first_ = true;
    bool closed_ = false;

    std::shared_ptr<Stream> stream_;
    bool chunked_ = false;
    bool writing_ = false;
    std::string out_;
    std::atomic<bool> wakeQueued_{false};
    char probe_[256];
    std::string errorReply_;
};

}  // namespace qv::http
