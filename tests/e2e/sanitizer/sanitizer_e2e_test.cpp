// Cleans the hostile mail corpus both ways (safeHTMLWithCID and safeHTMLNoImages), writes the
// results for the browser script (sanitizer_e2e.cjs) and runs it. The script serves them in
// pages on loopback, with a tracker server standing in for every remote host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/browser_script.hpp"
#include "html/html.hpp"
#include "unit/html/hostile_corpus.hpp"

namespace sanitizer_e2e_test {
namespace {

TEST(SanitizerBrowser, CleanedMailRunsNothingLoadsNothingAndOpensLinksApart) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv-sanitizer-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    nlohmann::json cases = nlohmann::json::array();
    for (const auto& c : qv::htmltest::hostileCorpus()) {
        cases.push_back({{"name", c.name},
                         {"withCID", qv::html::safeHTMLWithCID(c.html, {{"<logo.png>", 1}})},
                         {"noImages", qv::html::safeHTMLNoImages(c.html)}});
    }
    // A link that asks for its opener: the opened page must not get one.
    const std::string opener =
        "<a id=\"opener-probe\" href=\"http://PAGEHOST/landing\" target=\"_self\" rel=\"opener\">open</a>";
    cases.push_back({{"name", "opener probe"},
                     {"withCID", qv::html::safeHTMLWithCID(opener, {})},
                     {"noImages", qv::html::safeHTMLNoImages(opener)}});
    const fs::path corpus = dir / "corpus.json";
    std::ofstream(corpus) << cases.dump();

    int rc = qv::e2etest::runBrowserScript((dir / "chromium-profile").string(), {{"QV_CORPUS", corpus.string()}});
    fs::remove_all(dir);
    EXPECT_EQ(rc, 0);
}

}  // namespace

}  // namespace sanitizer_e2e_test
