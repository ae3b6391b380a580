/*
 * Keeps logged-in IMAP sessions between uses, so that a later request for the same account can
 * skip connecting and logging in. acquire takes an idle entry off the list or dials a new session,
 * and the Lease owns that entry while it is in use. The Lease's destructor hands a kept entry to
 * giveBack; otherwise the session is destroyed with it. mu_ guards the idle list and the dial
 * count, while dialling, probing and logging out happen outside it, so a slow server does not
 * block other accounts.
 */
#include "mail/sync/warm_sessions.hpp"

#include <algorithm>
#include <utility>

#include "mail/imap/session.hpp"
#include "util/crypto.hpp"

namespace qv::mail::sync {

// An entry is owned either by the idle list or by one Lease. The examined name travels with its
// session through both and starts empty after a dial.
struct WarmSessions::Entry {
    std::string email;
    std::string secret;  // digest of the address and password the session logged in with
    std::unique_ptr<imap::Session> session;
    std::string examined;
    std::chrono::steady_clock::time_point lastUsed{};
};

namespace {

std::string warmSecret(std::string_view email, std::string_view password) {
    std::string key(email);
    // The zero byte marks where the address ends, so "ab" with "c" and "a" with "bc" give
    // different digests.
    key.push_back('\0');
    key.append(password);
    return crypto::sha256(key);
}

void warmLogout(std::vector<std::unique_ptr<imap::Session>>& sessions) {
    for (auto& s : sessions)
        if (s) (void)s->logout();
}

}  // namespace

WarmSessions::WarmSessions(imap::Connector connect, WarmSessionOptions opts)
    : connect_(std::move(connect)), opts_(std::move(opts)) {
    // A quarter of the timeout, within limits: 2 s gives a check every 500 ms, 10 minutes gives
    // one every 15 s. A session may therefore stay idle slightly past its timeout.
    const auto tick =
        std::clamp(opts_.idleTimeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(15000));
    reaper_.Launch(tick, [this] { closeIdle(); });
}

WarmSessions::~WarmSessions() {
    // The periodic closeIdle is shut down before the list is emptied. Leases hold a plain pointer
    // to this object, so none that would give its session back may outlive it.
    reaper_.Shutdown();
    std::vector<std::unique_ptr<imap::Session>> out;
    {
        std::lock_guard lk(mu_);
        for (auto& e : idle_) out.push_back(std::move(e->session));
        idle_.clear();
    }
    warmLogout(out);
}

std::chrono::steady_clock::time_point WarmSessions::now() const {
    return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

Result<WarmSessions::Lease> WarmSessions::acquire(std::string_view email, std::string_view password) {
    const std::string secret = warmSecret(email, password);
    std::unique_ptr<Entry> warm;
    std::vector<std::unique_ptr<imap::Session>> stale;
    {
        std::lock_guard lk(mu_);
        const auto t = now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (t - (*it)->lastUsed > opts_.idleTimeout) {
                stale.push_back(std::move((*it)->session));
                it = idle_.erase(it);
            } else if (!warm && (*it)->email == email) {
                // Off the list, the session belongs to this caller alone; a second acquire for the
                // account meanwhile dials its own.
                warm = std::move(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    warmLogout(stale);
    if (warm) {
        // The cheap checks come first, as noop asks the server. A different password fails the
        // digest comparison, so the old session is logged out and a new login decides.
        if (warm->secret == secret && warm->session->connected() && warm->session->noop())
            return Lease(this, std::move(warm), true);
        (void)warm->session->logout();
        warm.reset();
    }
    auto dialled = connect_(email, password);
    if (!dialled) return dialled.error();
    {
        std::lock_guard lk(mu_);
        ++dials_;
    }
    auto e = std::make_unique<Entry>();
    e->email = std::string(email);
    e->secret = secret;
    e->session = std::move(*dialled);
    return Lease(this, std::move(e), false);
}

void WarmSessions::giveBack(std::unique_ptr<Entry> e) {
    std::vector<std::unique_ptr<imap::Session>> out;
    if (!e->session->connected()) return;
    e->lastUsed = now();
    {
        std::lock_guard lk(mu_);
        // At most one idle session is kept per account: of two leases returned, the first stays
        // and the second is logged out.
        const bool taken = std::any_of(idle_.begin(), idle_.end(), [&](const auto& o) { return o->email == e->email; });
        if (taken) {
            out.push_back(std::move(e->session));
        } else {
            idle_.push_back(std::move(e));
            // A limit of 0 counts as 1. Beyond the limit, the session unused for longest goes
            // first.
            while (idle_.size() > std::max<size_t>(opts_.maxIdle, 1)) {
                auto oldest = std::min_element(idle_.begin(), idle_.end(),
                                               [](const auto& a, const auto& b) { return a->lastUsed < b->lastUsed; });
                out.push_back(std::move((*oldest)->session));
                idle_.erase(oldest);
            }
        }
    }
    warmLogout(out);
}

// Expired sessions are only moved out under the lock; their logouts follow once it is released.
void WarmSessions::closeIdle() {
    std::vector<std::unique_ptr<imap::Session>> out;
    {
        std::lock_guard lk(mu_);
        const auto t = now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (t - (*it)->lastUsed > opts_.idleTimeout) {
                out.push_back(std::move((*it)->session));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    warmLogout(out);
}

size_t WarmSessions::idleCount() const {
    std::lock_guard lk(mu_);
    return idle_.size();
}

uint64_t WarmSessions::dials() const {
    std::lock_guard lk(mu_);
    return dials_;
}

WarmSessions::Lease::Lease(WarmSessions* pool, std::unique_ptr<Entry> e, bool reused)
    : pool_(pool), entry_(std::move(e)), reused_(reused) {}

// Clearing the source's pool pointer ensures that only the new Lease gives the session back.
WarmSessions::Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)), entry_(std::move(o.entry_)), reused_(o.reused_), keep_(o.keep_) {}

WarmSessions::Lease::~Lease() {
    if (pool_ && entry_ && keep_) pool_->giveBack(std::move(entry_));
}

// This and the two accessors below need an entry, so they must not be called on a moved-from
// Lease.
imap::Session& WarmSessions::Lease::session() { return *entry_->session; }
const std::string& WarmSessions::Lease::examined() const { return entry_->examined; }
void WarmSessions::Lease::setExamined(std::string mailbox) { entry_->examined = std::move(mailbox); }

}  // namespace qv::mail::sync
