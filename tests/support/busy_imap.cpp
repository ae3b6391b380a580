/*
 * Plays an overloaded or refusing IMAP server on a loopback port. An accept thread numbers the
 * incoming connections and gives each a thread of its own: the first busyConnections get the
 * chosen failure, later ones are piped to the real server, so a client's retry can succeed. The
 * threads share stop_, which their loops check between polls of at most 50 ms, so that the
 * destructor can join them.
 */
#include "support/busy_imap.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_env.hpp"

namespace qv::testing {

namespace {

// send may take only part of the data, so it repeats from the offset reached. MSG_NOSIGNAL makes a
// closed peer an error return instead of a SIGPIPE that would end the test process.
bool busyWriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The first line the client sends, without its line end; empty when it hung up or went quiet.
std::string busyReadLine(int fd, const std::atomic<bool>& stop) {
    std::string line;
    char c;
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // Reads a single byte at a time so that nothing after the line end is consumed; the next
        // call starts exactly at the next command.
        if (::read(fd, &c, 1) != 1) return {};
        if (c == '\n') break;
        if (c != '\r') line.push_back(c);
    }
    return line;
}

// Takes a dotted IPv4 address, as inet_pton resolves no host names. The caller owns the returned
// descriptor; -1 means the connection failed.
int busyDial(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

BusyImap::BusyImap(std::string upstreamHost, int upstreamPort, BusyAnswer answer, int busyConnections)
    : upstreamHost_(std::move(upstreamHost)),
      upstreamPort_(upstreamPort),
      answer_(answer),
      busyConnections_(busyConnections) {
    const LoopbackListener l = listenOnLoopback(64);
    listenFd_ = l.fd;
    port_ = l.port;
    // Started last, because serve() uses listenFd_ at once.
    thread_ = std::thread([this] { serve(); });
}

// The order matters: the accept thread is joined first, so sessions_ can no longer grow while its
// threads are joined. The object must outlive them all, since they use its members.
BusyImap::~BusyImap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    std::lock_guard lk(mu_);
    for (auto& t : sessions_)
        if (t.joinable()) t.join();
}

void BusyImap::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        // With busyConnections_ at 2, connections 1 and 2 get the busy answer and number 3 is
        // relayed; at 0 all are relayed.
        const int n = ++accepted_;
        std::lock_guard lk(mu_);
        // The session thread owns fd and closes it however busy() or relay() returns, so neither
        // of them may close it.
        sessions_.emplace_back([this, fd, n] {
            if (n <= busyConnections_) busy(fd);
            else relay(fd);
            ::close(fd);
        });
    }
}

// Works in two stages: the first switch handles answers that replace the greeting, the second
// those that reply to the client's first command.
void BusyImap::busy(int fd) const {
    const std::string greeting = answer_ == BusyAnswer::LoginDisabled
                                     ? "* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] stand-in ready\r\n"
                                     : "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] busy stand-in ready\r\n";
    // Holds the connection without a word until the client hangs up or the stand-in stops.
    auto silent = [this, fd] {
        while (!busyReadLine(fd, stop_).empty()) {}
    };
    switch (answer_) {
        case BusyAnswer::DropAtGreeting:
            return;
        case BusyAnswer::SilentGreeting:
            return silent();
        case BusyAnswer::ByeGreeting:
            (void)busyWriteAll(fd, "* BYE [UNAVAILABLE] Too many connections, try again later\r\n");
            return;
        default:
            break;
    }
    if (!busyWriteAll(fd, greeting)) return;
    const std::string line = busyReadLine(fd, stop_);
    // The reply must repeat the client's tag: "a1 LOGIN u p" gives "a1".
    const std::string tag = line.substr(0, line.find(' '));
    switch (answer_) {
        case BusyAnswer::UnreadableLogin:
            (void)busyWriteAll(fd, "\x01\x02 ??? internal failure\r\n");
            break;
        case BusyAnswer::ByeToLogin:
            // BYE, then the server hangs up.
            (void)busyWriteAll(fd, "* BYE [UNAVAILABLE] Internal login failure. Refer to server log.\r\n");
            return;
        case BusyAnswer::UnavailableToLogin:
            (void)busyWriteAll(fd, tag + " NO [UNAVAILABLE] Temporary authentication failure.\r\n");
            break;
        case BusyAnswer::RefusedLogin:
            (void)busyWriteAll(fd, tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
            break;
        case BusyAnswer::SilentToLogin:
            return silent();
        case BusyAnswer::LoginDisabled:
            // The client sends no LOGIN here: what came is its LOGOUT.
            (void)busyWriteAll(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
            return;
        default:
            break;
    }
    // Whatever follows (LOGOUT) gets a short answer, then the connection ends.
    const std::string next = busyReadLine(fd, stop_);
    if (!next.empty()) (void)busyWriteAll(fd, "* BYE bye\r\n" + next.substr(0, next.find(' ')) + " OK done\r\n");
}

// Copies bytes unchanged in both directions until either side closes or fails. Without an upstream
// connection it returns at once, and the client sees its connection end.
void BusyImap::relay(int fd) const {
    const int up = busyDial(upstreamHost_, upstreamPort_);
    if (up < 0) return;
    char buf[16384];
    while (!stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // Hang-ups and errors are read as well: the read then returns the remaining data, 0 or
            // an error, and the last two end the relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            // Index 1 - i is the opposite side: data from the client (0) goes upstream (1), and
            // the reverse.
            if (n <= 0 || !busyWriteAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) done = true;
        }
        if (done) break;
    }
    ::close(up);
}

}  // namespace qv::testing
