// A browser script run against the real executable in its core mode, signed in as a fresh
// Dovecot user, with the core's own store at hand for seeding and checking.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/browser_script.hpp"
#include "integration/app/core_mail.hpp"

namespace qv::e2etest {

class CoreBrowser : public qv::desktop::coretest::CoreWithMail {
protected:
    explicit CoreBrowser(const std::string& userPrefix) : CoreWithMail(userPrefix) {}

    // The script against the core that wrote `info`, as `user`, with `vars` besides.
    int runScript(const nlohmann::json& info, Vars vars = {}) const {
        vars["QV_PORT"] = std::to_string(info["port"].get<int>());
        vars["QV_TOKEN"] = info["token"].get<std::string>();
        vars["QV_EMAIL"] = user.address;
        vars["QV_PASSWORD"] = user.password;
        return runBrowserScript(tmp_.file("chromium-profile"), vars);
    }
    int runPhase(const std::string& phase, const nlohmann::json& info, Vars vars = {}) const {
        vars["QV_PHASE"] = phase;
        return runScript(info, std::move(vars));
    }
    // The core's environment with the Dovecot fixture and, for sending, the SMTP fixture, whose
    // certificate the same test CA signs.
    std::map<std::string, std::string> imapAndSmtpEnv(const qv::testing::SmtpServer& smtp) const {
        auto env = imapEnv();
        env["SMTP_HOST"] = smtp.host;
        env["SMTP_PORT"] = std::to_string(smtp.starttlsPort);
        env["SMTP_TLS"] = "true";
        return env;
    }
};

// Two fresh Dovecot accounts, A (`user`) and B (`other`), each with a browser profile of its own,
// for the scripts where what one person does another must see (support/accounts.cjs).
class TwoAccountBrowser : public CoreBrowser {
protected:
    TwoAccountBrowser(const std::string& prefixA, const std::string& prefixB)
        : CoreBrowser(prefixA), other(qv::testing::freshMailUser(prefixB)) {}

    // B's address, password and profile, and `extra` besides.
    Vars vars(Vars extra = {}) const {
        extra["QV_EMAIL_B"] = other.address;
        extra["QV_PASSWORD_B"] = other.password;
        extra["QV_PROFILE_B"] = tmp_.file("chromium-profile-b");
        return extra;
    }

    qv::testing::MailUser other;
};

}  // namespace qv::e2etest
