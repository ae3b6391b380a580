// A scripted IMAP server on loopback for the IDLE tests: each accepted connection runs the
// script on the server's thread, written straight down (send this, expect that), so a test can
// make the server say exactly what a real one rarely does on cue (keep-alives, BYE, no IDLE).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv::livetest {

class FakeConn {
public:
    explicit FakeConn(int fd) : fd_(fd) {}
    void send(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("fake imap: send failed");
            off += static_cast<size_t>(n);
        }
    }
    // One line without CR LF; throws when the peer goes away or nothing comes within `wait`.
    std::string line(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (auto nl = buf_.find("\r\n"); nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 2);
                return out;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("fake imap: no line in time");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) throw std::runtime_error("fake imap: peer closed");
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    // Reads a command and returns its tag; throws unless its verb (upper-cased) is `verb`.
    std::string expect(const std::string& verb) {
        const std::string l = line();
        const auto sp = l.find(' ');
        std::string rest = sp == std::string::npos ? "" : l.substr(sp + 1);
        std::string got = rest.substr(0, rest.find(' '));
        for (auto& ch : got) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (got != verb) throw std::runtime_error("fake imap: expected " + verb + ", got: " + l);
        return l.substr(0, sp);
    }
    void expectDone() {
        const std::string l = line();
        if (l != "DONE") throw std::runtime_error("fake imap: expected DONE, got: " + l);
    }
    // Greeting, LOGIN and SELECT of INBOX with `exists` messages.
    void open(const std::string& caps = "IMAP4rev1 IDLE", uint32_t exists = 2) {
        send("* OK [CAPABILITY " + caps + "] fake ready\r\n");
        send(expect("LOGIN") + " OK logged in\r\n");
        const std::string tag = expect("SELECT");
        send("* " + std::to_string(exists) + " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT " +
             std::to_string(exists + 1) + "] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n");
    }

private:
    int fd_;
    std::string buf_;
};

class FakeImapServer {
public:
    using Script = std::function<void(FakeConn&)>;

    // Serves `connections` connections one after another, each with the script.
    explicit FakeImapServer(Script script, int connections = 1) : script_(std::move(script)), left_(connections) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("fake imap: listen failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeImapServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // The script's failure, if any, once it has ended.
    std::string failure() const { return failure_; }
    bool finished() const { return finished_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            try {
                FakeConn conn(c);
                script_(conn);
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            ::close(c);
            if (--left_ > 0) continue;
            finished_ = true;
            return;
        }
    }

    Script script_;
    int left_ = 1;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::string failure_;
};

}  // namespace qv::livetest
