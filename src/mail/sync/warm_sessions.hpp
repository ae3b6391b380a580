// Warm IMAP sessions for the body fetches: at most one idle, logged-in session per account is
// kept after a fetch, so the next open of an unfetched message pays one NOOP instead of a
// connect, a LOGIN and the server's per-session start-up.
//
// acquire() hands out the account's idle session after a NOOP has shown that it still answers
// (a session that fails it is closed and a new one dialled), or dials a new one through the
// connector. A session is kept only for the password it logged in with: a different password
// closes it and dials anew. The lease gives the session back when it ends, unless the session
// lost its connection; a second session of an account that already has an idle one is logged
// out instead of kept. Sessions idle for longer than the idle time-out, and the least recently
// used ones beyond the cap, are logged out (a background loop of the pool checks every few
// seconds; acquire checks too).
//
// Thread-safe. A lease is used by one thread at a time and must end before the pool does.
// Errors are the connector's, unwrapped; nothing is logged and no password is kept (only a
// digest to compare).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mail/imap/connect.hpp"
#include "util/periodic.hpp"
#include "util/result.hpp"

namespace qv::mail::imap {
class Session;
}

namespace qv::mail::sync {

struct WarmSessionOptions {
    size_t maxIdle = 64;                                   // idle sessions kept across all accounts
    std::chrono::milliseconds idleTimeout{5 * 60 * 1000};  // below the servers' usual auto-logout
    // The clock of the idle time-out; empty: steady_clock (tests move time by hand).
    std::function<std::chrono::steady_clock::time_point()> now;
};

class WarmSessions {
    struct Entry;

public:
    explicit WarmSessions(imap::Connector connect, WarmSessionOptions opts = {});
    // Logs out every idle session.
    ~WarmSessions();
    WarmSessions(const WarmSessions&) = delete;
    WarmSessions& operator=(const WarmSessions&) = delete;

    class Lease {
    public:
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        imap::Session& session();
        // The mailbox this session has open read-only, empty when none is known to be: a fetch
        // from the same mailbox needs no new EXAMINE (the NOOP before the lease brought the
        // mailbox's state up to date).
        const std::string& examined() const;
        void setExamined(std::string mailbox);
        // Logs the session out when the lease ends instead of keeping it: the IMAP library keeps
        // its read buffers as large as the largest answer, so a session that carried a huge
        // message would hold that memory for as long as it stays warm.
        void discard() { keep_ = false; }
        // Whether the session was kept warm rather than dialled for this lease.
        bool reused() const { return reused_; }

    private:
        friend class WarmSessions;
        Lease(WarmSessions* pool, std::unique_ptr<Entry> e, bool reused);
        WarmSessions* pool_;
        std::unique_ptr<Entry> entry_;
        bool reused_;
        bool keep_ = true;
    };

    Result<Lease> acquire(std::string_view email, std::string_view password);
    // Logs out the sessions idle for longer than the time-out.
    void closeIdle();
    size_t idleCount() const;
    // Sessions dialled since the pool was built (re-use shows as no new dial).
    uint64_t dials() const;

private:
    void giveBack(std::unique_ptr<Entry> e);
    std::chrono::steady_clock::time_point now() const;

    imap::Connector connect_;
    WarmSessionOptions opts_;
    mutable std::mutex mu_;  // guards idle_ and dials_
    std::vector<std::unique_ptr<Entry>> idle_;
    uint64_t dials_ = 0;
    PeriodicWorker reaper_{"imap-sessions"};
};

}  // namespace qv::mail::sync
