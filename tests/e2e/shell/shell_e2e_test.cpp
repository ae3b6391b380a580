// Starts the core with the Dovecot fixture as its IMAP server, then runs the browser script
// (shell_e2e.cjs) against it. The fixture's test CA is trusted through OpenSSL's own
// SSL_CERT_FILE variable in the child's environment, so the server needs no test setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "integration/app/core_process.hpp"
#include "support/test_env.hpp"
#include "support/test_servers.hpp"

namespace {

using namespace std::chrono_literals;
using qv::desktop::coretest::Child;
using qv::desktop::coretest::CoreProcess;

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ShellBrowser : public CoreProcess {};

TEST_F(ShellBrowser, SignInOpenSettingsAndSaveASetting) {
    const auto imap = qv::testing::imapServer();
    const auto user = qv::testing::freshMailUser("shell");

    auto env = this->env();
    env["IMAP_HOST"] = imap.host;
    env["IMAP_PORT"] = std::to_string(imap.tlsPort);
    env["IMAP_TLS"] = "true";
    env["SSL_CERT_FILE"] = imap.caFile;
    Child core({"--core"}, env, errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << qv::testing::readFile(errPath());

    std::filesystem::create_directories(QV_E2E_ARTIFACTS);
    const std::string cmd =
        "QV_WEB_DIR=" + shellQuote(QV_WEB_DIR) + " QV_PORT=" + std::to_string((*info)["port"].get<int>()) +
        " QV_TOKEN=" + shellQuote((*info)["token"].get<std::string>()) + " QV_EMAIL=" + shellQuote(user.address) +
        " QV_PASSWORD=" + shellQuote(user.password) + " QV_OUT=" + shellQuote(QV_E2E_ARTIFACTS) +
        " QV_DB=" + shellQuote(dataDir() + "/quorvane.db") +
        " QV_PROFILE=" + shellQuote(tmp_.file("chromium-profile")) + " node " + shellQuote(QV_E2E_SCRIPT) + " 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "browser script failed; core log:\n" << qv::testing::readFile(errPath());
}

}  // namespace
