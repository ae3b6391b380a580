/*
 * A blocking HTTP client over one loopback socket, for tests that need control over the exact
 * bytes and their timing. Requests go out through send(), while replies pass from fill() into
 * buf_, from which the line, chunk and body readers take what they need. Bytes beyond the current
 * reply stay in buf_, so pipelined replies can be read one after another, in order. A failed or
 * timed-out read gives an empty or partial result rather than an error.
 */
#include "test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qv::testing {

namespace {
// Gives the size as a chunk header wants it, in hexadecimal without a prefix: 65,536 becomes
// "10000".
std::string hexSize(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}
}  // namespace

// Names compare without regard to case, and the first match wins. A missing header and an empty
// one both give an empty string; has() tells them apart.
std::string RawResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return {};
}

bool RawResponse::has(std::string_view name) const {
    for (const auto& h : headers)
        if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0) return true;
    return false;
}

TestClient::TestClient(uint16_t port, int recvTimeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500,000 µs. It limits each
    // recv, not a whole reply.
    timeval tv{recvTimeoutMs / 1000, (recvTimeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestClient::~TestClient() { close(); }

// Resets fd_ so that the destructor does not close the descriptor again after an explicit call.
void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TestClient::send(std::string_view data) {
    while (!data.empty()) {
        // The kernel may take only part of the data, so the loop continues with the rest.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would kill the test process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool TestClient::request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& [k, v] : headers) {
        out += k + ": " + v + "\r\n";
        hasHost = hasHost || strcasecmp(k.c_str(), "Host") == 0;
    }
    if (!hasHost) out += "Host: 127.0.0.1\r\n";
    // POST and PUT declare a length even for an empty body, so the server knows that none follows.
    if (!body.empty() || method == "POST" || method == "PUT")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return send(out);
}

bool TestClient::fill() {
    char tmp[65536];
    ssize_t n;
    do {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    // A closed peer, a timeout and an error all give false; callers cannot tell them apart.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
}

bool TestClient::readLine(std::string& line) {
    size_t pos;
    while ((pos = buf_.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
    line = buf_.substr(0, pos);
    buf_.erase(0, pos + 2);
    return true;
}

// Appends to out only once all n bytes are there; on failure out is unchanged and the bytes
// received so far remain in buf_.
bool TestClient::readExact(size_t n, std::string& out) {
    while (buf_.size() < n)
        if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
}

RawResponse TestClient::readHead() {
    RawResponse r;
    std::string line;
    // "HTTP/1.1 200" is the shortest usable status line: the code starts at index 9 and ends at
    // 12. Anything shorter returns the response untouched.
    if (!readLine(line) || line.size() < 12) return r;
    r.status = std::atoi(line.substr(9, 3).c_str());
    while (readLine(line) && !line.empty()) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        r.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    return r;
}

std::optional<std::string> TestClient::readChunk() {
    std::string line;
    if (!readLine(line)) return std::nullopt;
    size_t size = std::stoul(line, nullptr, 16);
    std::string data;
    if (size == 0) {
        // Takes the blank line after the final chunk, so that a following reply starts at its
        // status line.
        readLine(line);
        return std::nullopt;
    }
    if (!readExact(size, data) || !readLine(line)) return std::nullopt;
    return data;
}

bool TestClient::readChunksUntil(std::string& seen, std::string_view text) {
    // Searches everything gathered so far, so a text split across two chunks is found as well.
    while (seen.find(text) == std::string::npos) {
        auto chunk = readChunk();
        if (!chunk) return false;
        seen += *chunk;
    }
    return true;
}

RawResponse TestClient::read(bool headOnly) {
    RawResponse r = readHead();
    // These replies carry no body, whatever their headers say, and waiting for one would block
    // until the timeout.
    if (r.status == 0 || headOnly || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.header("Transfer-Encoding") == "chunked") {
        while (auto c = readChunk()) r.body += *c;
    } else if (r.has("Content-Length")) {
        readExact(std::stoul(r.header("Content-Length")), r.body);
    } else {
        // With neither chunking nor a length, the body runs until the peer closes or the timeout
        // strikes.
        while (fill()) {}
        r.body = std::move(buf_);
        buf_.clear();
    }
    return r;
}

// Sends a body until it is complete, the server answers or closes, or the socket accepts nothing
// for stallMs. The result counts bytes handed to the socket, chunk framing included.
uint64_t TestClient::streamBody(uint64_t total, bool chunked, int stallMs) {
    // A small send buffer keeps the count closer to what the server has really taken in.
    int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string data(64 * 1024, 'u');
    std::string piece;
    size_t offset = 0;
    uint64_t sent = 0, body = 0;
    while (body < total || offset < piece.size()) {
        if (offset == piece.size()) {
            // The last piece is cut to what remains: a total of 100,000 gives 65,536 and then
            // 34,464 bytes.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), total - body));
            body += n;
            piece = chunked ? hexSize(n) + "\r\n" + data.substr(0, n) + "\r\n" : data.substr(0, n);
            offset = 0;
        }
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, stallMs) <= 0) break;
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
        ssize_t n = ::send(fd_, piece.data() + offset, piece.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        offset += static_cast<size_t>(n);
        sent += static_cast<uint64_t>(n);
    }
    // The terminating chunk is sent only after a complete body, so an interrupted one is never
    // marked as finished.
    if (chunked && body >= total && offset == piece.size()) send("0\r\n\r\n");
    return sent;
}

bool TestClient::waitClosed(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    auto deadline = timeoutMs;
    while (deadline > 0) {
        int rc = ::poll(&p, 1, 50);
        deadline -= 50;
        if (rc <= 0) continue;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        // An orderly close reads as 0, and a reset as an error, which also counts as closed. Other
        // data is thrown away, so read any reply that matters first.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
}

RawResponse fetch(uint16_t port, std::string_view method, std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    TestClient c(port);
    if (!c.connected() || !c.request(method, target, headers, body)) return {};
    return c.read(method == "HEAD");
}

}  // namespace qv::testing
