#include "net/client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "net/multi_driver.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"

namespace qv::net {

std::string outboundCAFileFromEnv() {
    const char* v = std::getenv("OUTBOUND_CA_FILE");
    return v ? std::string(v) : std::string();
}

using SteadyClock = std::chrono::steady_clock;

namespace detail {

struct Transfer;

// The connections of one service that new requests may use (a multi handle of its own). It
// takes a limited number of requests; before they run out the next lane is opened with one
// request, and once that is answered new requests go there while this lane finishes the
// requests it carries and is closed. Until a lane's first answer (its connection is up and
// its protocol known) further requests wait here rather than in libcurl, which would let them
// through one per finished transfer.
struct Lane {
    std::string service;
    CURLM* multi = nullptr;
    long started = 0;
    size_t active = 0;
    bool answered = false;
    bool http1 = false;  // the service answered over HTTP/1.x
    std::vector<std::shared_ptr<Transfer>> waiting;
};

// A service's lane in use and the one being opened to follow it.
struct Service {
    std::shared_ptr<Lane> current, next;
};

// One request from start to completion; owned by the loop while its easy handle is added.
struct Transfer {
    Request req;
    Completion done;
    SteadyClock::time_point due;
    std::string scheme, host;
    int port = 0;
    std::shared_ptr<Lane> lane;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    Response resp;
    bool tooLarge = false;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(connectTo);
    }
};

}  // namespace detail

using detail::Lane;
using detail::Service;
using detail::Transfer;

namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->resp.body.size() + len > t->req.maxResponseBytes) {
        t->tooLarge = true;
        return 0;  // aborts the transfer
    }
    t->resp.body.append(data, len);
    return len;
}

// "[2001:db8::1]" for IPv6 addresses in host:port texts.
std::string hostPart(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

struct ParsedURL {
    std::string scheme, host;
    int port = 0;
};

Result<ParsedURL> parseURL(const std::string& url) {
    CURLU* u = curl_url();
    ParsedURL out;
    Error err;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char* part = nullptr;
    if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        out.scheme = part;
        curl_free(part);
    }
    if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.host = part;
        curl_free(part);
    }
    if (ok && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        out.port = std::atoi(part);
        curl_free(part);
    }
    curl_url_cleanup(u);
    if (!ok || out.host.empty() || out.port <= 0) return Error("net: malformed URL");
    if (out.scheme != "http" && out.scheme != "https") return Error("net: unsupported scheme \"" + out.scheme + "\"");
    if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    return out;
}

}  // namespace

struct Client::Loop : std::enable_shared_from_this<Client::Loop> {
    explicit Loop(ClientOptions o) : opts(std::move(o)) {
        // No curl call here: the library loads (and sets itself up) at the first request.
        driver = std::make_unique<MultiDriver>();
        if (access("/etc/ssl/certs", R_OK) == 0) caPath = "/etc/ssl/certs";
    }

    ~Loop() {
        for (auto& [easy, t] : active) curl_multi_remove_handle(t->lane->multi, easy);
        active.clear();
        services.clear();
        retiring.clear();
        driver.reset();  // closes every lane's connections
    }

