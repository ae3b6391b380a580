// Many /api/events streams of one core held by a single epoll thread, which stamps the arrival
// of every chat_message frame whose Markdown begins with "fanout #<n>#" (n: the send's number).
//
// So that the figure is the server's and not the reader's, the reader also keeps its own cost:
// the share of wall time it was busy, and for every arrival the time between its wake-up and
// the read of that stream (what the reader itself added to the sample).
//
// The client sockets take their source address from 127.0.0.2, so the thousands of local
// ports they hold never block a listener bound on 127.0.0.1 by someone else on the machine.
// open() may run on any one thread while the reader runs; the results are read after stop().
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::benchchat {

inline int64_t monoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline constexpr std::string_view kSendMark = "fanout #";

struct Arrival {
    int32_t send = 0;     // the send's number
    int64_t atNs = 0;     // when the reader had the frame
    int64_t readerNs = 0;  // from the reader's wake-up to this stream's read
};

class StreamReaders {
public:
    StreamReaders(uint16_t port, std::string coreToken, size_t maxStreams, size_t maxSends)
        : port_(port), token_(std::move(coreToken)), conns_(maxStreams), arrivals_(maxSends) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        arrived_ = std::make_unique<std::atomic<int>[]>(maxSends);
        samples_.reserve(1'000'000);
        thread_ = std::thread([this] { run(); });
    }
    ~StreamReaders() {
        stop();
        for (size_t i = 0; i < used_; ++i) close(conns_[i].fd);
        close(ep_);
    }

    // Connects one stream signed in with `cookie` ("authToken=…"); throws when it cannot.
    void open(const std::string& cookie) {
        if (used_ >= conns_.size()) throw std::runtime_error("more streams than planned");
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7f000002);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(port_);
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Core-Token: " + token_ +
                                "\r\nCookie: " + cookie + "\r\n\r\n";
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            const std::string why = std::strerror(errno);
            if (fd >= 0) close(fd);
            throw std::runtime_error("stream " + std::to_string(used_) + ": " + why);
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        conns_[used_].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u32 = static_cast<uint32_t>(used_);
        ++used_;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    size_t requested() const { return used_; }
    // Streams that had their opening frame, and streams the server ended.
    size_t connected() const { return connected_.load(); }
    size_t ended() const { return ended_.load(); }
    int arrived(int send) const { return arrived_[static_cast<size_t>(send)].load(); }

    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
    }
    // After stop().
    const std::vector<Arrival>& samples() const { return samples_; }
    double busyShare() const { return wallNs_ > 0 ? static_cast<double>(busyNs_) / static_cast<double>(wallNs_) : 0; }
    double cpuShare() const { return wallNs_ > 0 ? static_cast<double>(cpuNs_) / static_cast<double>(wallNs_) : 0; }

private:
    struct Conn {
        int fd = -1;
        std::string buf;
        bool open = false;
    };

    static int64_t threadCPUNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    // Takes the whole frames out of the connection's buffer.
    void frames(Conn& c, int64_t at, int64_t woke) {
        size_t start = 0;
        for (size_t end; (end = c.buf.find("\n\n", start)) != std::string::npos; start = end + 2) {
            const std::string_view f(c.buf.data() + start, end - start);
            if (!c.open && f.find("event: connected") != std::string_view::npos) {
                c.open = true;
                ++connected_;
                continue;
            }
            if (f.find("event: chat_message") == std::string_view::npos) continue;
            const size_t mark = f.find(kSendMark);
            if (mark == std::string_view::npos) continue;
            const long send = std::strtol(f.data() + mark + kSendMark.size(), nullptr, 10);
            if (send <= 0 || static_cast<size_t>(send) >= arrivals_) continue;
            samples_.push_back(Arrival{static_cast<int32_t>(send), at, at - woke});
            arrived_[static_cast<size_t>(send)].fetch_add(1);
        }
        c.buf.erase(0, start);
    }

    void run() {
        std::vector<epoll_event> evs(1024);
        std::vector<char> tmp(1 << 16);
        const int64_t wall0 = monoNs(), cpu0 = threadCPUNs();
        while (!stop_) {
            const int k = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 50);
            const int64_t woke = monoNs();
            for (int e = 0; e < k; ++e) {
                Conn& c = conns_[evs[static_cast<size_t>(e)].data.u32];
                ssize_t r;
                bool closed = false;
                while ((r = recv(c.fd, tmp.data(), tmp.size(), 0)) > 0) c.buf.append(tmp.data(), static_cast<size_t>(r));
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                frames(c, monoNs(), woke);
                if (closed) {
                    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
                    ++ended_;
                }
            }
            if (k > 0) busyNs_ += monoNs() - woke;
        }
        wallNs_ = monoNs() - wall0;
        cpuNs_ = threadCPUNs() - cpu0;
    }

    const uint16_t port_;
    const std::string token_;
    std::vector<Conn> conns_;  // sized once: the reader indexes it while open() adds
    std::atomic<size_t> used_{0};
    const size_t arrivals_;
    std::unique_ptr<std::atomic<int>[]> arrived_;
    std::atomic<size_t> connected_{0}, ended_{0};
    std::vector<Arrival> samples_;  // the reader's alone until stop()
    int64_t busyNs_ = 0, wallNs_ = 0, cpuNs_ = 0;
    int ep_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv::benchchat
