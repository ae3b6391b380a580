// A scripted IMAP server on loopback for client tests: optional implicit TLS with a
// certificate made on the spot (signed by a CA of its own), a canned greeting and LOGIN reply,
// and a record of every byte the client sent after the handshake.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv::testing {

struct FakeImapOptions {
    bool tls = true;
    std::string certName = "localhost";  // DNS name, or an IP address, in the certificate
    bool greet = true;                   // false: accept and stay silent
    std::string loginReply = "NO [AUTHENTICATIONFAILED] Authentication failed.";
    std::string capabilities = "IMAP4rev1 AUTH=PLAIN";
    // Canned replies by upper-case command ("SELECT", "UID FETCH", ...); "$TAG" stands for the
    // command's tag. A reply without a tagged line leaves the client waiting (a hung server).
    // A "LOGIN" entry replaces loginReply (for untagged or unreadable answers).
    std::map<std::string, std::string> replies;
};

class FakeImapServer {
public:
    explicit FakeImapServer(FakeImapOptions opts = {});
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    int port() const { return port_; }
    // PEM of the CA that signed the server's certificate.
    const std::string& caFile() const { return caFile_; }
    // Application bytes received so far (after TLS, if any), across connections.
    std::string received() const;
    int connections() const { return connections_.load(); }

private:
    void serve();
    void session(int fd);

    FakeImapOptions opts_;
    std::string dir_, caFile_, certFile_, keyFile_;
    int listenFd_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;  // guards received_
    std::string received_;
    std::thread thread_;
};

}  // namespace qv::testing
