#include "mail/imap/poll_stream.hpp"

#include <fcntl.h>
#include <libetpan/mailstream.h>
#include <libetpan/mailstream_low.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "mail/imap/await.hpp"
#include "mail/imap/etpan_library.hpp"
#include "mail/imap/tls_verify.hpp"

namespace qv::mail::imap {

namespace {

using StreamClock = std::chrono::steady_clock;

// libetpan's own buffer size for its streams.
constexpr size_t kStreamBuffer = 8192;

struct StreamData {
    int fd = -1;
    SSL* ssl = nullptr;   // null for a plain stream
    bool broken = false;  // a read or write failed: no close_notify on close
    int cancelFd = -1;    // not owned; -1: none
};

StreamData& streamData(mailstream_low* s) { return *static_cast<StreamData*>(s->data); }

StreamClock::time_point streamDeadline(mailstream_low* s) {
    if (s->timeout > 0) return StreamClock::now() + std::chrono::seconds(s->timeout);
    const timeval& d = etpanNetworkDelay();
    return StreamClock::now() + std::chrono::seconds(d.tv_sec) + std::chrono::microseconds(d.tv_usec);
}

// Waits until the stream's socket is ready for `events` (or hung up, which the next read or
// write reports). False on time-out, on the stream's cancel, or on a poll failure.
bool streamAwait(const StreamData& d, short events, StreamClock::time_point deadline) {
    return awaitSocket(d.fd, events, deadline, d.cancelFd) == Await::Ready;
}

ssize_t plainRead(mailstream_low* s, void* buf, size_t count) {
    StreamData& d = streamData(s);
    const auto deadline = streamDeadline(s);
    for (;;) {
        const ssize_t n = ::recv(d.fd, buf, count, 0);
        if (n >= 0) return n;  // 0: the server closed the connection
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !streamAwait(d, POLLIN, deadline)) {
            d.broken = true;
            return -1;
        }
    }
}

ssize_t plainWrite(mailstream_low* s, const void* buf, size_t count) {
    StreamData& d = streamData(s);
    const auto deadline = streamDeadline(s);
    for (;;) {
        const ssize_t n = ::send(d.fd, buf, count, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !streamAwait(d, POLLOUT, deadline)) {
            d.broken = true;
            return -1;
        }
    }
}

// One TLS read or write, retried while OpenSSL waits on the socket. `op` returns SSL_read's or
// SSL_write's result; the same buffer is passed on every retry, as OpenSSL requires.
template <typename Op>
ssize_t tlsTransfer(mailstream_low* s, Op op) {
    StreamData& d = streamData(s);
    const auto deadline = streamDeadline(s);
    for (;;) {
        ERR_clear_error();
        const int n = op(d.ssl);
        if (n > 0) return n;
        const int e = SSL_get_error(d.ssl, n);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify from the server
        const short wait = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (wait == 0 || !streamAwait(d, wait, deadline)) {
            ERR_clear_error();
            d.broken = true;
            return -1;
        }
    }
}

int streamCap(size_t count) { return static_cast<int>(std::min<size_t>(count, INT_MAX)); }

ssize_t tlsRead(mailstream_low* s, void* buf, size_t count) {
    return tlsTransfer(s, [&](SSL* ssl) { return SSL_read(ssl, buf, streamCap(count)); });
}

ssize_t tlsWrite(mailstream_low* s, const void* buf, size_t count) {
    return tlsTransfer(s, [&](SSL* ssl) { return SSL_write(ssl, buf, streamCap(count)); });
}

int streamClose(mailstream_low* s) {
    StreamData& d = streamData(s);
    if (d.ssl && !d.broken && SSL_is_init_finished(d.ssl)) {
        // One non-blocking attempt at close_notify: a peer that is gone must not hold us here.
        ERR_clear_error();
        (void)SSL_shutdown(d.ssl);
        ERR_clear_error();
    }
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    return 0;
}

int streamFd(mailstream_low* s) { return streamData(s).fd; }

// libetpan calls this after close, or alone when it swaps the transport (STARTTLS): the
// socket is left alone, and the stream struct libetpan allocated is released here.
void streamFree(mailstream_low* s) {
    auto* d = static_cast<StreamData*>(s->data);
    if (d && d->ssl) SSL_free(d->ssl);  // the socket BIO does not close fd
    delete d;
    s->data = nullptr;
    std::free(s);
}

// No cancel pipe of libetpan's: a stream is cancelled through the descriptor it was opened with.
struct mailstream_cancel* streamNoCancel(mailstream_low*) {
    return nullptr;
}

mailstream_low_driver plainDriver = {
    plainRead,      plainWrite, streamClose, streamFd, streamFree, nullptr,
    streamNoCancel, nullptr,    nullptr,     nullptr,  nullptr,
};

mailstream_low_driver tlsDriver = {
    tlsRead, tlsWrite, streamClose, streamFd, streamFree, nullptr, streamNoCancel, nullptr, nullptr, nullptr, nullptr,
};

Status streamSetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error("cannot make the socket non-blocking");
    return Status::Ok();
}

