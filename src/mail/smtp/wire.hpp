// The SMTP connection under the Sender: a socket, optionally wrapped in TLS, with a deadline
// on every read and write, and the relay's replies. Not for use outside mail/smtp.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv::mail::smtp::detail {

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the texts after "ddd-" / "ddd "
    // "<code> <text>", multi-line texts joined by "\n".
    std::string message() const;
};

class Wire {
public:
    explicit Wire(int fd) : fd_(fd) {}
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // TLS client handshake, then the peer's chain and name checked. Errors begin with "tls: ".
    Status startTLS(const std::string& serverName, const std::string& extraCAFile, std::chrono::milliseconds timeout);
    bool tls() const { return ssl_ != nullptr; }

    Status writeAll(std::string_view bytes, std::chrono::milliseconds timeout);
    // One reply, all its lines. Errors: "short response", "i/o timeout", "EOF", ...
    Result<Reply> readReply(std::chrono::milliseconds timeout);

private:
    Result<size_t> readSome(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
    Result<std::string> readLine(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;  // bytes read but not yet consumed
};

}  // namespace qv::mail::smtp::detail
