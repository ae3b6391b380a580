// An event-stream reader over the plain test client: the reply head, then frames one by one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/http/test_client.hpp"

namespace qv::eventstest {

class SseClient {
public:
    SseClient(uint16_t port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers,
              int recvTimeoutMs = 3000)
        : c_(port, recvTimeoutMs) {
        if (c_.request("GET", target, headers)) head = c_.readHead();
    }

    // The next frame up to and including its blank line; nullopt when the reply ended or
    // nothing came within the receive time-out.
    std::optional<std::string> next() {
        for (;;) {
            if (auto p = buf_.find("\n\n"); p != std::string::npos) {
                std::string f = buf_.substr(0, p + 2);
                buf_.erase(0, p + 2);
                return f;
            }
            auto chunk = c_.readChunk();
            if (!chunk) return std::nullopt;
            buf_ += *chunk;
        }
    }
    // The next frame that is not a heartbeat.
    std::optional<std::string> nextEvent() {
        for (;;) {
            auto f = next();
            if (!f || *f != ": heartbeat\n\n") return f;
        }
    }
    bool waitClosed(int ms) { return c_.waitClosed(ms); }
    void close() { c_.close(); }

    qv::testing::RawResponse head;

private:
    qv::testing::TestClient c_;
    std::string buf_;
};

}  // namespace qv::eventstest
