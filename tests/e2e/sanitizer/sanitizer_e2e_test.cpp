// Cleans the hostile mail corpus both ways (safeHTMLWithCID and safeHTMLNoImages), writes the
// results for the browser script (sanitizer_e2e.cjs) and runs it. The script serves them in
// pages on loopback, with a tracker server standing in for every remote host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "html/html.hpp"
#include "unit/html/hostile_corpus.hpp"

namespace {

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(SanitizerBrowser, CleanedMailRunsNothingLoadsNothingAndOpensLinksApart) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv-sanitizer-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::create_directories(QV_E2E_ARTIFACTS);

    nlohmann::json cases = nlohmann::json::array();
    for (const auto& c : qv::htmltest::hostileCorpus()) {
        cases.push_back({{"name", c.name},
                         {"withCID", qv::html::safeHTMLWithCID(c.html, {{"<logo.png>", 1}})},
                         {"noImages", qv::html::safeHTMLNoImages(c.html)}});
    }
    // A link that asks for its opener: the opened page must not get one.
    const std::string opener = "<a id=\"opener-probe\" href=\"http://PAGEHOST/landing\" target=\"_self\" rel=\"opener\">open</a>";
    cases.push_back({{"name", "opener probe"},
                     {"withCID", qv::html::safeHTMLWithCID(opener, {})},
                     {"noImages", qv::html::safeHTMLNoImages(opener)}});
    const fs::path corpus = dir / "corpus.json";
    std::ofstream(corpus) << cases.dump();

    const std::string cmd = "QV_WEB_DIR=" + shellQuote(QV_WEB_DIR) + " QV_CORPUS=" + shellQuote(corpus.string()) +
                            " QV_OUT=" + shellQuote(QV_E2E_ARTIFACTS) + " QV_PROFILE=" +
                            shellQuote((dir / "chromium-profile").string()) + " node " + shellQuote(QV_E2E_SCRIPT) +
                            " 2>&1";
    int rc = std::system(cmd.c_str());
    fs::remove_all(dir);
    EXPECT_EQ(rc, 0);
}

}  // namespace
