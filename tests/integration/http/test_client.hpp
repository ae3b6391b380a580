// A deliberately plain HTTP/1.1 client over a blocking loopback socket, so that tests can
// send anything (malformed lines, trickled bytes, half requests) and read replies as bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

struct RawResponse {
    int status = 0;  // 0: no reply (closed or timed out)
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;  // first value, "" when absent
    bool has(std::string_view name) const;
};

class TestClient {
public:
    explicit TestClient(uint16_t port, int recvTimeoutMs = 5000);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view data);
    // A request with Host and Content-Length (when there is a body) added.
    bool request(std::string_view method, std::string_view target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

    // One whole reply; headOnly for replies to HEAD. A chunked body is read to its end.
    RawResponse read(bool headOnly = false);
    // The status line and headers only (for streams).
    RawResponse readHead();
    // The next chunk of a chunked body; nullopt at the last chunk, on EOF or time-out.
    std::optional<std::string> readChunk();
    // Appends chunks to seen until it holds text; false when the body ends or times out first.
    bool readChunksUntil(std::string& seen, std::string_view text);
    // Sends up to `total` body bytes (as 64 KiB chunks when chunked, framing counted) with a
    // small send buffer, stopping early when a reply starts to arrive, the connection breaks
    // or nothing more is taken for stallMs. Answers the bytes the socket took: at least what
    // the server read (the rest sits in the two kernel buffers).
    uint64_t streamBody(uint64_t total, bool chunked, int stallMs = 3000);
    // True when the server closes the connection within timeoutMs.
    bool waitClosed(int timeoutMs);
    void close();

private:
    bool fill();
    bool readLine(std::string& line);
    bool readExact(size_t n, std::string& out);

    int fd_ = -1;
    std::string buf_;
};

// One request on a fresh connection.
RawResponse fetch(uint16_t port, std::string_view method, std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

}  // namespace qv::testing
