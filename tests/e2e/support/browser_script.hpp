// Running a browser script (node with playwright-core from the web folder) with its settings in
// the environment; its output goes into the test's own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace qv::e2etest {

using Vars = std::map<std::string, std::string>;

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The exit status of QV_E2E_SCRIPT, run with QV_WEB_DIR, QV_OUT (the artifacts folder),
// QV_PROFILE (`profile`) and `vars` set.
inline int runBrowserScript(const std::string& profile, const Vars& vars) {
    std::filesystem::create_directories(QV_E2E_ARTIFACTS);
    std::string cmd = "QV_WEB_DIR=" + shellQuote(QV_WEB_DIR) + " QV_OUT=" + shellQuote(QV_E2E_ARTIFACTS) +
                      " QV_PROFILE=" + shellQuote(profile);
    for (const auto& [name, value] : vars) cmd += " " + name + "=" + shellQuote(value);
    cmd += " node " + shellQuote(QV_E2E_SCRIPT) + " 2>&1";
    return std::system(cmd.c_str());
}

}  // namespace qv::e2etest
