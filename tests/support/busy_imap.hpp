// A loopback stand-in for a busy IMAP server (plain text): its first connections are answered
// the way an overloaded server answers them, every later one is relayed byte for byte to the
// real server behind it (the Dovecot fixture), so a client that tries again gets in.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qv::testing {

enum class BusyAnswer {
    DropAtGreeting,      // accepted, then closed before any greeting
    ByeGreeting,         // "* BYE [UNAVAILABLE] ..." in place of the greeting
    UnreadableLogin,     // a greeting, then a reply to LOGIN nobody can parse
    ByeToLogin,          // a greeting, then "* BYE [UNAVAILABLE] ..." to LOGIN and closed
    UnavailableToLogin,  // a greeting, then "<tag> NO [UNAVAILABLE] ..." to LOGIN
    RefusedLogin,        // a greeting, then "<tag> NO [AUTHENTICATIONFAILED] ..." to LOGIN
    SilentGreeting,      // accepted, then nothing: no greeting, the connection held open
    SilentToLogin,       // a greeting, then nothing in answer to LOGIN, the connection held open
    LoginDisabled,       // a greeting whose capabilities hold LOGINDISABLED (no LOGIN without TLS)
};

class BusyImap {
public:
    // The first `busyConnections` connections get `answer`; later ones reach upstream.
    BusyImap(std::string upstreamHost, int upstreamPort, BusyAnswer answer, int busyConnections);
    ~BusyImap();
    BusyImap(const BusyImap&) = delete;
    BusyImap& operator=(const BusyImap&) = delete;

    int port() const { return port_; }
    // Connections accepted so far, busy or relayed.
    int connections() const { return accepted_.load(); }
    // Capacity is back: every connection accepted from now on is relayed.
    void admitFromNow() { busyConnections_ = accepted_.load(); }

private:
    void serve();
    void busy(int fd) const;
    void relay(int fd) const;

    std::string upstreamHost_;
    int upstreamPort_;
    BusyAnswer answer_;
    std::atomic<int> busyConnections_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;  // guards sessions_
    std::list<std::thread> sessions_;
    std::thread thread_;
};

}  // namespace qv::testing
