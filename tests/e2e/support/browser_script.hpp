// Running a browser script (node with playwright-core from the web folder) with its settings in
// the environment; its output goes into the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "support/test_env.hpp"

namespace qv::e2etest {

using Vars = std::map<std::string, std::string>;

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A browser script and the folder its artifacts (screenshots, logs) go to.
struct Script {
    std::string path;
    std::string artifacts;
};

// The exit status of `script`, run with QV_WEB_DIR, QV_OUT (its artifacts folder, made),
// QV_PROFILE (`profile`) and `vars` set.
inline int runBrowserScript(const Script& script, const std::string& profile, const Vars& vars) {
    std::filesystem::create_directories(script.artifacts);
    std::string cmd = "QV_WEB_DIR=" + shellQuote(QV_WEB_DIR) + " QV_OUT=" + shellQuote(script.artifacts) +
                      " QV_PROFILE=" + shellQuote(profile);
    for (const auto& [name, value] : vars) cmd += " " + name + "=" + shellQuote(value);
    cmd += " node " + shellQuote(script.path) + " 2>&1";
    return std::system(cmd.c_str());
}

#ifdef QV_E2E_BUILD_DIR
// The browser tests share one executable, so a test's script is found from the test itself:
// <name>_test.cpp under tests/e2e/ drives <name>.cjs beside it, and its artifacts go to the
// build's mirror of its folder.
inline Script runningTestsScript() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string file = test != nullptr ? test->file() : "";
    const std::string root = "tests/e2e/";
    const auto at = file.rfind(root);
    if (at == std::string::npos) throw std::logic_error("not a browser test's source: " + file);
    const std::filesystem::path source = file.substr(at + root.size());
    std::string name = source.stem().string();
    if (name.ends_with("_test")) name.resize(name.size() - 5);
    return {(qv::testing::sourceDir() / root / source.parent_path() / (name + ".cjs")).string(),
            (std::filesystem::path(QV_E2E_BUILD_DIR) / source.parent_path() / "artifacts").string()};
}

// The running test's own script, as above.
inline int runBrowserScript(const std::string& profile, const Vars& vars) {
    return runBrowserScript(runningTestsScript(), profile, vars);
}
#endif

}  // namespace qv::e2etest
