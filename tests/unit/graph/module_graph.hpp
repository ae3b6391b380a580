// The module graph written down in src/README.md, and the includes of the source tree checked
// against it: a file may include headers of its own module and of the modules its module's
// "May use" row lists, nothing else.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv::graph {

// Module path ("mail/sync") -> the module paths it may use. Rows are the README table's lines
// whose first cell is a module in backticks; a "May use" cell of "—" allows nothing. Notes in
// parentheses and entries that name no module ("embedded trees") are ignored.
std::map<std::string, std::set<std::string>> parseModuleRows(std::string_view readme);

// The module a path under src/ belongs to: the longest module path that is a folder prefix of
// it; empty for a file outside every module (main.cpp).
std::string moduleOf(std::string_view path, const std::map<std::string, std::set<std::string>>& rows);

// The project headers a source text includes ("x/y.hpp" in double quotes).
std::vector<std::string> includesOf(std::string_view source);

struct Breach {
    std::string file;      // path under src/
    std::string include;   // the included header
    std::string from, to;  // the two modules
    bool operator==(const Breach&) const = default;
};

// Every include of `files` (path under src/ -> source text) into a module that its own
// module's row does not list.
std::vector<Breach> findBreaches(const std::map<std::string, std::set<std::string>>& rows,
                                 const std::map<std::string, std::string>& files);

// A chain of rows that leads back to where it began ("a", "b", "a"): a module that, through
// the modules it may use, may use itself. Empty when the table has none.
std::vector<std::string> findCycle(const std::map<std::string, std::set<std::string>>& rows);

}  // namespace qv::graph
