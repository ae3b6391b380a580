// Private to mail/live: how many IDLE connections of one manager are being set up at once
// (connect, TLS handshake, login, the first SELECT and new-mail check). A server start, or an
// IMAP server that dropped every connection, would otherwise have every account dial and
// handshake in the same second; the server times handshakes out and the loops back off.
//
// Waiters are woken one at a time as places free up, and all at once by recheck() so that a
// loop whose stop fired while it waited leaves at once. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qv::mail::imap {
class IdleSignal;
}

namespace qv::mail::live {

class ConnectGate {
public:
    // Waits for one of `limit` places (0: no limit); false, with no place taken, once `stop`
    // has fired.
    bool enter(const imap::IdleSignal& stop, size_t limit);
    void leave();
    // Every waiter looks at its stop again: call after firing one.
    void recheck();

    // Places taken now.
    size_t inside() const;

    // A place held until release() or the end of the scope.
    class Place {
    public:
        explicit Place(ConnectGate* gate = nullptr) : gate_(gate) {}
        ~Place() { release(); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        void release() {
            if (gate_) gate_->leave();
            gate_ = nullptr;
        }

    private:
        ConnectGate* gate_;
    };

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    size_t inside_ = 0;
};

}  // namespace qv::mail::live
