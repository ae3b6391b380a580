// The logged-in session the write-back actions run on, opened at its first use. An action
// handed a connector makes one of its own that logs out when the action ends; the worker keeps
// one open across the consecutive jobs of one account, so that they share one login.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mail/imap/connect.hpp"
#include "mail/imap/session.hpp"
#include "util/result.hpp"

namespace qv::mail::writeback {

class ActionSession {
public:
    // `connect` must outlive this.
    explicit ActionSession(const imap::Connector& connect) : connect_(connect) {}
    ~ActionSession() { close(); }
    ActionSession(const ActionSession&) = delete;
    ActionSession& operator=(const ActionSession&) = delete;

    // A session logged in as `email` with `password`: the open one while it is still connected
    // as that account with that password, else a new one (the connector reads the server
    // settings at each call, so a settings change reaches the next login). Error:
    // "imap connect: <cause>" (never the password).
    Result<imap::Session*> get(std::string_view email, std::string_view password) {
        if (session_ && (!session_->connected() || email != email_ || password != password_)) close();
        if (!session_) {
            auto s = connect_(email, password);
            if (!s) return s.error().wrap("imap connect");
            session_ = std::move(*s);
            email_ = email;
            password_ = password;
        }
        return session_.get();
    }

    // Logs out now, if a session is open.
    void close() {
        if (!session_) return;
        if (session_->connected()) (void)session_->logout();
        session_.reset();
    }

private:
    const imap::Connector& connect_;
    std::unique_ptr<imap::Session> session_;
    std::string email_;
    std::string password_;
};

}  // namespace qv::mail::writeback
