/*
 * Turns host names into numeric address text, through c-ares on a dedicated thread or through a
 * supplied function. A lookup that needs c-ares is queued by the caller and announced on an
 * eventfd; the thread moves it into a map, polls the eventfd together with the c-ares sockets, and
 * fails whatever has passed its deadline. An entry leaves the map before its callback runs, so an
 * answer and a deadline cannot both report it. The mutex covers only the queue, because the map
 * and the channel belong to the thread until the destructor has joined it.
 */
#include "net/resolver.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

namespace qv::net {

// The buffer is sized for IPv6 and so holds either result. "::1" passes the second test, while
// "[::1]" passes neither.
bool isIPLiteral(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

namespace {

using Clock = std::chrono::steady_clock;

class FunctionResolver final : public Resolver {
public:
    explicit FunctionResolver(std::function<Result<Addresses>(const std::string&)> answer)
        : answer_(std::move(answer)) {}
    // Ignores the deadline and runs both functions before returning.
    void resolve(const std::string& host, std::chrono::milliseconds, ResolveDone done) override { done(answer_(host)); }

private:
    std::function<Result<Addresses>(const std::string&)> answer_;
};

// One c-ares channel driven by one thread. Lookups arrive through a queue and an eventfd; the
// thread owns the channel, so c-ares is only ever touched there.
class CaresResolver final : public Resolver {
public:
    CaresResolver() {
        static std::once_flag once;
        std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ares_options opts{};
        opts.timeout = 1000;  // per try; our own deadline bounds the whole lookup
        opts.tries = 3;
        initStatus_ = ares_init_options(&channel_, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
        // Started last, since run() uses the eventfd and the channel from its first round.
        thread_ = std::jthread([this](std::stop_token st) { run(st); });
    }

    ~CaresResolver() override {
        // The stop request must precede the poke: a thread woken first could see no stop and go
        // back to sleep in poll.
        thread_.request_stop();
        poke();
        thread_.join();
        // Has to follow the join, because answered() then runs on this thread and edits lookups_
        // without a lock.
        if (initStatus_ == ARES_SUCCESS) ares_destroy(channel_);  // runs leftover callbacks
        for (auto& [id, l] : lookups_) l.done(Error(fmt::format("resolve {}: resolver stopped", l.host)));
        for (auto& l : incoming_) l.done(Error(fmt::format("resolve {}: resolver stopped", l.host)));
        if (wake_ >= 0) close(wake_);
    }

    void resolve(const std::string& host, std::chrono::milliseconds deadline, ResolveDone done) override {
        if (isIPLiteral(host)) return done(Addresses{host});
        if (initStatus_ != ARES_SUCCESS)
            return done(Error(fmt::format("resolve {}: {}", host, ares_strerror(initStatus_))));
        {
            std::lock_guard lk(mu_);
            // The due time is fixed here, so time spent in the queue counts against the deadline.
            incoming_.push_back(Lookup{host, Clock::now() + deadline, deadline, std::move(done)});
        }
        poke();
    }

private:
    struct Lookup {
        std::string host;
        Clock::time_point due;
        std::chrono::milliseconds deadline;
        ResolveDone done;
    };

    // Pokes add up in the eventfd counter, so several may end in one wake-up; that is enough, as
    // startPending() takes the whole queue.
    void poke() {
        uint64_t one = 1;
        if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
    }

    // Owns both `arg` and `info` and frees them on each path. The context carries an id rather
    // than a pointer to the Lookup, because expire() may have removed that entry while the query
    // was still running.
    static void answered(void* arg, int status, int, ares_addrinfo* info) {
        auto* ctx = static_cast<std::pair<CaresResolver*, uint64_t>*>(arg);
        CaresResolver* self = ctx->first;
        const uint64_t id = ctx->second;
        delete ctx;
        auto it = self->lookups_.find(id);
        if (it == self->lookups_.end()) {  // already failed by its deadline
            if (info) ares_freeaddrinfo(info);
            return;
        }
        Lookup l = std::move(it->second);
        self->lookups_.erase(it);
        Addresses out;
        if (status == ARES_SUCCESS && info) {
            for (ares_addrinfo_node* n = info->nodes; n; n = n->ai_next) {
                char text[INET6_ADDRSTRLEN] = {};
                const void* raw =
                    n->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
                if (inet_ntop(n->ai_family, raw, text, sizeof text)) out.emplace_back(text);
            }
        }
        if (info) ares_freeaddrinfo(info);
        if (out.empty())
            l.done(Error(fmt::format("resolve {}: {}", l.host,
                                     status == ARES_SUCCESS ? "no addresses" : ares_strerror(status))));
        else l.done(std::move(out));
    }

    void startPending() {
        std::deque<Lookup> batch;
        {
            // Held only for the swap: callbacks started below may call resolve() again, which
            // takes the same mutex.
            std::lock_guard lk(mu_);
            batch.swap(incoming_);
        }
        for (auto& l : batch) {
            const uint64_t id = ++nextId_;
            // c-ares can call answered() before ares_getaddrinfo returns, which erases the entry.
            // So the entry must be in the map first, and the name passed on is a copy that
            // outlives it.
            const std::string host = l.host;
            lookups_.emplace(id, std::move(l));
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_flags = ARES_AI_NOSORT;
            ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, answered,
                             new std::pair<CaresResolver*, uint64_t>(this, id));
        }
    }

    // Fails overdue lookups without cancelling their queries; answered() later finds no such id
    // and just cleans up. The message counts whole seconds, so a deadline of 1500 ms reads "1s".
    void expire() {
        const auto now = Clock::now();
        for (auto it = lookups_.begin(); it != lookups_.end();) {
            if (it->second.due <= now) {
                Lookup l = std::move(it->second);
                it = lookups_.erase(it);
                l.done(Error(fmt::format("resolve {}: deadline exceeded after {}s", l.host,
                                         std::chrono::duration_cast<std::chrono::seconds>(l.deadline).count())));
            } else {
                ++it;
            }
        }
    }

    void run(std::stop_token st) {
        while (!st.stop_requested()) {
            startPending();
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            ares_socket_t socks[ARES_GETSOCK_MAXNUM];
            // The mask tells which slots of `socks` are filled; the others are uninitialised and
            // must not be read.
            const int mask = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                short ev = 0;
                if (ARES_GETSOCK_READABLE(mask, i)) ev |= POLLIN;
                if (ARES_GETSOCK_WRITABLE(mask, i)) ev |= POLLOUT;
                if (ev) fds.push_back({socks[i], ev, 0});
            }
            // Sleeps until the nearest event: with 800 ms to the next c-ares time-out and 250 ms
            // left on one lookup, the wait is 250. An overdue lookup gives 0, never a negative
            // value, which poll would take as no limit.
            int waitMs = 1000;
            if (!lookups_.empty()) {
                timeval tv{};
                if (ares_timeout(channel_, nullptr, &tv))
                    waitMs = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
                for (auto& [id, l] : lookups_) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(l.due - Clock::now()).count();
                    waitMs = std::min<int>(waitMs, static_cast<int>(std::max<long long>(left, 0)));
                }
            }
            poll(fds.data(), fds.size(), waitMs);
            if (fds[0].revents & POLLIN) {
                uint64_t n;
                (void)!read(wake_, &n, sizeof n);
            }
            bool any = false;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                any = true;
                // Errors and hang-ups are passed as readable, so that c-ares reads the socket and
                // notices the failure.
                ares_process_fd(channel_, (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                                (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
            }
            if (!any) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            // Runs after the sockets, so an answer processed in the same round as its deadline
            // still wins.
            expire();
        }
    }

    int wake_ = -1;
    int initStatus_ = ARES_ENOTINITIALIZED;
    ares_channel channel_ = nullptr;
    std::mutex mu_;  // guards incoming_
    std::deque<Lookup> incoming_;
    std::map<uint64_t, Lookup> lookups_;  // thread-owned
    uint64_t nextId_ = 0;
    std::jthread thread_;
};

}  // namespace

std::shared_ptr<Resolver> newCaresResolver() { return std::make_shared<CaresResolver>(); }

std::shared_ptr<Resolver> newFunctionResolver(std::function<Result<Addresses>(const std::string&)> answer) {
    return std::make_shared<FunctionResolver>(std::move(answer));
}

}  // namespace qv::net
