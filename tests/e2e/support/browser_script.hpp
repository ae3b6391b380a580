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

// The running test's source file under tests/e2e/ (e.g. "files/files_e2e_test.cpp"): the browser
// tests share one executable, so the script a test drives is found from the test itself.
inline std::filesystem::path runningTestSource() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string file = test != nullptr ? test->file() : "";
    const auto at = file.rfind("tests/e2e/");
    if (at == std::string::npos) throw std::logic_error("not a browser test's source: " + file);
    return file.substr(at + std::string("tests/e2e/").size());
}

// The script beside the running test's source: <name>_test.cpp drives <name>.cjs.
inline std::string browserScript() {
    auto source = runningTestSource();
    std::string name = source.stem().string();
    if (name.ends_with("_test")) name.resize(name.size() - 5);
    return (qv::testing::sourceDir() / "tests/e2e" / source.parent_path() / (name + ".cjs")).string();
}

// The running test's artifacts folder (screenshots, logs) in the build's mirror of its folder, made.
inline std::string artifactsDir() {
    const auto dir = std::filesystem::path(QV_E2E_BUILD_DIR) / runningTestSource().parent_path() / "artifacts";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// The exit status of the running test's browser script, run with QV_WEB_DIR, QV_OUT (the
// artifacts folder), QV_PROFILE (`profile`) and `vars` set.
inline int runBrowserScript(const std::string& profile, const Vars& vars) {
    std::string cmd = "QV_WEB_DIR=" + shellQuote(QV_WEB_DIR) + " QV_OUT=" + shellQuote(artifactsDir()) +
                      " QV_PROFILE=" + shellQuote(profile);
    for (const auto& [name, value] : vars) cmd += " " + name + "=" + shellQuote(value);
    cmd += " node " + shellQuote(browserScript()) + " 2>&1";
    return std::system(cmd.c_str());
}

}  // namespace qv::e2etest
