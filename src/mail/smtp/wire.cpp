/*
 * Moves the bytes of an SMTP dialogue over one connected socket and turns the relay's answers into
 * a Reply. Answers climb from readSome, which fetches raw bytes, through readLine, which cuts
 * lines out of buf_, to readReply, which gathers continuation lines. startTLS may switch the
 * connection once; from then on ssl_ is set and both directions go through OpenSSL. Reads and
 * writes try the socket first, and only when it is not ready does wireAwait poll it up to a
 * deadline.
 */
#include "mail/smtp/wire.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "mail/imap/tls_verify.hpp"

namespace qv::mail::smtp::detail {

namespace {

using WireClock = std::chrono::steady_clock;

// OpenSSL writes with plain write(): a relay that hung up must give EPIPE, not end the process.
void wireIgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Waits until fd is ready for `events` or the deadline passes.
Status wireAwait(int fd, short events, WireClock::time_point deadline) {
    // The time left is worked out anew on each pass, so signals that interrupt poll cannot stretch
    // the wait. Less than one millisecond rounds down to zero and counts as expired.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WireClock::now());
        if (left.count() <= 0) return Error("i/o timeout");
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("poll: ") + std::strerror(errno));
        }
        if (n == 0) return Error("i/o timeout");
        // A hang-up or socket error also ends poll with a positive count. revents is not looked
        // at, because the caller's next read or write reports the actual error.
        return Status::Ok();
    }
}

// Appends the oldest entry of the thread's OpenSSL error queue, if there is one, and empties the
// queue so that a later failure does not report a stale entry.
std::string wireSSLError(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

}  // namespace

std::string Reply::message() const {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += "\n";
        text += lines[i];
    }
    char code3[8];
    // The padding keeps three digits: a code read from "050" is held as 50 and printed as "050"
    // again.
    std::snprintf(code3, sizeof code3, "%03d", code);
    return std::string(code3) + " " + text;
}

// The Wire owns the descriptor. SSL_set_fd does not make OpenSSL close it, so it is closed once
// here, after the TLS state that refers to it is gone.
Wire::~Wire() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

// To be called at most once per Wire, since ctx_ and ssl_ are set without looking at earlier
// values. A failed handshake leaves both for the destructor and tls() true, so after an error the
// connection is only fit to be dropped.
Status Wire::startTLS(const std::string& serverName, const std::string& extraCAFile,
                      std::chrono::milliseconds timeout) {
    wireIgnoreSigpipe();
    // Bytes that came after the STARTTLS reply in plain text were not sent by a well-behaved
    // relay; acting on them later would let a man in the middle inject replies.
    if (!buf_.empty()) return Error("tls: relay sent data before the handshake");
    // One deadline covers all rounds of the handshake. Non-blocking mode makes SSL_connect return
    // between rounds, so that the deadline can be applied.
    const auto deadline = WireClock::now() + timeout;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return Error(wireSSLError("tls: cannot set up"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The chain and name are checked below with the shared verifier, before anything is sent.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return Error(wireSSLError("tls: cannot set up"));
    // The server name extension carries host names only, so an IP address is left out of it.
    if (!serverName.empty() && !imap::isIPLiteral(serverName)) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    for (;;) {
        // SSL_get_error also consults the error queue, so older entries must be gone before the
        // call it judges.
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) break;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (Status st = wireAwait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st)
                return Error("tls: handshake: " + st.error().message);
            continue;
        }
        return Error(wireSSLError("tls: handshake failed"));
    }
    std::vector<std::string> der;
    // On the client side this chain starts with the peer's own certificate. OpenSSL keeps
    // ownership of it; only the buffers that i2d_X509 allocates are freed here.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* x = sk_X509_value(chain, i);
            unsigned char* out = nullptr;
            int len = i2d_X509(x, &out);
            if (len <= 0) continue;
            der.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(len));
            OPENSSL_free(out);
        }
    }
    return imap::verifyPeerChain(der, serverName, extraCAFile);
}