    std::shared_ptr<Lane> newLane(const std::string& service, bool http1) {
        auto lane = std::make_shared<Lane>();
        lane->service = service;
        lane->multi = driver->open();
        curl_multi_setopt(lane->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(lane->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, opts.maxStreamsPerConnection);
        setHTTP1(*lane, http1);
        return lane;
    }

    // One connection until the service is known to answer over HTTP/1.x: an HTTP/2 service's
    // requests past its stream limit wait for a free stream rather than dial more (libcurl
    // would otherwise now and then dial up to the host limit while its connection comes up).
    void setHTTP1(Lane& lane, bool http1) {
        lane.http1 = http1;
        curl_multi_setopt(lane.multi, CURLMOPT_MAX_HOST_CONNECTIONS, http1 ? opts.maxConnectionsPerHost : 1L);
    }

    // Sends a request on its service's lane, or holds it until a lane can take it.
    void dispatch(std::shared_ptr<Transfer> t) {
        const std::string key = fmt::format("{}://{}:{}", t->scheme, hostPart(t->host), t->port);
        Service& s = services[key];
        if (!s.current) s.current = newLane(key, false);
        Lane& cur = *s.current;
        const long limit = opts.maxRequestsPerConnection;
        if (limit > 0 && !s.next && cur.answered && cur.started >= limit - std::max(1L, limit / 10)) {
            s.next = newLane(key, cur.http1);
            return addTo(s.next, std::move(t));
        }
        if (!cur.answered && cur.started > 0) return cur.waiting.push_back(std::move(t));
        if (limit <= 0 || cur.started < limit) return addTo(s.current, std::move(t));
        if (!s.next) {
            s.next = newLane(key, cur.http1);
            return addTo(s.next, std::move(t));
        }
        s.next->waiting.push_back(std::move(t));  // not answered yet, else it would be current
    }

    // The lane's first answer: it becomes its service's lane in use (the one before retires)
    // and the requests held for it go out.
    void answered(const std::shared_ptr<Lane>& lane) {
        lane->answered = true;
        Service& s = services[lane->service];
        if (s.next == lane) {
            retiring.push_back(std::move(s.current));
            s.current = std::move(s.next);
        }
        auto held = std::move(lane->waiting);
        lane->waiting.clear();
        for (auto& t : held) dispatch(std::move(t));
    }

    void addTo(std::shared_ptr<Lane> lane, std::shared_ptr<Transfer> t) {
        // The time held counts against the request's one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->due - SteadyClock::now());
        if (left.count() <= 0) return complete(std::move(t->done), Error("net: deadline exceeded"));
        curl_easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        if (CURLMcode mc = curl_multi_add_handle(lane->multi, t->easy); mc != CURLM_OK)
            return complete(std::move(t->done), Error(fmt::format("net: {}", curl_multi_strerror(mc))));
        ++lane->started;
        ++lane->active;
        t->lane = std::move(lane);
        CURL* e = t->easy;
        active.emplace(e, std::move(t));
    }

    // Fails the held requests whose deadline has passed; returns how long until the next one's.
    std::chrono::milliseconds expireHeld() {
        const auto now = SteadyClock::now();
        auto next = std::chrono::milliseconds(1000);
        for (auto& [key, s] : services) {
            for (auto* lane : {s.current.get(), s.next.get()}) {
                if (!lane) continue;
                std::erase_if(lane->waiting, [&](std::shared_ptr<Transfer>& t) {
                    if (t->due > now) {
                        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(t->due - now));
                        return false;
                    }
                    complete(std::move(t->done), Error("net: deadline exceeded"));
                    return true;
                });
            }
        }
        return next;
    }

    // Closes the retired lanes that have finished their requests.
    void closeDrainedLanes() {
        std::erase_if(retiring, [this](const std::shared_ptr<Lane>& lane) {
            if (lane->active > 0) return false;
            driver->close(lane->multi);
            return true;
        });
    }

    // The loop and resolver threads start with the first request: a server that never sends
    // one (push off) pays no thread for them.
    void ensureStarted() {
        std::call_once(started, [this] {
            if (!opts.resolver) opts.resolver = newCaresResolver();
            thread = std::jthread([self = shared_from_this()](std::stop_token st) {
                self->run(st);
                self->drain();
            });
        });
    }

    // Fails whatever is still out, inline: the group may be gone.
    void drain() {
        std::deque<std::function<void()>> rest;
        {
            std::lock_guard lk(mu);
            stopped = true;
            rest.swap(posted);
        }
        for (auto& fn : rest) fn();
        for (auto& [easy, t] : active) {
            curl_multi_remove_handle(t->lane->multi, easy);
            if (t->done) t->done(Error("net: client stopped"));
        }
        active.clear();
        for (auto& [key, s] : services) {
            for (auto* lane : {s.current.get(), s.next.get()}) {
                if (!lane) continue;
                for (auto& t : lane->waiting)
                    if (t->done) t->done(Error("net: client stopped"));
                lane->waiting.clear();
            }
        }
    }

    void stop() {
        {
            std::lock_guard lk(mu);
            stopped = true;
        }
        thread.request_stop();
        driver->wake();
        if (!thread.joinable()) return drain();
        // The last owner may let go from inside a completion on the loop thread itself: the
        // loop then ends (and drains) on its way out, keeping itself alive until it has.
        if (thread.get_id() == std::this_thread::get_id()) return thread.detach();
        thread.join();
    }

