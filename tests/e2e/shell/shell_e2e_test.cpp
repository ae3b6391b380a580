// Starts the core with the Dovecot fixture as its IMAP server, then runs the browser script
// (shell_e2e.cjs) against it. The fixture's test CA is trusted through OpenSSL's own
// SSL_CERT_FILE variable in the child's environment, so the server needs no test setting.
#include <gtest/gtest.h>

#include "e2e/support/core_browser.hpp"

namespace shell_e2e_test {
namespace {

using qv::desktop::coretest::Child;

class ShellBrowser : public qv::e2etest::CoreBrowser {
protected:
    ShellBrowser() : CoreBrowser("shell") {}
};

TEST_F(ShellBrowser, SignInOpenSettingsAndSaveASetting) {
    Child core({"--core"}, imapEnv(), errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();

    int rc = runScript(*info, {{"QV_DB", dataDir() + "/quorvane.db"}});
    EXPECT_EQ(rc, 0) << "browser script failed; core log:\n" << coreLog();
}

}  // namespace

}  // namespace shell_e2e_test
