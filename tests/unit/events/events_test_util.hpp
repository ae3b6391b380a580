// Helpers of the event tests: clients whose queue the test drains itself, and waiting.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "events/client.hpp"
#include "http/stream.hpp"

namespace qv::eventstest {

// A client on a stream no server writes: frames stay until take() reads them.
inline std::shared_ptr<events::Client> newClient(const std::string& email, bool held = false) {
    using events::Client;
    return std::make_shared<Client>(email, std::make_shared<http::Stream>(Client::kQueueSize + Client::kControlRoom),
                                    held);
}

// The frames a connection would write next, as the I/O thread takes them.
inline std::vector<std::string> take(events::Client& c) {
    bool closing = false;
    return c.events()->takeFrames(closing);
}

// The "n" member of each frame's payload.
inline std::vector<int> seqs(const std::vector<std::string>& frames) {
    std::vector<int> out;
    for (const auto& f : frames) {
        auto p = f.find("data: ");
        out.push_back(nlohmann::json::parse(f.substr(p + 6, f.size() - p - 8))["n"].get<int>());
    }
    return out;
}

}  // namespace qv::eventstest
