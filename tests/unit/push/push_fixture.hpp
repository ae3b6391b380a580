// Shared pieces of the sender tests: an in-memory device registry, a net client that reaches
// a loopback HTTP/2 server under the services' own host names, and waiting for what runs on
// the task group.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/client.hpp"
#include "push/device_store.hpp"
#include "support/h2_server.hpp"
#include "util/task_group.hpp"
#include "util/time.hpp"

namespace qv::push::testfx {

struct Device {
    std::string email, token, scope;
};

// Every method that touches the lists takes mu_, because a test reads from its own thread while
// the code under test may call in from the task group.
class MemoryDevices final : public DeviceStore {
public:
    explicit MemoryDevices(std::vector<Device> devices, std::map<std::string, std::string> accountScopes = {})
        : devices_(std::move(devices)), accountScopes_(std::move(accountScopes)) {}
    Result<std::vector<std::string>> PushTokensFor(std::string_view email) override {
        std::lock_guard lk(mu_);
        // Only this call fails after failLists(). Lookups of scopes and deletions go on working,
        // so a test can fail the listing alone.
        if (failList_) return Error("database: closed");
        std::vector<std::string> out;
        for (auto& d : devices_)
            if (d.email == email) out.push_back(d.token);
        return out;
    }
    Status DeletePushToken(std::string_view token) override {
        std::lock_guard lk(mu_);
        std::erase_if(devices_, [&](const Device& d) { return d.token == token; });
        // The token is recorded even when no device held it, so deleted() tells that the deletion
        // was asked for, not that a row went.
        deleted_.insert(std::string(token));
        return Status::Ok();
    }
    std::string ChatScopeFor(std::string_view token) override {
        std::lock_guard lk(mu_);
        for (auto& d : devices_)
            if (d.token == token) return d.scope;
        // An unknown token gives an empty scope, while an account without an entry in
        // accountScopes_ gives "all" below. Callers can tell the two apart.
        return "";
    }
    std::string AccountChatScope(std::string_view email) override {
        std::lock_guard lk(mu_);
        auto it = accountScopes_.find(std::string(email));
        return it == accountScopes_.end() ? "all" : it->second;
    }
    bool deleted(const std::string& token) {
        std::lock_guard lk(mu_);
        return deleted_.count(token) > 0;
    }
    void failLists() {
        std::lock_guard lk(mu_);
        failList_ = true;
    }

private:
    std::mutex mu_;
    std::vector<Device> devices_;
    std::map<std::string, std::string> accountScopes_;
    std::set<std::string> deleted_;
    bool failList_ = false;
};

// A client whose every host name is dialled on `server`, trusting its CA.
inline std::shared_ptr<net::Client> clientFor(const testing::H2TestServer& server,
                                              std::shared_ptr<util::TaskGroup> group) {
    net::ClientOptions o;
    // Every name resolves to the same documentation address, so no test depends on DNS. The dial
    // hook below then ignores both host and port and connects to the loopback server.
    o.resolver = net::newFunctionResolver(
        [](const std::string&) -> Result<net::Addresses> { return net::Addresses{"192.0.2.1"}; });
    // The port is copied into the hook, which therefore holds no reference to `server`. The server
    // must still be running when a request is sent.
    const int port = server.port();
    o.dial = [port](const std::string&, int) { return std::pair<std::string, int>("127.0.0.1", port); };
    o.extraCAFile = server.caFile();
    o.callbacks = std::move(group);
    return std::make_shared<net::Client>(std::move(o));
}

inline std::shared_ptr<FakeClock> fakeClock() { return std::make_shared<FakeClock>(unixSeconds(1'700'000'000)); }

}  // namespace qv::push::testfx