// An error can come after part of the bytes went out, and the count is not reported, so a caller
// cannot resume the write.
Status Wire::writeAll(std::string_view bytes, std::chrono::milliseconds timeout) {
    wireIgnoreSigpipe();
    size_t off = 0;
    while (off < bytes.size()) {
        // The deadline restarts with progress: a slow but moving upload is not cut off.
        const auto deadline = WireClock::now() + timeout;
        const size_t n = std::min<size_t>(bytes.size() - off, 1 << 16);
        if (ssl_) {
            ERR_clear_error();
            // After WANT_READ or WANT_WRITE OpenSSL expects the same write again. off has not
            // moved, so the next pass repeats the same pointer and length.
            int r = SSL_write(ssl_, bytes.data() + off, static_cast<int>(n));
            if (r > 0) {
                off += static_cast<size_t>(r);
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (Status st = wireAwait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
                continue;
            }
            if (e == SSL_ERROR_SYSCALL && errno != 0) return Error(std::string("write: ") + std::strerror(errno));
            return Error(wireSSLError("write: tls failure"));
        }
        // Within this class only startTLS makes the descriptor non-blocking, so a plain connection
        // needs MSG_DONTWAIT to keep send from blocking past the deadline.
        ssize_t w = ::send(fd_, bytes.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (Status st = wireAwait(fd_, POLLOUT, deadline); !st) return st;
            continue;
        }
        return Error(std::string("write: ") + std::strerror(errno));
    }
    return Status::Ok();
}

// Gives at least one byte or an error. The end of the stream is the error "EOF", so readLine need
// not handle a count of zero.
Result<size_t> Wire::readSome(char* buf, size_t n, WireClock::time_point deadline) {
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            // Reading comes before polling because OpenSSL may already hold decrypted bytes, for
            // which the descriptor would not turn readable.
            int r = SSL_read(ssl_, buf, static_cast<int>(n));
            if (r > 0) return static_cast<size_t>(r);
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (Status st = wireAwait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st)
                    return st.error();
                continue;
            }
            if (e == SSL_ERROR_ZERO_RETURN) return Error("EOF");
            if (e == SSL_ERROR_SYSCALL && errno == 0) return Error("EOF");
            if (e == SSL_ERROR_SYSCALL) return Error(std::string("read: ") + std::strerror(errno));
            return Error(wireSSLError("read: tls failure"));
        }
        ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
        if (r > 0) return static_cast<size_t>(r);
        if (r == 0) return Error("EOF");
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (Status st = wireAwait(fd_, POLLIN, deadline); !st) return st.error();
            continue;
        }
        return Error(std::string("read: ") + std::strerror(errno));
    }
}

// Cuts one line off buf_ and leaves the rest: if "250-a" and "250 b" arrive in one chunk, the
// second call finds its line without reading.
Result<std::string> Wire::readLine(WireClock::time_point deadline) {
    constexpr size_t kMaxLine = 64 * 1024;  // a relay's reply line is short; refuse a flood
    for (;;) {
        if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Checked only while no newline is buffered, before the next read, so buf_ passes the
        // limit by one chunk at most.
        if (buf_.size() > kMaxLine) return Error("reply line too long");
        char chunk[4096];
        auto n = readSome(chunk, sizeof chunk, deadline);
        if (!n) return n.error();
        buf_.append(chunk, *n);
    }
}

Result<Reply> Wire::readReply(std::chrono::milliseconds timeout) {
    // The deadline is shared by all lines, so a relay that trickles them out cannot extend the
    // wait.
    const auto deadline = WireClock::now() + timeout;
    Reply reply;
    constexpr size_t kMaxLines = 1000;
    for (;;) {
        auto line = readLine(deadline);
        if (!line) return line.error();
        // Three digits alone are accepted as a last line with empty text. Otherwise the fourth
        // character decides: a hyphen announces another line, a space ends the reply.
        if (line->size() < 3 || (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-'))
            return Error("short response: " + *line);
        int code = 0;
        for (int i = 0; i < 3; ++i) {
            const char c = (*line)[i];
            if (c < '0' || c > '9') return Error("invalid response code: " + *line);
            code = code * 10 + (c - '0');
        }
        if (reply.code != 0 && code != reply.code) return Error("reply codes differ across lines: " + *line);
        reply.code = code;
        reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
        const bool more = line->size() > 3 && (*line)[3] == '-';
        if (!more) return reply;
        // The error comes when the 1001st line still announces another one.
        if (reply.lines.size() > kMaxLines) return Error("reply too long");
    }
}

}  // namespace qv::mail::smtp::detail
