// Host name resolution for outbound requests. A resolver answers with numeric addresses
// (IPv4 dotted or IPv6 text) and never blocks its caller: the answer arrives through a
// callback, on the resolver's own thread (c-ares) or at once (IP literals, test fakes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace qv::net {

// How long one name may take to resolve before the request fails.
inline constexpr std::chrono::milliseconds kResolveDeadline{3000};

using Addresses = std::vector<std::string>;
using ResolveDone = std::function<void(Result<Addresses>)>;

class Resolver {
public:
    virtual ~Resolver() = default;
    // Calls `done` exactly once: with at least one address, or an error
    // ("resolve <host>: …", "resolve <host>: deadline exceeded after 3s"). `done` must not block.
    virtual void resolve(const std::string& host, std::chrono::milliseconds deadline, ResolveDone done) = 0;
};

// The system resolver configuration (resolv.conf, hosts file) through c-ares, one thread for
// every lookup in flight. Destroying it answers the lookups still out with an error.
std::shared_ptr<Resolver> newCaresResolver();

// A resolver answering from a fixed function (test seam): `answer` runs on the caller's thread.
std::shared_ptr<Resolver> newFunctionResolver(std::function<Result<Addresses>(const std::string& host)> answer);

// True when `host` is an IPv4 or IPv6 literal (without brackets).
bool isIPLiteral(const std::string& host);

}  // namespace qv::net
