// Opening and ending the write-back's own IMAP sessions (private to mail/writeback).
#pragma once

#include <memory>
#include <string_view>

#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "util/result.hpp"

namespace qv::mail::writeback {

// A logged-in session through the connector (which reads the server settings at each call, so
// a settings change takes effect at the next job). Error: "imap connect: <cause>" (never the
// password).
inline Result<std::unique_ptr<imap::Session>> connectForAction(std::string_view email, std::string_view password,
                                                               const imap::Connector& connect) {
    auto s = connect(email, password);
    if (!s) return s.error().wrap("imap connect");
    return s;
}

// LOGOUT on every way out of the action.
class LogoutGuard {
public:
    explicit LogoutGuard(imap::Session& c) : c_(c) {}
    ~LogoutGuard() { (void)c_.logout(); }
    LogoutGuard(const LogoutGuard&) = delete;
    LogoutGuard& operator=(const LogoutGuard&) = delete;

private:
    imap::Session& c_;
};

}  // namespace qv::mail::writeback