// One client context for every connection: verification is ours (tls_verify), after the
// handshake. Idle connections give their record buffers back, which is most of a TLS
// connection's memory.
SSL_CTX* streamTLSContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
        return c;
    }();
    return ctx;
}

std::string streamSSLError(const char* what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// A TLS session over fd with its handshake done; fd is not closed on failure.
Result<SSL*> streamHandshake(int fd, const std::string& serverName, std::chrono::milliseconds timeout, int cancelFd) {
    if (Status st = streamSetNonBlocking(fd); !st) return Error("tls: " + st.error().message);
    SSL_CTX* ctx = streamTLSContext();
    if (!ctx) return Error(streamSSLError("tls: cannot set up"));
    SSL* ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
        if (ssl) SSL_free(ssl);
        return Error(streamSSLError("tls: cannot set up"));
    }
    if (!serverName.empty() && !isIPLiteral(serverName)) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    const auto deadline = StreamClock::now() + timeout;
    for (;;) {
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1) return ssl;
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            const Await waited = awaitSocket(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, cancelFd);
            if (waited == Await::Ready) continue;
            SSL_free(ssl);
            ERR_clear_error();
            return Error(waited == Await::Cancelled ? "tls: handshake stopped" : "tls: handshake failed: i/o timeout");
        }
        std::string why = streamSSLError("tls: handshake failed");
        SSL_free(ssl);
        return Error(std::move(why));
    }
}

mailstream_low* streamLow(int fd, SSL* ssl, mailstream_low_driver* driver, time_t timeoutSeconds, int cancelFd) {
    auto* d = new StreamData{fd, ssl, false, cancelFd};
    mailstream_low* low = mailstream_low_new(d, driver);
    if (!low) {
        delete d;
        return nullptr;
    }
    mailstream_low_set_timeout(low, timeoutSeconds);
    return low;
}

// A stream around `low`; on failure low is freed without closing its socket.
mailstream* streamAround(mailstream_low* low) {
    if (!low) return nullptr;
    mailstream* s = mailstream_new(low, kStreamBuffer);
    if (!s) mailstream_low_free(low);
    return s;
}

StreamData* streamDataOf(mailstream* stream) {
    if (!stream) return nullptr;
    mailstream_low* low = mailstream_get_low(stream);
    if (!low || (low->driver != &plainDriver && low->driver != &tlsDriver)) return nullptr;
    return &streamData(low);
}

}  // namespace

mailstream* openPlainStream(int fd, time_t timeoutSeconds, int cancelFd) {
    if (!streamSetNonBlocking(fd)) return nullptr;
    return streamAround(streamLow(fd, nullptr, &plainDriver, timeoutSeconds, cancelFd));
}

Result<mailstream*> openTLSStream(int fd, const std::string& serverName, std::chrono::milliseconds handshake,
                                  time_t timeoutSeconds, int cancelFd) {
    auto ssl = streamHandshake(fd, serverName, handshake, cancelFd);
    if (!ssl) return ssl.error();
    mailstream_low* low = streamLow(fd, *ssl, &tlsDriver, timeoutSeconds, cancelFd);
    if (!low) {
        SSL_free(*ssl);
        return Error("tls: out of memory");
    }
    mailstream* s = streamAround(low);  // frees low (and the SSL) on failure
    if (!s) return Error("tls: out of memory");
    return s;
}

Status upgradeToTLS(mailstream* stream, const std::string& serverName, std::chrono::milliseconds handshake) {
    StreamData* plain = streamDataOf(stream);
    if (!plain || plain->ssl) return Error("tls: not a plain connection");
    if (stream->read_buffer_len > 0) return Error("tls: server sent data before the handshake");
    mailstream_low* old = mailstream_get_low(stream);
    auto ssl = streamHandshake(plain->fd, serverName, handshake, plain->cancelFd);
    if (!ssl) return ssl.error();
    mailstream_low* low = streamLow(plain->fd, *ssl, &tlsDriver, mailstream_low_get_timeout(old), plain->cancelFd);
    if (!low) {
        SSL_free(*ssl);
        return Error("tls: out of memory");
    }
    mailstream_set_low(stream, low);
    mailstream_low_free(old);  // leaves the socket, now the TLS stream's, open
    return Status::Ok();
}

std::vector<std::string> peerCertificates(mailstream* stream) {
    std::vector<std::string> out;
    StreamData* d = streamDataOf(stream);
    if (!d || !d->ssl) return out;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(d->ssl);  // the leaf first, on a client
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len <= 0) continue;
        out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    }
    return out;
}

stack_st_X509* peerChain(mailstream* stream) {
    StreamData* d = streamDataOf(stream);
    return d && d->ssl ? SSL_get_peer_cert_chain(d->ssl) : nullptr;
}

bool hasBufferedInput(mailstream* stream) {
    if (!stream) return false;
    if (stream->read_buffer_len > 0) return true;
    StreamData* d = streamDataOf(stream);
    return d && d->ssl && SSL_pending(d->ssl) > 0;
}

}  // namespace qv::mail::imap
