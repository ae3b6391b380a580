// The source tree keeps to the module graph of src/README.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "graph/module_graph.hpp"

namespace qv::graph::module_graph_test {
namespace {

// Tests the graph functions on small made-up tables first, then runs the same functions over the
// real source tree below QV_SOURCE_DIR. This sample table feeds the first tests and mixes the
// forms a cell may take: a lone dash, plain names, a backticked name, a note with a comma in it
// and an entry that is prose. The last test reads the README, checks its rows for cycles, collects
// the sources and reports each breach.
constexpr std::string_view kReadme = R"(# Source modules

| Module | Holds | May use |
|---|---|---|
| `util/` | helpers | — |
| `sql/` | pools | util, config |
| `mail/imap/` | the IMAP session | util |
| `mail/sync/` | mirroring | util, sql, mail/imap (dial, TLS check) |
| `web/` | pages | util, `mail/sync`, embedded trees |
)";

TEST(ModuleGraph, RowsNameTheirModulesAndWhatTheyMayUse) {
    const auto rows = parseModuleRows(kReadme);
    // Five rows, as the heading and the rule below it do not count; the test stops here on a
    // mismatch, before at() could throw.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows.at("util").empty());
    EXPECT_EQ(rows.at("mail/sync"), (std::set<std::string>{"util", "sql", "mail/imap"}));
    EXPECT_EQ(rows.at("web"), (std::set<std::string>{"util", "mail/sync"}));
}

TEST(ModuleGraph, IncludesAreCheckedAgainstTheIncludingModulesRow) {
    const auto rows = parseModuleRows(kReadme);
    struct Case {
        std::string name, file, text;
        std::vector<Breach> want;
    };
    // "generated/embedded.hpp" passes because no row covers it, and "web/middleware/chain.cpp" is
    // judged by the row of web.
    const std::vector<Case> cases{
        {"own module", "sql/pool.cpp", "#include \"sql/pool.hpp\"\n", {}},
        {"listed module", "mail/sync/run.cpp", "#include \"mail/imap/session.hpp\"\n#include \"util/log.hpp\"\n", {}},
        {"system and outside headers", "web/page.cpp", "#include <string>\n#include \"generated/embedded.hpp\"\n", {}},
        {"subfolder of a module", "web/middleware/chain.cpp", "#include \"mail/sync/full_sync.hpp\"\n", {}},
        {"forbidden", "web/page.cpp", "#include \"sql/pool.hpp\"\n", {{"web/page.cpp", "sql/pool.hpp", "web", "sql"}}},
        {"parent module is not the submodule",
         "mail/imap/session.cpp",
         "  #include \"mail/sync/x.hpp\"\n",
         {{"mail/imap/session.cpp", "mail/sync/x.hpp", "mail/imap", "mail/sync"}}},
        {"nothing may be used from util",
         "util/log.cpp",
         "#include \"sql/pool.hpp\"\n",
         {{"util/log.cpp", "sql/pool.hpp", "util", "sql"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findBreaches(rows, {{c.file, c.text}}), c.want);
    }
}

TEST(ModuleGraph, ACycleOfRowsIsFound) {
    EXPECT_TRUE(findCycle(parseModuleRows(kReadme)).empty());
    const std::map<std::string, std::set<std::string>> looped{
        {"util", {}}, {"a", {"util", "b"}}, {"b", {"c"}}, {"c", {"a", "util"}}};
    // The walk starts at "a", the first key in map order, and goes on to b and c, whose set leads
    // back to a.
    EXPECT_EQ(findCycle(looped), (std::vector<std::string>{"a", "b", "c", "a"}));
    EXPECT_EQ(findCycle({{"self", {"self"}}}), (std::vector<std::string>{"self", "self"}));
}

// A file that cannot be opened reads as empty text; for the README the row count check below then
// fails.
std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ModuleGraph, TheSourceTreeKeepsToItsReadme) {
    const std::filesystem::path src = std::filesystem::path(QV_SOURCE_DIR) / "src";
    const auto rows = parseModuleRows(readAll(src / "README.md"));
    // With no rows, findBreaches would skip every file and report nothing, so an unread table must
    // end the test here.
    ASSERT_GT(rows.size(), 10u) << "the module table was not found";
    // The desktop's parts are rows of their own, so their includes are checked too.
    for (const char* part : {"desktop/hosted", "desktop/updater", "desktop/badges", "desktop/modes"})
        EXPECT_TRUE(rows.count(part)) << part << " has no row";
    const auto cycle = findCycle(rows);
    std::string chain;
    for (const auto& m : cycle) chain += (chain.empty() ? "" : " -> ") + m;
    EXPECT_TRUE(cycle.empty()) << "the rows may use each other in a circle: " << chain;
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
        // Keys are relative to src with forward slashes on every platform, the form in which the
        // rows and includes are written.
        files[std::filesystem::relative(e.path(), src).generic_string()] = readAll(e.path());
    }
    // findBreaches passes over files without a module, so they are caught here. Only files
    // directly in src, which have no slash in their key, may lie outside the table.
    for (const auto& [file, _] : files)
        EXPECT_FALSE(moduleOf(file, rows).empty() && file.find('/') != std::string::npos)
            << file << " lies in no module of the table";
    // ADD_FAILURE does not end the test, so one run lists all the breaches.
    for (const Breach& b : findBreaches(rows, files))
        ADD_FAILURE() << b.file << " includes " << b.include << ": " << b.from << " may not use " << b.to;
}

}  // namespace
}  // namespace qv::graph::module_graph_test
