// Starts the core in test mode with the Dovecot fixture, writes workbooks with openpyxl,
// xlsxwriter and LibreOffice, then runs cellweave_e2e.cjs, which drives the engine in Chromium
// and has openpyxl read back what it saved.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/support/core_browser.hpp"

namespace cellweave_e2e_test {
namespace {

using qv::desktop::coretest::Child;

class CellweaveBrowser : public qv::e2etest::CoreBrowser {
protected:
    CellweaveBrowser() : CoreBrowser("sheet") {}
};

TEST_F(CellweaveBrowser, EngineOpensEditsSavesAndConverges) {
    const std::string books = tmp_.file("workbooks");
    const std::string make =
        "/usr/bin/python3 " + qv::e2etest::shellQuote(QV_WORKBOOKS_PY) + " make " + qv::e2etest::shellQuote(books);
    ASSERT_EQ(std::system(make.c_str()), 0) << "writing the sample workbooks failed";

    auto env = imapEnv();
    env["QV_TEST_MODE"] = "1";
    Child core({"--core"}, env, errPath());
    auto info = awaitCoreJSON();
    ASSERT_TRUE(info) << coreLog();

    const int rc = runPhase("run", *info, {{"QV_WORKBOOKS", books}, {"QV_WORKBOOKS_PY", QV_WORKBOOKS_PY}});
    EXPECT_EQ(rc, 0) << "browser script failed; core log:\n" << coreLog();
    ASSERT_TRUE(stopCore(core));
}

}  // namespace

}  // namespace cellweave_e2e_test
