// Shared set-up of the live-mail tests against the Dovecot fixture: a fresh mail account with
// its sealed password and system labels in a store, events collected from the loops, and a
// scripted second client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "mail/imap/session.hpp"
#include "mail/live/live.hpp"
#include "sql/pool.hpp"
#include "store/accounts.hpp"
#include "store/mail/labels.hpp"
#include "support/mail_config.hpp"
#include "support/test_servers.hpp"

namespace qv::livetest {

using namespace std::chrono_literals;

// Collects what the live loops broadcast and sets up the accounts and sessions that cause it. A
// sink from LiveEvents goes to the code under test, which may call it from its own threads; the
// test reads the collected events back by type and account. LiveAccount puts its user into the
// store, and openSession signs the same user in over IMAP as the second client.
struct LiveEvent {
    std::string email, type;
    nlohmann::json data;
    std::chrono::steady_clock::time_point at;
};

class LiveEvents {
public:
    mail::live::Broadcaster sink() {
        // Holds a plain pointer to this object, so the LiveEvents must outlive whatever keeps the
        // sink. The views are copied into strings because they need not last beyond the call.
        return [this](std::string_view email, std::string_view type, const nlohmann::json& data) {
            std::lock_guard lk(mu_);
            all_.push_back({std::string(email), std::string(type), data, std::chrono::steady_clock::now()});
        };
    }
    // An empty email matches every account. The result is a copy made under the lock, so a test
    // can walk it while further events arrive.
    std::vector<LiveEvent> of(const std::string& type, const std::string& email = "") const {
        std::lock_guard lk(mu_);
        std::vector<LiveEvent> out;
        for (const auto& e : all_)
            if (e.type == type && (email.empty() || e.email == email)) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        all_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<LiveEvent> all_;
};

// The subject doubles as the left part of the Message-ID, so distinct subjects give distinct
// messages.
inline std::string liveMessage(const std::string& to, const std::string& subject) {
    return "From: Bob Sender <bob@example.org>\r\nTo: " + to + "\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nBody of " + subject + "\r\n";
}

// A mail account on the Dovecot fixture and in the given store, with its system labels.
class LiveAccount {
public:
    LiveAccount(sql::Pool& db, const config::Config& cfg, const std::string& prefix = "live")
        : user(testing::freshMailUser(prefix)) {
        auto sealed = cfg.EncryptPassword(user.password);
        // EXPECT rather than ASSERT, as a constructor cannot contain a fatal assertion.
        EXPECT_TRUE(sealed.ok());
        EXPECT_TRUE(store::CreateUser(db, user.address, "Ann", *sealed, false).ok());
        EXPECT_TRUE(store::EnsureSystemLabels(db, user.address).ok());
    }
    testing::MailUser user;
};

inline std::shared_ptr<config::Config> liveConfig(const testing::ImapServer& server) {
    return testing::imapServerConfig(server, 'l');
}

inline std::unique_ptr<mail::imap::Session> openSession(const testing::ImapServer& server,
                                                        const testing::MailUser& user) {
    mail::imap::Options o;
    o.host = server.host;
    o.port = server.port;
    o.security = mail::imap::Security::None;
    o.commandTimeout = 120s;
    auto s = std::make_unique<mail::imap::Session>(o);
    EXPECT_TRUE(s->connect().ok());
    EXPECT_TRUE(s->login(user.address, user.password).ok());
    return s;
}

}  // namespace qv::livetest
