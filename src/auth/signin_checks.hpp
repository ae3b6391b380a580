// How many sign-in checks of one address may wait on the mail server at once. A wrong
// password costs the mail server's failure delay (seconds); without a limit, one address
// guessed in a burst would fill the sign-in lane and keep everyone else from signing in.
//
// Thread-safe; one per process, shared by the sign-in handlers. Addresses are compared
// without letter case, as accounts are looked up.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::auth {

inline constexpr size_t kSignInChecksPerAddress = 2;

class SignInChecks {
public:
    explicit SignInChecks(size_t perAddress = kSignInChecksPerAddress) : perAddress_(perAddress) {}
    SignInChecks(const SignInChecks&) = delete;
    SignInChecks& operator=(const SignInChecks&) = delete;

    // Holds one check's slot until it is destroyed.
    class Ticket {
    public:
        Ticket(SignInChecks& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
        Ticket(Ticket&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        SignInChecks* owner_;
        std::string key_;
    };

    // A slot for a check of `email`; none while the address already has perAddress running.
    std::optional<Ticket> tryBegin(std::string_view email);
    // Checks of the address running now.
    size_t running(std::string_view email) const;

private:
    void end(const std::string& key);

    const size_t perAddress_;
    mutable std::mutex mu_;                  // guards running_
    std::map<std::string, size_t> running_;  // lower-cased address -> checks running
};

}  // namespace qv::auth
