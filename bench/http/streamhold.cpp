// Opens N event streams to 127.0.0.1:<port>/events from one thread and holds them,
// reading (and dropping) whatever arrives. Prints "open <n>" once every stream has its
// reply head, then "frames <n>" every few seconds; exits after <seconds> or on SIGTERM.
// usage: qv_http_streamhold <port> <streams> <seconds>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Connects and sends the requests one at a time, then reads all sockets through one epoll loop
// until the deadline. A failed socket, connect or send ends the program with status 1.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <port> <streams> <seconds>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]), n = std::atoi(argv[2]), seconds = std::atoi(argv[3]);
    // Fixed before the first connect, so the time spent opening streams counts towards <seconds>.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
        int fd = -1;
        bool open = false;
        std::string head;
    };
    std::vector<Conn> conns(static_cast<size_t>(n));
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("socket");
            return 1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            std::perror("connect/send");
            return 1;
        }
        // Only now non-blocking: connect and send above may wait, but the read loop below relies
        // on recv returning when a socket is empty.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        conns[static_cast<size_t>(i)].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index into conns, which is how an event finds its connection.
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    int open = 0;
    long frames = 0;
    bool announced = false;
    auto lastReport = std::chrono::steady_clock::now();
    std::vector<epoll_event> events(1024);
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        // The 200 ms timeout lets the deadline be checked even when no stream has data.
        int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
        for (int e = 0; e < k; ++e) {
            Conn& c = conns[events[static_cast<size_t>(e)].data.u32];
            ssize_t r;
            while ((r = recv(c.fd, buf, sizeof buf, 0)) > 0) {
                if (!c.open) {
                    // The reply head may arrive in pieces, so it is collected until its blank
                    // line. Bytes that follow the head in the same read are not counted as frames.
                    c.head.append(buf, static_cast<size_t>(r));
                    if (c.head.find("\r\n\r\n") != std::string::npos) {
                        // rfind at position 0 is a starts-with test. A stream with another status
                        // leaves the head phase too but is not counted, so the "open" line is then
                        // never printed.
                        if (c.head.rfind("HTTP/1.1 200", 0) == 0) ++open;
                        c.open = true;
                        c.head.clear();
                    }
                } else {
                    // Two newlines count as one frame: a read holding just three ": tick\n\n"
                    // frames has six and adds 3.
                    frames += std::count(buf, buf + r, '\n') / 2;
                }
            }
            // End of stream. Without the removal, epoll would report the socket as readable on
            // every wait; the descriptor itself is closed at the end.
            if (r == 0) {
                std::fprintf(stderr, "stream closed by server\n");
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            }
        }
        if (!announced && open == n) {
            std::printf("open %d\n", open);
            std::fflush(stdout);
            announced = true;
        }
        if (std::chrono::steady_clock::now() - lastReport > std::chrono::seconds(5)) {
            std::printf("frames %ld open %d\n", frames, open);
            std::fflush(stdout);
            lastReport = std::chrono::steady_clock::now();
        }
    }
    for (auto& c : conns) close(c.fd);
    return 0;
}