    // Runs fn on the loop thread; after stop, at once on the caller's.
    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(mu);
            if (!stopped) {
                posted.push_back(std::move(fn));
                driver->wake();
                return;
            }
        }
        fn();
    }

    void complete(Completion done, Result<Response> r) {
        if (!done) return;
        if (opts.callbacks && !stopping()) {
            auto shared = std::make_shared<std::pair<Completion, Result<Response>>>(std::move(done), std::move(r));
            if (opts.callbacks->trySubmit([shared](std::stop_token) { shared->first(std::move(shared->second)); }))
                return;
            shared->first(std::move(shared->second));
            return;
        }
        done(std::move(r));
    }

    bool stopping() {
        std::lock_guard lk(mu);
        return stopped;
    }

    void begin(std::shared_ptr<Transfer> t, Result<Addresses> addrs) {
        if (stopping()) return complete(std::move(t->done), Error("net: client stopped"));
        if (!addrs) return complete(std::move(t->done), addrs.error().wrap("net"));
        if (opts.check) {
            if (Status s = opts.check(t->host, *addrs); !s.ok()) return complete(std::move(t->done), s.error());
        }
        auto [addr, port] = opts.dial ? opts.dial(addrs->front(), t->port) : std::pair(addrs->front(), t->port);
        t->connectTo = curl_slist_append(
            nullptr, fmt::format("{}:{}:{}:{}", hostPart(t->host), t->port, hostPart(addr), port).c_str());
        for (auto& [k, v] : t->req.headers) t->headers = curl_slist_append(t->headers, (k + ": " + v).c_str());
        t->headers = curl_slist_append(t->headers, "Expect:");

        CURL* e = curl_easy_init();
        t->easy = e;
        curl_easy_setopt(e, CURLOPT_URL, t->req.url.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);  // wait to share an HTTP/2 connection rather than open another
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        if (!opts.extraCAFile.empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, opts.extraCAFile.c_str());
            if (!caPath.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caPath.c_str());
        }
        if (t->req.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            if (t->req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->req.method.c_str());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->req.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->req.body.data());
        }
        dispatch(std::move(t));
    }

    void finish(CURL* e, CURLcode code) {
        auto it = active.find(e);
        if (it == active.end()) return;
        std::shared_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(t->lane->multi, e);
        --t->lane->active;
        if (!t->lane->answered) answered(t->lane);
        long opened = 0;
        curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &opened);
        connections += opened;
        if (t->tooLarge)
            return complete(std::move(t->done),
                            Error(fmt::format("net: response body over {} bytes", t->req.maxResponseBytes)));
        if (code != CURLE_OK) {
            if (code == CURLE_OPERATION_TIMEDOUT) return complete(std::move(t->done), Error("net: deadline exceeded"));
            return complete(std::move(t->done), Error(fmt::format("net: {}", curl_easy_strerror(code))));
        }
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->resp.status);
        long version = 0;
        curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
        t->resp.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 20 : version == CURL_HTTP_VERSION_1_0 ? 10 : 11;
        if (t->resp.httpVersion != 20 && !t->lane->http1) setHTTP1(*t->lane, true);
        char* redirect = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
            t->resp.redirectURL = redirect;
        complete(std::move(t->done), std::move(t->resp));
    }

    void run(std::stop_token st) {
        while (!st.stop_requested()) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lk(mu);
                batch.swap(posted);
            }
            for (auto& fn : batch) fn();
            driver->waitAndAct(expireHeld());
            auto readDone = [this](const std::shared_ptr<Lane>& lane) {
                int left = 0;
                while (CURLMsg* m = curl_multi_info_read(lane->multi, &left)) {
                    if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
                }
            };
            // Copies: an answer may move lanes between these lists.
            std::vector<std::shared_ptr<Lane>> all(retiring);
            for (auto& [key, s] : services)
                for (auto& lane : {s.current, s.next})
                    if (lane) all.push_back(lane);
            for (auto& lane : all) readDone(lane);
            closeDrainedLanes();
        }
    }

    ClientOptions opts;
    std::unique_ptr<MultiDriver> driver;
    std::map<std::string, Service> services;      // by scheme, host and port; loop-thread owned
    std::vector<std::shared_ptr<Lane>> retiring;  // finishing their requests
    std::string caPath;
    std::mutex mu;  // guards posted and stopped
    std::deque<std::function<void()>> posted;
    bool stopped = false;
    std::map<CURL*, std::shared_ptr<Transfer>> active;  // loop-thread owned
    std::atomic<long> connections{0};
    std::once_flag started;
    std::jthread thread;
};

Client::Client(ClientOptions opts) : loop_(std::make_shared<Loop>(std::move(opts))) {}

Client::~Client() { loop_->stop(); }

void Client::start(Request req, Completion done) {
    auto url = parseURL(req.url);
    if (!url) return loop_->complete(std::move(done), url.error());
    loop_->ensureStarted();
    auto t = std::make_shared<Transfer>();
    t->due = SteadyClock::now() + req.timeout;
    t->scheme = url->scheme;
    t->host = url->host;
    t->port = url->port;
    const auto resolveBudget = std::min(loop_->opts.resolveDeadline, req.timeout);
    t->req = std::move(req);
    t->done = std::move(done);
    std::weak_ptr<Loop> weak = loop_;
    loop_->opts.resolver->resolve(t->host, resolveBudget, [weak, t](Result<Addresses> addrs) mutable {
        auto loop = weak.lock();
        if (!loop) {
            if (t->done) t->done(Error("net: client stopped"));
            return;
        }
        auto shared = std::make_shared<Result<Addresses>>(std::move(addrs));
        loop->post([loop = loop.get(), t, shared]() mutable { loop->begin(std::move(t), std::move(*shared)); });
    });
}

Result<Response> Client::fetch(Request req) {
    auto p = std::make_shared<std::promise<Result<Response>>>();
    auto f = p->get_future();
    start(std::move(req), [p](Result<Response> r) { p->set_value(std::move(r)); });
    return f.get();
}

long Client::connectionsOpened() const { return loop_->connections.load(); }

}  // namespace qv::net
