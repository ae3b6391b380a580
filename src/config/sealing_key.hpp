// The key that seals stored mail passwords. Deriving it from the session secret is a scrypt
// run of tens of milliseconds, so it is derived when a password is first sealed or opened,
// not at start: most starts reach their first request long before any password is needed.
#pragma once

#include <memory>
#include <string>

#include "util/result.hpp"

namespace qv::config {

class SealingKey {
public:
    SealingKey() = default;
    // A key given as it is (32 bytes).
    SealingKey& operator=(std::string key);
    // The key derived from this secret when first asked; copies share the derivation.
    static SealingKey DerivedFrom(std::string secret);

    // The key, derived at the first call (which other callers wait for).
    Result<std::string> value() const;
    size_t size() const;
    bool operator==(const SealingKey& other) const;

private:
    struct State;
    std::shared_ptr<State> st_;
};

}  // namespace qv::config
