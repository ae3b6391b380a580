/*
 * Counts running checks per lower-cased address under one mutex; tryBegin takes a slot and the
 * ticket's destructor gives it back through end.
 */
#include "auth/signin_checks.hpp"

#include "util/text.hpp"

namespace qv::auth {

SignInChecks::Ticket::~Ticket() {
    // A moved-from ticket has a null owner, so each slot is released once.
    if (owner_) owner_->end(key_);
}

std::optional<SignInChecks::Ticket> SignInChecks::tryBegin(std::string_view email) {
    std::string key = text::toLowerASCII(email);
    std::lock_guard lk(mu_);
    // An unknown address starts at 0; with a limit of 2, a third simultaneous check finds 2.
    size_t& n = running_[key];
    if (n >= perAddress_) return std::nullopt;
    ++n;
    return std::optional<Ticket>(std::in_place, *this, std::move(key));
}

size_t SignInChecks::running(std::string_view email) const {
    std::lock_guard lk(mu_);
    auto it = running_.find(text::toLowerASCII(email));
    return it == running_.end() ? 0 : it->second;
}

void SignInChecks::end(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    // The map holds only addresses with checks running, so it never grows with the guesses.
    if (--it->second == 0) running_.erase(it);
}

}  // namespace qv::auth
