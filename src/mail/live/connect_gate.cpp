#include "mail/live/connect_gate.hpp"

#include "mail/imap/session.hpp"

namespace qv::mail::live {

bool ConnectGate::enter(const imap::IdleSignal& stop, size_t limit) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stop.fired() || limit == 0 || inside_ < limit; });
    if (stop.fired()) {
        // A wake handed to this waiter goes on to the next one.
        if (limit == 0 || inside_ < limit) cv_.notify_one();
        return false;
    }
    ++inside_;
    return true;
}

void ConnectGate::leave() {
    {
        std::lock_guard lk(mu_);
        --inside_;
    }
    cv_.notify_one();
}

void ConnectGate::recheck() {
    // Taking the lock orders this wake after a waiter's look at its stop.
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
}

size_t ConnectGate::inside() const {
    std::lock_guard lk(mu_);
    return inside_;
}

}  // namespace qv::mail::live
