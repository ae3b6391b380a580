// A loopback proxy in front of the Dovecot fixture that hides some capabilities, so the client
// can be seen on a server without MOVE (or without UIDPLUS) while the real server does the
// work. Lines from the server that carry a capability list lose the named words; everything
// else passes through unchanged. It can also cut a connection at a client's command, as a
// server's idle logout or an administrator's kick would leave it, or hold back the server's
// answer once the server has carried a command out, as a crash right then would leave the
// client, or keep commands from the server for good, as a job in flight waits. Test-only; plain
// IMAP.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::writebacktest {

class CapabilityProxy {
public:
    CapabilityProxy(std::string host, int port, std::vector<std::string> hidden)
        : host_(std::move(host)), port_(port), hidden_(std::move(hidden)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("capability proxy: cannot listen");
        localPort_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~CapabilityProxy() {
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        acceptor_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard lk(mu_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            pumps.swap(pumps_);
        }
        for (auto& t : pumps) t.join();
        for (int fd : fds_) ::close(fd);
    }
    CapabilityProxy(const CapabilityProxy&) = delete;
    CapabilityProxy& operator=(const CapabilityProxy&) = delete;

    int port() const { return localPort_; }

    // While set, every client chunk holding `text` is kept from the server: its command waits for
    // an answer that never comes. Empty: everything passes again.
    void stall(std::string text) {
        std::lock_guard lk(mu_);
        stall_ = std::move(text);
    }
    // Chunks kept back by stall so far.
    int held() const { return held_; }

    // Once armed, the next client command holding `text` is not passed on: that connection is
    // cut there (both ways).
    void cutAtNext(std::string text) {
        std::lock_guard lk(mu_);
        cut_ = std::move(text);
    }

    // Once armed, the next client command holding `text` reaches the server, but its tagged
    // completion and everything after it never reach the client: `reached` runs when the server
    // has sent that completion (the command is carried out on the server).
    void holdReplyTo(std::string text, std::function<void()> reached) {
        std::lock_guard lk(mu_);
        hold_ = std::move(text);
        reached_ = std::move(reached);
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            std::lock_guard lk(mu_);
            fds_.push_back(client);
            fds_.push_back(server);
            pumps_.emplace_back([this, client, server] { pumpFromClient(client, server); });
            pumps_.emplace_back([this, client, server] { pumpFiltered(server, client); });
        }
    }

    void pumpFromClient(int from, int to) {
        char buf[65536];
        for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
            {
                std::lock_guard lk(mu_);
                if (!hold_.empty() &&
                    std::string_view(buf, static_cast<size_t>(n)).find(hold_) != std::string_view::npos) {
                    hold_.clear();
                    awaitingCompletion_ = true;
                }
            }
            if (stalls(std::string_view(buf, static_cast<size_t>(n)))) {
                ++held_;
                continue;
            }
            if (armedFor(std::string_view(buf, static_cast<size_t>(n)))) {
                ::shutdown(from, SHUT_RDWR);
                ::shutdown(to, SHUT_RDWR);
                return;
            }
            if (!writeAll(to, buf, static_cast<size_t>(n))) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    bool stalls(std::string_view chunk) {
        std::lock_guard lk(mu_);
        return !stall_.empty() && chunk.find(stall_) != std::string_view::npos;
    }

    // Whether this chunk holds the armed text; disarms when it does.
    bool armedFor(std::string_view chunk) {
        std::lock_guard lk(mu_);
        if (cut_.empty() || chunk.find(cut_) == std::string_view::npos) return false;
        cut_.clear();
        return true;
    }

    void pumpFiltered(int from, int to) {
        char buf[65536];
        std::string pending;
        for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
            pending.append(buf, static_cast<size_t>(n));
            size_t end = pending.rfind('\n');
            if (end == std::string::npos) continue;
            std::string out;
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos && nl <= end; start = nl + 1)
                if (!held(pending.substr(start, nl + 1 - start))) out += filter(pending.substr(start, nl + 1 - start));
            pending.erase(0, end + 1);
            if (!writeAll(to, out.data(), out.size())) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    // Whether the server's line is held back; the first tagged line after the held command
    // starts the hold and reports it.
    bool held(const std::string& line) {
        std::function<void()> report;
        {
            std::lock_guard lk(mu_);
            if (holding_) return true;
            if (!awaitingCompletion_ || line.empty() || line[0] == '*' || line[0] == '+') return false;
            holding_ = true;
            report = reached_;
        }
        if (report) report();
        return true;
    }

    std::string filter(std::string line) const {
        if (line.find("CAPABILITY") == std::string::npos) return line;
        for (const std::string& word : hidden_)
            for (size_t at; (at = line.find(" " + word + " ")) != std::string::npos ||
                            (at = line.find(" " + word + "]")) != std::string::npos ||
                            (at = line.find(" " + word + "\r")) != std::string::npos;)
                line.erase(at, word.size() + 1);
        return line;
    }

    static bool writeAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    std::string host_;
    int port_;
    std::vector<std::string> hidden_;
    int listen_ = -1;
    int localPort_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> held_{0};
    std::thread acceptor_;
    std::mutex mu_;  // guards fds_, pumps_, cut_, stall_ and the hold
    std::string cut_;
    std::string hold_;
    std::string stall_;
    std::function<void()> reached_;
    bool awaitingCompletion_ = false;
    bool holding_ = false;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

}  // namespace qv::writebacktest
